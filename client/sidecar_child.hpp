// A sidecar started by the client, as the desktop application starts it: in a process group of its
// own (so the terminal's Ctrl-C reaches only the client, which then cancels its jobs in order), with
// its standard input a pipe the client keeps open (closing it would stop the sidecar), and its port
// read from the "PORT:<n>" line. Destroying the object stops the sidecar with SIGTERM and waits for
// it (SIGKILL after a bound).
//
// It never disturbs a sidecar the client did not start: it runs with -no-pid-file, so it neither
// stops the instance named by the PID file beside the preferences (the desktop application's) nor
// takes the file over. It requires a fresh random connection token, handed to it in its
// environment, so no other local program can drive it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sidecar/base/error.hpp"

namespace orvane::client {

struct SidecarLaunch {
  std::string program;
  std::vector<std::string> args;                         // after the program name
  std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing in) this environment
  std::chrono::milliseconds portTimeout{10000};
};

class SidecarChild {
 public:
  static sidecar::Result<std::unique_ptr<SidecarChild>> Start(const SidecarLaunch& launch);
  ~SidecarChild();
  SidecarChild(const SidecarChild&) = delete;
  SidecarChild& operator=(const SidecarChild&) = delete;

  int Port() const { return port; }
  // The token its WebSocket upgrade requires.
  const std::string& Token() const { return token; }
  pid_t Pid() const { return pid; }
  // SIGTERM, then up to `grace` for the exit, then SIGKILL. Returns the exit status (-1: killed).
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(15));

 private:
  SidecarChild() = default;
  bool waitExit(std::chrono::milliseconds timeout);

  pid_t pid = -1;
  int pidFd = -1;    // readable once the child has exited
  int stdinFd = -1;  // our end of its standard input, held open while it runs
  int stdoutFd = -1;
  int port = 0;
  std::string token;
  int exitStatus = -1;
  int endedBy = 0;  // the signal that ended it, if one did
  bool reaped = false;
};

// 32 random bytes from the kernel, in hexadecimal.
sidecar::Result<std::string> NewConnectionToken();

// The orvane-sidecar that was built beside this program, else the first one on PATH (a client
// copied away from its build still finds an installed sidecar). The error says to use --sidecar.
sidecar::Result<std::string> DefaultSidecarPath();

}  // namespace orvane::client
