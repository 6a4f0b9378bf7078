/*
 * Starts the sidecar program as a child process, learns its port from its standard output, and
 * later stops and reaps it. Start checks the program, prepares pipes, environment and arguments,
 * spawns, then reads until a newline or the time bound. The object owns the pipe ends, the pidfd
 * and the pid, so once it exists a failing return from Start also runs the destructor, whose Stop
 * ends whatever was started. Start and Stop both learn of the exit through waitExit, which records
 * it once; after that the pid is no longer signalled or waited for.
 */
#include "client/sidecar_child.hpp"
#include "client/errno_text.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <ranges>

#include "sidecar/base/text.hpp"

extern char** environ;

namespace orvane::client {
namespace {

using sidecar::Fail;
using sidecar::StrCat;
using Clock = std::chrono::steady_clock;

// Whole milliseconds until the deadline, never negative, because a negative timeout would make
// poll wait forever. With 0.6 ms left the result is already 0.
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

sidecar::Result<std::string> NewConnectionToken() {
  unsigned char bytes[32];
  std::size_t have = 0;
  // getrandom can return fewer bytes than asked or be interrupted by a signal, so it is repeated
  // for the part not yet filled.
  while (have < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + have, sizeof bytes - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(StrCat("cannot make a connection token: ", ErrnoText(errno)));
    have += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    // High half first: byte 0x3f becomes "3f", and the 32 bytes give 64 characters.
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 15]);
  }
  return token;
}

sidecar::Result<std::string> DefaultSidecarPath() {
  constexpr std::string_view kName = "orvane-sidecar";
  std::error_code ec;
  // The link names the running executable, so the result does not depend on the working folder.
  // When it cannot be read, `beside` stays empty and the final error leaves that place out.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::string beside;
  if (!ec) {
    beside = (self.parent_path() / kName).string();
    if (::access(beside.c_str(), X_OK) == 0) return beside;
  }
  if (const char* path = std::getenv("PATH"); path != nullptr) {
    for (const auto dir : std::views::split(std::string_view(path), ':')) {
      const std::string_view d(dir.begin(), dir.end());
      if (d.empty()) continue;  // an empty entry is the working folder: never searched implicitly
      const std::string candidate = StrCat(d, "/", kName);
      // A folder of the same name would pass X_OK too, hence the second test.
      if (::access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate, ec)) return candidate;
    }
  }
  return Fail(StrCat("no ", kName, beside.empty() ? std::string() : StrCat(" at ", beside),
                     " nor on PATH: use --sidecar PATH to name the sidecar program"));
}

