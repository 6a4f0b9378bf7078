/*
 * Wraps the Linux calls for processes, TCP socket lookup, descriptors, folders and files, and
 * generally hands failures back as values: an errno, a Status, a Result or an empty answer.
 * Functions that open a descriptor put it in a UniqueFd at once, so every early return closes it.
 * File contents, /proc texts included, come in through ReadAll, and the lookups then parse that
 * text in place. Nothing is kept in memory between calls; the order that matters is that of the
 * system calls, such as checking a file on its open descriptor before reading it.
 */
#include "sidecar/base/os.hpp"

#include <fcntl.h>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <string_view>

#include "sidecar/base/text.hpp"

namespace sidecar {

int OwnPID() { return static_cast<int>(::getpid()); }

// Signal 0 delivers nothing and only runs the kernel's existence and permission checks. A process
// this user may not signal fails with EPERM and counts as not alive, while a zombie still counts
// as alive; ProcessStartTicks tells zombies apart. Since kill(2) takes 0 and negative ids as
// process groups, `pid` must be positive.
bool IsProcessAlive(int pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

bool IsProcessRunning(int pid) { return IsProcessAlive(pid); }

std::string ExecutableName(int pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  // readlink(2) adds no terminator and cuts a long target silently, so a result that fills the
  // buffer may be incomplete and is dropped rather than turned into a wrong name.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return {};
  std::string_view path(target, static_cast<std::size_t>(n));
  // The kernel marks a program file that was replaced (an update) or removed since the start.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
  // A target of "/opt/app/tool (deleted)" is "/opt/app/tool" by now, and the text after its last
  // slash gives "tool".
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

int ParentPID() { return static_cast<int>(::getppid()); }

Result<uid_t> TcpSocketOwnerByNetlink(Ipv4End local, Ipv4End remote) {
  const UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return std::unexpected(ErrnoError(errno));
  // One socket, named by both its ends: the kernel answers with that socket's record alone.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  // The length counts the netlink header and the request behind it.
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = ~0U;
  // The kernel compares ports and addresses in network order, while Ipv4End holds them in host
  // order.
  ask.request.id.idiag_sport = htons(local.port);
  ask.request.id.idiag_dport = htons(remote.port);
  ask.request.id.idiag_src[0] = htonl(local.addr);
  ask.request.id.idiag_dst[0] = htonl(remote.addr);
  // This value means that no cookie is known; another one would be compared with the socket's own
  // and the request turned down on a mismatch.
  ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  // The port id stays 0 from the initialisation, which addresses the kernel itself.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.Get(), &ask, sizeof ask, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0)
    return std::unexpected(ErrnoError(errno));
  alignas(nlmsghdr) char reply[1024];
  ssize_t n = -1;
  do {
    n = ::recv(fd.Get(), reply, sizeof reply, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(ErrnoError(errno));
  const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
  // Checks that a whole header, and the length it claims, lie within the n bytes received before
  // its fields are used.
  if (!NLMSG_OK(header, static_cast<unsigned>(n))) return std::unexpected(Error("socket diagnostics: short reply"));
  if (header->nlmsg_type == NLMSG_ERROR) {
    const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
    // Netlink carries errors as negative errno values, so -ENOENT becomes ENOENT. A value that is
    // not negative is no failure code, yet it brings no record either, hence EPROTO.
    return std::unexpected(ErrnoError(err->error < 0 ? -err->error : EPROTO));
  }
  // The payload is read as an inet_diag_msg below, so the message must be of that type and long
  // enough to hold one.
  if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return std::unexpected(Error("socket diagnostics: unexpected reply"));
  // The kernel falls back to a listening socket on the port when no connection matches: only the
  // connection itself is an answer.
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  if (found->id.idiag_sport != htons(local.port) || found->id.idiag_dport != htons(remote.port) ||
      found->id.idiag_src[0] != htonl(local.addr) || found->id.idiag_dst[0] != htonl(remote.addr))
    return std::unexpected(ErrnoError(ENOENT));
  return found->idiag_uid;
}

Result<uid_t> TcpSocketOwnerByProcFile(Ipv4End local, Ipv4End remote, const std::string& table) {
  auto text = ReadWholeFile(table);
  if (!text) return std::unexpected(text.error());
  // "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid ...", the
  // addresses as the kernel holds them (network order) printed as one hex number, the ports in hex.
  char localText[16], remoteText[16];
  (void)std::snprintf(localText, sizeof localText, "%08X:%04X", htonl(local.addr), local.port);
  (void)std::snprintf(remoteText, sizeof remoteText, "%08X:%04X", htonl(remote.addr), remote.port);
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t eol = rest.find('\n');
    const std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
    // In a data row the queue pair and the timer pair are each joined by a colon and count as one
    // field, which puts the uid at index 7 although the title line has more words before it.
    std::string_view fields[8];
    std::size_t count = 0;
    for (std::size_t at = 0; count < std::size(fields);) {
      at = line.find_first_not_of(' ', at);
      if (at == std::string_view::npos) break;
      const std::size_t end = std::min(line.find(' ', at), line.size());
      fields[count++] = line.substr(at, end - at);
      at = end;
    }
    if (count < std::size(fields) || fields[1] != localText || fields[2] != remoteText) continue;
    uid_t uid = 0;
    const std::string_view uidText = fields[7];
    const auto [end, ec] = std::from_chars(uidText.data(), uidText.data() + uidText.size(), uid);
    // A uid that is not a plain number ends the search, and the caller gets the same error as for
    // a missing connection.
    if (ec != std::errc{} || end != uidText.data() + uidText.size()) break;
    return uid;
  }
  return std::unexpected(Error(StrCat(table, ": no such connection"), ErrorKind::NotFound));
}

Result<uid_t> TcpSocketOwner(Ipv4End local, Ipv4End remote) {
  auto byNetlink = TcpSocketOwnerByNetlink(local, remote);
  // Only a kernel without the diagnostics (or a sandbox that forbids them) falls back to the file;
  // "no such socket" is an answer.
  if (byNetlink || byNetlink.error().kind == ErrorKind::NotFound) return byNetlink;
  // Any other netlink failure lands here, a refused socket() as much as an odd reply, and the
  // table's answer or error is then final.
  return TcpSocketOwnerByProcFile(local, remote);
}

// As kill(2) reads 0 and negative ids as process groups, a caller that means one process must pass
// a positive id.
void KillProcess(int pid, int signal) { (void)::kill(static_cast<pid_t>(pid), signal); }

std::optional<std::uint64_t> ProcessStartTicks(int pid) {
  if (pid <= 0) return std::nullopt;
  auto stat = ReadWholeFile(StrCat("/proc/", pid, "/stat"));
  if (!stat) return std::nullopt;
  // "pid (comm) state ppid ...": the command may hold blanks and parentheses, so the fields are
  // counted from the last ')'. The state is field 3, the start time field 22.
  const std::size_t close = stat->rfind(')');
  // For "7 (a) b) S 1 ..." the last ')' is the one before " S", so the state is the first field in
  // `rest` whatever the command contains.
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  std::uint64_t start = 0;
  // Each round skips blanks, takes one field and drops it, so `field` always carries the number
  // used in proc(5). A line that ends before field 22 gives nullopt.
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
  // The member is set to -1 before close(2) runs, so neither a second Close() nor the destructor
  // can close a number the system may have given to another file since.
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
    // Stopping here avoids an endless loop, but leaves `err` at 0 with bytes unwritten, so a
    // caller must compare `written` with the size of its data as well.
    if (n == 0) break;
    out.written += static_cast<std::size_t>(n);
  }
  return out;
}

int ReadAll(int fd, std::string& buf) {
  std::size_t got = 0;
  for (;;) {
    // A full buffer does not prove the end of the file; only a read of 0 bytes does. With a guess
    // of 100 for a 100-byte file, the first read fills the buffer, it grows to 65636, the next
    // read returns 0 and the size is cut back to 100.
    if (got == buf.size()) buf.resize(buf.size() + 64 * 1024);
    const ssize_t r = ::read(fd, buf.data() + got, buf.size() - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Saved before the resize, which might change errno; what was read up to the failure stays
      // in `buf`.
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
  // c_str() would end at an embedded NUL and a different, shorter path would be created.
  if (dir.find('\0') != std::string::npos) return std::unexpected(PathError("mkdir", dir, EINVAL));
  struct stat st {};
  // stat(2) follows symbolic links, so a link to a folder counts as an existing folder.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(PathError("mkdir", dir, ENOTDIR));
  }

  // Create the parent first; separators at the end are not a parent.
  std::size_t end = dir.size();
  while (end > 0 && dir[end - 1] == '/') --end;
  // For "/a/b//" `end` is 4, just past "b"; the first loop moves `cut` to 3 and the second to 2,
  // giving the parent "/a". For "/a" or "a" it reaches 0 and the recursion stops.
  std::size_t cut = end;
  while (cut > 0 && dir[cut - 1] != '/') --cut;
  while (cut > 0 && dir[cut - 1] == '/') --cut;
  if (cut > 0) {
    if (auto parent = MkdirAll(dir.substr(0, cut), perm); !parent) return parent;
  }

  if (::mkdir(dir.c_str(), perm) != 0) {
    // Kept because the lstat(2) below overwrites errno, and the error should name the reason
    // mkdir(2) failed.
    const int err = errno;
    // Someone else may have created it meanwhile (or it is "/" or "."), which is just as good.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(PathError("mkdir", dir, err));
  }
  return {};
}

Status MakeOwnFolder(const std::string& dir) {
  if (Status made = MkdirAll(dir, kPrivateDirPerm); !made) return made;
  struct stat st {};
  // MkdirAll accepts a folder that already exists, whoever owns it and whatever its mode, so both
  // are examined after it.
  if (::stat(dir.c_str(), &st) != 0)
    return std::unexpected(PathError("stat", dir, errno).WithCode(ErrorCode::Internal));
  if (st.st_uid != ::geteuid())
    return Fail(StrCat("folder ", dir, " belongs to another user (uid ", st.st_uid, ")"), ErrorCode::Internal);
  // Mode 0777 is refused, while 1777 passes because the sticky bit keeps others from renaming or
  // removing entries that are not theirs.
  if ((st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0)
    return Fail(StrCat("folder ", dir, " is writable by other users"), ErrorCode::Internal);
  return {};
}

Status SyncFolder(const std::string& dir) {
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(PathError("open", dir, errno));
  if (::fsync(fd.Get()) != 0) return std::unexpected(PathError("sync", dir, errno));
  return {};
}

Result<std::optional<FileLock>> FileLock::TryTake(const std::string& path, bool create) {
  // The creator opens for writing: when it ends, however it ends, the kernel's close of its
  // descriptor is an IN_CLOSE_WRITE that a watcher of the folder sees.
  const int flags = O_CLOEXEC | O_NOFOLLOW | (create ? O_RDWR | O_CREAT : O_RDONLY);
  // A flock(2) lock belongs to the open file, not to the process: a forked child shares it until
  // its copy is closed too, and O_CLOEXEC keeps it from passing to a program started by exec.
  UniqueFd fd(::open(path.c_str(), flags, kPrivateFilePerm));
  if (!fd) return std::unexpected(PathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return std::unexpected(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error(StrCat("lock ", path, ": not a regular file")));
  while (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    // Another open file holds the lock. Returning closes the descriptor opened here, so an attempt
    // that finds the lock busy leaves nothing behind.
    if (errno == EWOULDBLOCK) return std::optional<FileLock>();
    if (errno != EINTR) return std::unexpected(PathError("lock", path, errno));
  }
  return std::optional<FileLock>(FileLock(std::move(fd)));
}

Result<std::string> ReadWholeFile(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(PathError("open", path, errno));
  // Starts empty rather than from the file's size, since files under /proc commonly report 0;
  // ReadAll grows it.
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
  // Sizes the buffer without filling it with zeros first, so the huge page advice comes before the
  // pages are touched. The size is only a guess: ReadAll reads on if the file has grown and trims
  // if it has shrunk.
  data.resize_and_overwrite(static_cast<std::size_t>(st.st_size), [](char* p, std::size_t n) {
    AdviseHugePages(p, n);
    return n;
  });
  if (const int err = ReadAll(fd.Get(), data); err != 0) return std::unexpected(PathError("read", path, err));
  return data;
}

Result<std::string> TakeHandOffFile(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::unexpected(PathError("open", path, EINVAL));
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY));
  if (!fd) {
    // Saved at once, since lstat(2) and unlink(2) below may overwrite it.
    const int err = errno;
    if (err == ELOOP) return Fail(StrCat("open ", path, ": is a symbolic link"));
    // A regular file that could not be opened (no read permission) is still consumed.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::unlink(path.c_str());
    return std::unexpected(PathError("open", path, err));
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return std::unexpected(PathError("read", path, errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(PathError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return Fail(StrCat("read ", path, ": not a regular file"));
  std::string data;
  data.resize_and_overwrite(static_cast<std::size_t>(st.st_size), [](char* p, std::size_t n) {
    AdviseHugePages(p, n);
    return n;
  });
  // The error is held back until after the removal, because the file is consumed even when its
  // read fails.
  const int readErr = ReadAll(fd.Get(), data);
  // Removed only while the name still holds what was read: a file swapped in since stays.
  struct stat now {};
  // Device and inode together identify a file, so a new file renamed onto the path during the read
  // differs here and is kept for the next call.
  if (::lstat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino)
    (void)::unlink(path.c_str());
  if (readErr != 0) return std::unexpected(PathError("read", path, readErr));
  return data;
}

void AdviseHugePages(void* p, std::size_t n) {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  if (n < 2 * kHugePage) return;
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  // Rounds the start up and the end down to 2 MiB borders: a 5 MiB buffer at 3 MiB is advised from
  // 4 to 8 MiB. From the 4 MiB minimum on, at least one whole huge page fits at any alignment.
  const std::uintptr_t begin = (at + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (at + n) & ~(kHugePage - 1);
  if (end > begin) ::madvise(static_cast<char*>(p) + (begin - at), end - begin, MADV_HUGEPAGE);
}

// The wall clock can be set back or forward, so differences between two values are no reliable
// durations.
std::int64_t UnixMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace sidecar
