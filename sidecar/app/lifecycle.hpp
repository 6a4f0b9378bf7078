// Process lifecycle: the PID file that keeps one sidecar per preferences file, the watchdogs that
// tie the sidecar's life to the desktop application's, and the graceful shutdown.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "sidecar/base/context.hpp"
#include "sidecar/base/error.hpp"

namespace sidecar {

// ---------------------------------------------------------------------------------------------
// PID file
// ---------------------------------------------------------------------------------------------

// <folder of prefsPath>/temp/sidecar.pid.
std::string ResolvePIDPath(std::string_view prefsPath);

// What a recorded process id is compared with before it is signalled.
struct InstanceIdentity {
  int pid = 0;          // this process
  int parent = 0;       // its parent (the desktop application, as a rule)
  std::string exeName;  // file name of this program

  static InstanceIdentity Current();
};

// Deals with an instance left by an earlier start: a PID file without a positive process id is
// removed; a live process it names is asked to stop with SIGTERM and, if it still runs after 2 s,
// killed. After a reboot the id may belong to any program, so only a process that runs a program
// of our file name and is not our parent counts as an instance; for any other the file is stale.
// Never fails; nothing here stops the start-up.
void CleanupStalePIDFile(const std::string& path);
void CleanupStalePIDFile(const std::string& path, const InstanceIdentity& self);

// Writes `pid` in decimal (0600, by a temporary file renamed into place), creating the folder (0700,
// with parents; one another account owns is refused) first.
Status WritePIDFile(const std::string& path, int pid);

// Removes the file if it names `pid` or holds no number; a file naming another process stays.
Status RemovePIDFile(const std::string& path, int pid);

// ---------------------------------------------------------------------------------------------
// Liveness watchdogs and the graceful shutdown
// ---------------------------------------------------------------------------------------------
class Hub;
class HttpServer;

// Puts a shutdown reason without ever blocking; only the first reason counts.
using ShutdownRequestFn = std::function<void(const std::string& reason)>;

struct HeartbeatTimings {
  std::chrono::milliseconds period{std::chrono::seconds(5)};
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};  // after the last sign of life
  std::chrono::milliseconds grace{std::chrono::seconds(45)};    // before any sign of life
};

// (expired, reason)
std::pair<bool, std::string> HeartbeatExpired(const Hub& hub, Clock::time_point start, Clock::time_point now,
                                              const HeartbeatTimings& t = {});

// The heartbeat watchdog; returns after requesting a shutdown once, or when ctx ends.
void MonitorHeartbeat(const Context& ctx, const Hub& hub, const ShutdownRequestFn& request,
                      const HeartbeatTimings& t = {});

// The standard-input watchdog: "stdin closed" when the input (fd) reaches its end before any byte
// arrives. Returns when that was decided or ctx ends; the blocked read itself is left behind.
void MonitorStdinClose(const Context& ctx, const ShutdownRequestFn& request, int fd = 0);

struct ShutdownTimings {
  std::chrono::milliseconds broadcastPause{250};
  std::chrono::milliseconds jobsWait{std::chrono::seconds(10)};  // jobs and remote cancels
  // Close frames still on their way when the job wait ends are waited for up to the answer wait
  // (the connections' own, kCloseAnswerWait) from the moment they were sent; the closing handshakes
  // then get at most the settle time more, still within that answer wait.
  std::chrono::milliseconds closeSettle{100};
  std::chrono::milliseconds closeAnswerWait{std::chrono::seconds(1)};
  std::chrono::milliseconds serverDeadline{std::chrono::seconds(10)};
};

// Tells the clients, cancels and closes them, waits a bounded time for jobs (and the remote cancels
// they started) and stops the server.
// `server` may be null (tests without one).
void GracefulShutdown(const std::string& reason, Hub& hub, HttpServer* server,
                      const std::function<void()>& cancelBackground, const ShutdownTimings& t = {});

}  // namespace sidecar