sidecar::Result<std::unique_ptr<SidecarChild>> SidecarChild::Start(const SidecarLaunch& launch) {
  if (::access(launch.program.c_str(), X_OK) != 0)
    return Fail(StrCat("cannot start the sidecar ", launch.program, ": ", ErrnoText(errno)));
  // A folder passes the access check (X_OK is its search permission) and then fails to start as
  // "Permission denied".
  struct stat st {};
  if (::stat(launch.program.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return Fail(StrCat("cannot start the sidecar ", launch.program, ": ",
                       S_ISDIR(st.st_mode) ? "is a directory" : "is not a regular file"));
  // Created before the pipes, so that later returns release through its destructor what it holds
  // by then. While pid is -1, Stop sends no signal.
  std::unique_ptr<SidecarChild> child(new SidecarChild());
  auto token = NewConnectionToken();
  if (!token) return std::unexpected(token.error());
  child->token = std::move(*token);
  int in[2], out[2];
  // O_CLOEXEC keeps the original four ends out of spawned programs; the dup2 copies on 0 and 1
  // lack the flag and stay open. A child that inherited in[1] would hold its own input open and
  // never see it end.
  if (::pipe2(in, O_CLOEXEC) != 0) return Fail(StrCat("pipe: ", ErrnoText(errno)));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return Fail(StrCat("pipe: ", ErrnoText(errno)));
  }
  child->stdinFd = in[1];
  child->stdoutFd = out[0];

  // One value per name, later writes winning: the inherited environment, then launch.env, then the
  // token, which neither can replace.
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view setting(*entry);
    const auto eq = setting.find('=');
    // Only the first '=' splits, so "A=b=c" gives A the value "b=c".
    if (eq != std::string_view::npos) env[std::string(setting.substr(0, eq))] = std::string(setting.substr(eq + 1));
  }
  for (const auto& [k, v] : launch.env) env[k] = v;
  // In the environment, never on the command line, where every local account could read it.
  env["ORVANE_SIDECAR_TOKEN"] = child->token;
  std::vector<std::string> envStrings;
  envStrings.reserve(env.size());
  for (const auto& [k, v] : env) envStrings.push_back(StrCat(k, "=", v));
  std::vector<char*> envp;
  envp.reserve(envStrings.size() + 1);
  // These pointers lead into envStrings, which must therefore stay unchanged until posix_spawn has
  // returned. The same holds for argv and argStrings.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings{launch.program, "-no-pid-file"};
  argStrings.insert(argStrings.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  argv.reserve(argStrings.size() + 1);
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  ::posix_spawnattr_init(&attr);
  // Its own process group: Ctrl-C is for the client, which cancels the jobs before stopping it.
  // Signals the client handles are reset to their defaults in the child.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  // An empty mask, so the child does not inherit signals blocked in the calling thread.
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // The error comes back as the return value, not in errno. The child's pipe ends are closed here
  // afterwards in either case: while this process held out[1], reading stdoutFd could never reach
  // the end of the output.
  const int rc = ::posix_spawn(&child->pid, launch.program.c_str(), &actions, &attr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    // Keeps the destructor's Stop from signalling a process that was never created.
    child->pid = -1;
    return Fail(StrCat("cannot start the sidecar ", launch.program, ": ", ErrnoText(rc)));
  }
  // On failure this is -1, and waitExit falls back to short sleeps.
  child->pidFd = static_cast<int>(::syscall(SYS_pidfd_open, child->pid, 0));

  // The port line, or the end of its output (it stopped), within the bound.
  const auto deadline = Clock::now() + launch.portTimeout;
  std::string text;
  // One deadline covers all the reads, so output trickling in without a newline cannot prolong the
  // wait.
  while (text.find('\n') == std::string::npos) {
    pollfd p{child->stdoutFd, POLLIN, 0};
    const int ready = ::poll(&p, 1, msLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0)
      return Fail(
          StrCat("the sidecar ", launch.program, " printed no port within ", launch.portTimeout.count() / 1000, " s"));
    char buf[256];
    const ssize_t n = ::read(child->stdoutFd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Its output closed: it is exiting on its own. Its status is awaited before any signal, which
      // would otherwise be what ended it.
      child->waitExit(std::chrono::seconds(2));
      // If the exit is already recorded, this only closes descriptors. A child that closed its
      // output but still runs is ended here, before the message reads its status.
      child->Stop(std::chrono::seconds(2));
      return Fail(StrCat(
          "the sidecar ", launch.program, " exited before printing its port (",
          child->endedBy > 0 ? StrCat("killed by signal ", child->endedBy) : StrCat("status ", child->exitStatus),
          ")"));
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  // atoi stops at the first character that is not a digit: "PORT:8080" gives 8080, while "PORT:"
  // and "PORT:x" give 0 and are refused.
  if (!text.starts_with("PORT:") || std::atoi(text.c_str() + 5) <= 0)
    return Fail(StrCat("the sidecar ", launch.program, " printed ", sidecar::GoQuote(text.substr(0, text.find('\n'))),
                       " instead of its port"));
  child->port = std::atoi(text.c_str() + 5);
  return child;
}

// Tries waitpid without blocking, then sleeps until the pidfd signals the exit or the time is up.
// Even a zero timeout makes one try. True means the child is reaped and the system may reuse its
// pid.
bool SidecarChild::waitExit(std::chrono::milliseconds timeout) {
  if (reaped) return true;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t waited = ::waitpid(pid, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for: its status is unknown, so exitStatus
    // becomes -1 and endedBy 0.
    if (waited == pid || (waited < 0 && errno == ECHILD)) {
      reaped = true;
      exitStatus = waited == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      endedBy = waited == pid && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      return true;
    }
    const int left = msLeft(deadline);
    if (left == 0) return false;
    if (pidFd >= 0) {
      pollfd exited{pidFd, POLLIN, 0};
      ::poll(&exited, 1, left);
    } else {
      ::usleep(20000);  // kernels without pidfd: a bounded, coarse wait
    }
  }
}

// May be called again: once the child is reaped and the descriptors are -1, it just returns the
// stored status.
int SidecarChild::Stop(std::chrono::milliseconds grace) {
  if (pid > 0 && !reaped) {
    ::kill(pid, SIGTERM);
    if (!waitExit(grace)) {
      ::kill(pid, SIGKILL);
      // A killed child must still be reaped, but the wait stays bounded in case the kernel is slow
      // to end it.
      waitExit(std::chrono::seconds(5));
    }
  }
  // Closed after the waiting, because waitExit polls pidFd.
  for (int* fd : {&stdinFd, &stdoutFd, &pidFd}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  return exitStatus;
}

// With the default grace, destruction can block for 15 s, and 5 s more after SIGKILL.
SidecarChild::~SidecarChild() { Stop(); }

}  // namespace orvane::client
