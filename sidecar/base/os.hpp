// Linux process and file services: the only place that signals or probes processes, and the one
// home of descriptor ownership and the read/write loops. Everything here returns values and logs
// nothing.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sidecar/base/error.hpp"

namespace sidecar {

// This process's id.
int OwnPID();

// True when signal 0 can be sent to `pid`: the process exists and this user may signal it.
bool IsProcessAlive(int pid);
// Whether the process named in a PID file still runs; only called with positive ids.
bool IsProcessRunning(int pid);
// The file name (without folders) of the program that process `pid` runs, from /proc/<pid>/exe;
// a program file replaced or removed since it started still gives its name. Empty when it cannot
// be read (the process is gone, a zombie, or another user's).
std::string ExecutableName(int pid);
// The id of this process's parent.
int ParentPID();

// One end of an IPv4 TCP connection, address and port in host order.
struct Ipv4End {
  std::uint32_t addr = 0;
  std::uint16_t port = 0;
};
// The user owning the TCP socket whose own end is `local` and whose peer is `remote`: the user that
// opened it, as the kernel keeps it. Asked of the kernel's socket diagnostics (netlink), or read
// from /proc/net/tcp where those are not built in. An error when no such socket exists (it closed).
Result<uid_t> TcpSocketOwner(Ipv4End local, Ipv4End remote);
// The two ways of asking, on their own (TcpSocketOwner tries the first, then the second).
Result<uid_t> TcpSocketOwnerByNetlink(Ipv4End local, Ipv4End remote);
Result<uid_t> TcpSocketOwnerByProcFile(Ipv4End local, Ipv4End remote, const std::string& table = "/proc/net/tcp");

// Sends `signal` to `pid`; a failure is ignored.
void KillProcess(int pid, int signal);

// When process `pid` started, in clock ticks since boot (/proc/<pid>/stat): with the pid it names
// one process for the life of the system, so that a reused pid is not taken for the process that
// had it. nullopt when the process is gone or a zombie (it has ended, only its exit status is left).
std::optional<std::uint64_t> ProcessStartTicks(int pid);
// The kernel's id of the current boot; empty when it cannot be read. Start ticks count from a boot,
// so they name a process only together with it.
std::string BootID();

// A file descriptor with exactly one owner: closed once, by Close() or else by the destructor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int owned) noexcept : fd(owned) {}
  UniqueFd(UniqueFd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      (void)Close();
      fd = std::exchange(other.fd, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { (void)Close(); }

  int Get() const noexcept { return fd; }
  explicit operator bool() const noexcept { return fd >= 0; }
  // Closes now: 0, or the errno of a failed close(2). EINTR counts as success and is never retried:
  // on Linux the descriptor is released either way.
  int Close() noexcept;

 private:
  int fd = -1;
};

// What WriteAll managed: the bytes written, and the errno of a failed write(2) (0 if none). A
// write(2) that writes nothing ends it early with `err` 0.
struct WriteOutcome {
  std::size_t written = 0;
  int err = 0;
};
// Writes all of `data` to `fd`, resuming after signals.
WriteOutcome WriteAll(int fd, std::string_view data);

// Reads `fd` to its end into `buf`, resuming after signals. The size of `buf` on entry is a guess
// of the length (grown by 64 KiB whenever it fills); on return it holds exactly what was read.
// Returns 0, or the errno of a failed read(2).
int ReadAll(int fd, std::string& buf);

// Creates `dir` and any missing parents with `perm`. An existing folder is no error; a file in the
// way is ("mkdir <path>: not a directory").
Status MkdirAll(const std::string& dir, mode_t perm);

// Folders and files the sidecar creates are its user's alone: results, logs and records are
// private to the user, and nothing another account owns is written into.
inline constexpr mode_t kPrivateDirPerm = 0700;
inline constexpr mode_t kPrivateFilePerm = 0600;
// Creates `dir` (and missing parents) for this user alone, then makes sure the folder, new or not,
// is one another account cannot steer: it belongs to this user, and others may not write to it
// unless the sticky bit keeps them to their own names. Errors have code Internal.
Status MakeOwnFolder(const std::string& dir);

// Flushes a folder's entries to the disk, so that a name just given by rename(2) survives a power
// cut. Errors: "open <dir>: ...", "sync <dir>: ...".
Status SyncFolder(const std::string& dir);

// An exclusive lock on a file, held while the object lives (flock(2); the kernel lets it go when
// the process ends, however it ends). Proves the holder alive to any process that can open the
// file, whatever pid namespace either runs in.
class FileLock {
 public:
  FileLock() = default;
  // Takes the lock of the file at `path` without waiting, creating the file (kPrivateFilePerm) when
  // `create` (then it is open for writing, so that its holder's end shows as IN_CLOSE_WRITE to
  // inotify). A symbolic link is neither followed nor locked. Busy: std::nullopt, nothing held.
  static Result<std::optional<FileLock>> TryTake(const std::string& path, bool create);

  bool Held() const { return static_cast<bool>(fd); }
  int Fd() const { return fd.Get(); }

 private:
  explicit FileLock(UniqueFd f) : fd(std::move(f)) {}
  UniqueFd fd;
};

// The whole file, or the error of opening or reading it ("open <path>: ...", "read <path>: ...").
Result<std::string> ReadWholeFile(const std::string& path);

// Reads a whole regular file (a hand-off file). Errors read "open <path>: ..." or "read <path>: ...";
// a FIFO or a device is refused rather than read, since reading it may never end.
Result<std::string> ReadRegularFile(const std::string& path);

// Reads and then removes a hand-off file: a file another program wrote for the sidecar to consume.
// Only a regular file is read and removed; a symlink ("open <path>: is a symbolic link"), a folder,
// a FIFO or a device is neither read nor touched. A regular file is removed whether or not its
// read succeeded, and only while the name still names the file that was opened.
Result<std::string> TakeHandOffFile(const std::string& path);

// Asks for transparent huge pages on a large fresh buffer before it is first written. Faulting in
// tens of MiB page by page costs more than coding or parsing them (on virtual machines far more);
// with 2 MiB pages it is a few dozen faults. Only whole huge pages inside the buffer are advised, so
// the resident size grows by nothing the buffer does not use. A hint only.
void AdviseHugePages(void* p, std::size_t n);

// Milliseconds since the Unix epoch, by the wall clock.
std::int64_t UnixMillis();

}  // namespace sidecar
