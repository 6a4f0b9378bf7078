/*
 * Takes resource figures from procfs: directory entries are counted for descriptors and threads, a
 * status line gives memory, and the TCP table is matched against this process's own socket inodes
 * for connections. Nothing is cached, so each call reads the current state, which may change
 * during the reading.
 */
#include "fakes/proc_stats.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace sidecar::testing {

namespace {

// The error_code overloads keep a vanished process from throwing; the count reached so far is
// returned.
std::size_t countEntries(const std::filesystem::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

std::string procPath(pid_t pid, std::string_view entry) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(entry);
}

}  // namespace

// For the calling process this includes the descriptor opened for the listing itself.
std::size_t OpenFds(pid_t pid) { return countEntries(procPath(pid, "fd")); }
std::size_t Threads(pid_t pid) { return countEntries(procPath(pid, "task")); }

long StatusKiB(std::string_view field, pid_t pid) {
  std::ifstream in(procPath(pid, "status"));
  std::string line;
  while (std::getline(in, line)) {
    // The colon check rejects longer names that merely begin with `field`.
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

std::size_t RssKiB(pid_t pid) {
  const long kib = StatusKiB("VmRSS", pid);
  return kib < 0 ? 0 : static_cast<std::size_t>(kib);
}

void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::size_t OwnTcpConnections(unsigned short port, bool local) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code linkEc;
    const std::string target = std::filesystem::read_symlink(it->path(), linkEc).string();
    // For "socket:[12345]" the 8 leading characters and the closing bracket go, leaving 12345.
    if (!linkEc && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  std::size_t n = 0;
  char wanted[8];
  // The table writes ports as four upper-case hex digits: 8080 is ":1F90".
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, localAddr, remoteAddr, state, queues, timer, retr, uid, timeout, inode;
    fields >> slot >> localAddr >> remoteAddr >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    const std::string& addr = local ? localAddr : remoteAddr;
    if (state == "0A") continue;  // listening
    // The inode test leaves out other processes, such as one holding the far end of a loopback
    // connection, which has its own row.
    if (addr.size() >= 5 && addr.compare(addr.size() - 5, 5, wanted) == 0 && inodes.count(inode) != 0) ++n;
  }
  return n;
}

}  // namespace sidecar::testing
