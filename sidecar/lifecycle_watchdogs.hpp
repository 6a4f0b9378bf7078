// Liveness watchdogs and the graceful shutdown: what ties the sidecar's life to the desktop
// application's.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "sidecar/context.hpp"

namespace sidecar {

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
std::pair<bool, std::string> heartbeatExpired(const Hub& hub, Clock::time_point start, Clock::time_point now,
                                              const HeartbeatTimings& t = {});

// The heartbeat watchdog; returns after requesting a shutdown once, or when ctx ends.
void monitorHeartbeat(const Context& ctx, const Hub& hub, const ShutdownRequestFn& request,
                      const HeartbeatTimings& t = {});

// The standard-input watchdog: "stdin closed" when the input (fd) reaches its end before any byte
// arrives. Returns when that was decided or ctx ends; the blocked read itself is left behind.
void monitorStdinClose(const Context& ctx, const ShutdownRequestFn& request, int fd = 0);

struct ShutdownTimings {
  std::chrono::milliseconds broadcastPause{250};
  std::chrono::milliseconds jobsWait{std::chrono::seconds(10)};
  std::chrono::milliseconds serverDeadline{std::chrono::seconds(10)};
};

// Tells the clients, cancels and closes them, waits a bounded time for jobs and stops the server.
// `server` may be null (tests without one).
void gracefulShutdown(const std::string& reason, Hub& hub, HttpServer* server,
                      const std::function<void()>& cancelBackground, const ShutdownTimings& t = {});

}  // namespace sidecar
