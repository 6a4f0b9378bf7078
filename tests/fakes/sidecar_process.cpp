/*
 * Forks and execs the sidecar with pipes on its stdin and stdout and a file on its stderr, then
 * reads stdout until the port line is in. Start comes first, since the other calls work on the pid
 * and descriptors it sets. Running reaps the child without blocking and Wait polls it. Once
 * `reaped` is set, Signal and the destructor leave the pid alone, because the kernel may have
 * given it to another process.
 */
#include "fakes/sidecar_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "fakes/wait.hpp"

namespace sidecar::testing {

// The build gives the paths to this unit alone, so that no other unit's command line holds an
// absolute path (a compiler cache serves those to every checkout).
const char* SidecarBinary() { return SIDECAR_BINARY; }
const char* ClientBinary() { return CLIENT_BINARY; }

SidecarProcess::SidecarProcess(SidecarOptions o) : opts(std::move(o)) {
  // Written before Start, so the file is there when the child opens it. Without `prefsJson` the
  // path may still be passed, naming a file that does not exist.
  if (opts.prefsJson) dir.Write("preferences.json", *opts.prefsJson);
}

SidecarProcess::~SidecarProcess() {
  if (pid > 0 && !reaped) {
    ::kill(pid, SIGKILL);
    int st;
    ::waitpid(pid, &st, 0);
  }
  if (stdinFd >= 0) ::close(stdinFd);
  if (stdoutFd >= 0) ::close(stdoutFd);
}

bool SidecarProcess::Start() {
  int in[2], out[2];
  // Close-on-exec keeps the original pipe ends out of the new program, while the dup2 copies on 0
  // and 1 stay open. If the child kept in[1], CloseStdin would never give it end of input.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
  std::vector<std::string> args = {SidecarBinary()};
  if (opts.passPrefsPath) {
    args.push_back("-prefs-path");
    args.push_back(PrefsPath().string());
  }
  args.insert(args.end(), opts.extraArgs.begin(), opts.extraArgs.end());
  const std::string errPath = (dir / "stderr.txt").string();

  pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err >= 0) ::dup2(err, 2);
    for (const auto& [k, v] : opts.env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  stdinFd = in[1];
  stdoutFd = out[0];

  // Read the port line.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (stdoutText.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{stdoutFd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(stdoutFd, buf, sizeof buf);
    // End of file here means the child is gone or closed stdout, as after a failed execv, so Start
    // fails without using up its 10 s.
    if (n <= 0) return false;
    stdoutText.append(buf, static_cast<size_t>(n));
  }
  if (stdoutText.rfind("PORT:", 0) != 0) return false;
  // "PORT:8123\n" gives 8123, as atoi stops at the newline; no digits give 0, which counts as
  // failure.
  port = std::atoi(stdoutText.c_str() + 5);
  return port > 0;
}

void SidecarProcess::Signal(int sig) {
  if (pid > 0 && !reaped) ::kill(pid, sig);
}

void SidecarProcess::WriteStdin(std::string_view bytes) {
  if (stdinFd >= 0) [[maybe_unused]]
    auto n = ::write(stdinFd, bytes.data(), bytes.size());
}

void SidecarProcess::CloseStdin() {
  if (stdinFd >= 0) ::close(stdinFd);
  stdinFd = -1;
}

int SidecarProcess::Wait(std::chrono::milliseconds timeout) {
  // Running() reaps the child once it has exited, keeping its status.
  WaitUntil([this] { return !Running(); }, timeout);
  return reaped ? exitStatus : -1;
}

bool SidecarProcess::Running() {
  if (reaped) return false;
  int st = 0;
  pid_t r = ::waitpid(pid, &st, WNOHANG);
  if (r == pid) {
    reaped = true;
    exitStatus = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return false;
  }
  return true;
}

std::string SidecarProcess::Stderr() const { return ReadFile(dir / "stderr.txt"); }

std::string SidecarProcess::Stdout() const {
  std::string all = stdoutText;
  if (stdoutFd >= 0) {
    char buf[4096];
    for (;;) {
      pollfd p{stdoutFd, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) break;
      ssize_t n = ::read(stdoutFd, buf, sizeof buf);
      if (n <= 0) break;
      all.append(buf, static_cast<size_t>(n));
    }
  }
  return all;
}

}  // namespace sidecar::testing
