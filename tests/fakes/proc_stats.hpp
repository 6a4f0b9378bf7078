// What a process holds, read from /proc: open descriptors, threads, resident memory, and the TCP
// connections of this process to a port. For tests and benchmarks of resource use.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace sidecar::testing {

inline std::size_t CountEntries(const std::filesystem::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

inline std::size_t OpenFds(pid_t pid) { return CountEntries("/proc/" + std::to_string(pid) + "/fd"); }
inline std::size_t Threads(pid_t pid) { return CountEntries("/proc/" + std::to_string(pid) + "/task"); }

// Resident set in KiB (VmRSS), 0 when unreadable.
inline std::size_t RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

// Established or closing TCP connections of this process whose remote (or, with `local`, own)
// port is `port`, on 127.0.0.1.
inline std::size_t OwnTcpConnections(unsigned short port, bool local = false) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code lec;
    const std::string target = std::filesystem::read_symlink(it->path(), lec).string();
    if (!lec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  std::size_t n = 0;
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, localAddr, remoteAddr, state, queues, timer, retr, uid, timeout, inode;
    fields >> slot >> localAddr >> remoteAddr >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    const std::string& addr = local ? localAddr : remoteAddr;
    if (state == "0A") continue;  // listening
    if (addr.size() >= 5 && addr.compare(addr.size() - 5, 5, wanted) == 0 && inodes.count(inode) != 0) ++n;
  }
  return n;
}

}  // namespace sidecar::testing
