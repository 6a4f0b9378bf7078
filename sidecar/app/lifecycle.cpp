#include "sidecar/app/lifecycle.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <thread>

#include "sidecar/base/logger.hpp"
#include "sidecar/base/os.hpp"
#include "sidecar/base/text.hpp"

namespace sidecar {

// ---------------------------------------------------------------------------------------------
// PID file
// ---------------------------------------------------------------------------------------------

namespace {

constexpr std::string_view kPIDFileName = "sidecar.pid";
constexpr std::chrono::seconds kStaleExitWait{2};
constexpr std::chrono::milliseconds kStalePollInterval{100};

// The content as a decimal number after trimming white space; an optional sign is accepted.
std::optional<std::int64_t> parsePID(std::string_view content) {
  std::string_view digits = TrimSpace(content);
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '-') return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// A number is a usable process id only if it is positive and fits the system's pid type: a larger
// one would be cut down to some unrelated process (or to -1, "every process") when signalled.
bool isUsablePID(std::optional<std::int64_t> pid) {
  return pid && *pid > 0 && *pid <= std::numeric_limits<pid_t>::max();
}

void removeQuietly(const std::string& path) { (void)::unlink(path.c_str()); }

// The id was recorded before a reboot, perhaps, and now names another program: even the desktop
// application that started us. Only a process of our own program that is not our parent is one.
bool isEarlierInstance(int pid, const InstanceIdentity& self) {
  if (pid == self.parent || self.exeName.empty()) return false;
  return ExecutableName(pid) == self.exeName;
}

}  // namespace

std::string ResolvePIDPath(std::string_view prefsPath) {
  const std::filesystem::path folder = std::filesystem::path(prefsPath).parent_path();
  return (folder / "temp" / kPIDFileName).lexically_normal().string();
}

InstanceIdentity InstanceIdentity::Current() { return {OwnPID(), ParentPID(), ExecutableName(OwnPID())}; }

void CleanupStalePIDFile(const std::string& path) { CleanupStalePIDFile(path, InstanceIdentity::Current()); }

void CleanupStalePIDFile(const std::string& path, const InstanceIdentity& self) {
  auto content = ReadWholeFile(path);
  if (!content) return;

  const std::optional<std::int64_t> parsed = parsePID(*content);
  if (!isUsablePID(parsed)) {
    removeQuietly(path);
    return;
  }
  const int pid = static_cast<int>(*parsed);
  if (pid == self.pid) return;  // WritePIDFile overwrites it

  if (!IsProcessRunning(pid) || !isEarlierInstance(pid, self)) {
    log::Info("removing stale pid file", {{"path", path}, {"pid", pid}});
    removeQuietly(path);
    return;
  }

  log::Warn("existing sidecar process detected; requesting shutdown", {{"pid", pid}});
  KillProcess(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kStaleExitWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!IsProcessRunning(pid)) {
      removeQuietly(path);
      return;
    }
    std::this_thread::sleep_for(kStalePollInterval);
  }

  log::Warn("existing sidecar did not exit after SIGTERM; forcing kill", {{"pid", pid}});
  KillProcess(pid, SIGKILL);
  std::this_thread::sleep_for(kStalePollInterval);
  removeQuietly(path);
}

Status WritePIDFile(const std::string& path, int pid) {
  std::string folder = std::filesystem::path(path).parent_path().string();
  if (folder.empty()) folder = ".";
  if (auto made = MakeOwnFolder(folder); !made) return FailWrap("create pid dir", made.error());

  // Written beside it and renamed over it: a link planted at either name is replaced, never
  // followed, and a reader never sees half a number.
  const std::string temp = StrCat(path, ".", pid, ".tmp");
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kPrivateFilePerm));
  if (!fd && errno == EEXIST && ::unlink(temp.c_str()) == 0)
    fd = UniqueFd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kPrivateFilePerm));
  if (!fd) return std::unexpected(PathError("open", temp, errno));
  const WriteOutcome out = WriteAll(fd.Get(), StrCat(pid));
  const int closeErr = fd.Close();
  const auto fail = [&](std::string_view op, const std::string& name, int err) {
    (void)::unlink(temp.c_str());
    return std::unexpected(PathError(op, name, err));
  };
  if (out.err != 0) return fail("write", temp, out.err);
  if (closeErr != 0) return fail("close", temp, closeErr);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail("rename", path, errno);
  return {};
}

Status RemovePIDFile(const std::string& path, int pid) {
  auto content = ReadWholeFile(path);
  if (!content) {
    if (content.error().Is(ErrorKind::NotFound)) return {};
    return std::unexpected(content.error());
  }
  const std::optional<std::int64_t> parsed = parsePID(*content);
  if (parsed && *parsed != pid) return {};  // another instance has taken over the file

  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(PathError("remove", path, errno));
  return {};
}

}  // namespace sidecar
