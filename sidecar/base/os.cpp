#include "sidecar/base/os.hpp"

#include <fcntl.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <csignal>
#include <string_view>

#include "sidecar/base/text.hpp"

namespace sidecar {

int OwnPID() { return static_cast<int>(::getpid()); }

bool IsProcessAlive(int pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

bool IsProcessRunning(int pid) { return IsProcessAlive(pid); }

std::string ExecutableName(int pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return {};
  std::string_view path(target, static_cast<std::size_t>(n));
  // The kernel marks a program file that was replaced (an update) or removed since the start.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

int ParentPID() { return static_cast<int>(::getppid()); }

void KillProcess(int pid, int signal) { (void)::kill(static_cast<pid_t>(pid), signal); }

std::optional<std::uint64_t> ProcessStartTicks(int pid) {
  if (pid <= 0) return std::nullopt;
  auto stat = ReadWholeFile(StrCat("/proc/", pid, "/stat"));
  if (!stat) return std::nullopt;
  // "pid (comm) state ppid ...": the command may hold blanks and parentheses, so the fields are
  // counted from the last ')'. The state is field 3, the start time field 22.
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  std::uint64_t start = 0;
  for (int field = 3; field <= 22; ++field) {
    const std::size_t begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(begin);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    const std::string_view value = rest.substr(0, end);
    if (field == 3 && (value == "Z" || value == "X" || value == "x")) return std::nullopt;
    if (field == 22) {
      const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), start);
      if (ec != std::errc() || ptr != value.data() + value.size()) return std::nullopt;
    }
    rest.remove_prefix(end);
  }
  return start;
}

std::string BootID() {
  auto id = ReadWholeFile("/proc/sys/kernel/random/boot_id");
  if (!id) return {};
  return std::string(TrimSpace(*id));
}

int UniqueFd::Close() noexcept {
  if (fd < 0) return 0;
  if (::close(std::exchange(fd, -1)) != 0 && errno != EINTR) return errno;
  return 0;
}

WriteOutcome WriteAll(int fd, std::string_view data) {
  WriteOutcome out;
  while (out.written < data.size()) {
    const ssize_t n = ::write(fd, data.data() + out.written, data.size() - out.written);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.err = errno;
      break;
    }
    if (n == 0) break;
    out.written += static_cast<std::size_t>(n);
  }
  return out;
}

int ReadAll(int fd, std::string& buf) {
  std::size_t got = 0;
  for (;;) {
    if (got == buf.size()) buf.resize(buf.size() + 64 * 1024);
    const ssize_t r = ::read(fd, buf.data() + got, buf.size() - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      buf.resize(got);
      return err;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  buf.resize(got);
  return 0;
}

Status MkdirAll(const std::string& dir, mode_t perm) {
  if (dir.find('\0') != std::string::npos) return std::unexpected(PathError("mkdir", dir, EINVAL));
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(PathError("mkdir", dir, ENOTDIR));
  }

  // Create the parent first; separators at the end are not a parent.
  std::size_t end = dir.size();
  while (end > 0 && dir[end - 1] == '/') --end;
  std::size_t cut = end;
  while (cut > 0 && dir[cut - 1] != '/') --cut;
  while (cut > 0 && dir[cut - 1] == '/') --cut;
  if (cut > 0) {
    if (auto parent = MkdirAll(dir.substr(0, cut), perm); !parent) return parent;
  }

  if (::mkdir(dir.c_str(), perm) != 0) {
    const int err = errno;
    // Someone else may have created it meanwhile (or it is "/" or "."), which is just as good.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(PathError("mkdir", dir, err));
  }
  return {};
}

Result<std::string> ReadWholeFile(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(PathError("open", path, errno));
  std::string content;
  if (const int err = ReadAll(fd.Get(), content); err != 0) return std::unexpected(PathError("read", path, err));
  return content;
}

Result<std::string> ReadRegularFile(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::unexpected(PathError("open", path, EINVAL));
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; it changes nothing for files.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::unexpected(PathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return std::unexpected(PathError("read", path, errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(PathError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error(StrCat("read ", path, ": not a regular file")));
  std::string data;
  data.resize_and_overwrite(static_cast<std::size_t>(st.st_size), [](char* p, std::size_t n) {
    AdviseHugePages(p, n);
    return n;
  });
  if (const int err = ReadAll(fd.Get(), data); err != 0) return std::unexpected(PathError("read", path, err));
  return data;
}

void AdviseHugePages(void* p, std::size_t n) {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  if (n < 2 * kHugePage) return;
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t begin = (at + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (at + n) & ~(kHugePage - 1);
  if (end > begin) ::madvise(static_cast<char*>(p) + (begin - at), end - begin, MADV_HUGEPAGE);
}

std::int64_t UnixMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace sidecar
