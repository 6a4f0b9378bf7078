// One WebSocket connection to a sidecar and the jobs run over it. Everything happens on the calling
// thread: one io_context runs the read loop, the write queue, the heartbeat (a ping every 10 s, so
// the sidecar's 30-second heartbeat never expires), the redraw timer and the Ctrl-C handling.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "client/job_params.hpp"
#include "client/progress_view.hpp"
#include "sidecar/base/error.hpp"

namespace orvane::client {

struct JobRun {
  JobRequest request;
  bool cancelWhenProcessing = false;  // send "cancel" at the job's first "processing" progress
};

struct RunOutcome {
  std::vector<std::string> endings;  // per job: "result", "error", "cancelled", or "" (no closing message)
  std::vector<std::string> codes;    // per job: the `code` of its "error", else empty
  bool interrupted = false;          // Ctrl-C or SIGTERM: the jobs were asked to cancel
  bool quit = false;                 // a second signal: left without waiting
  int signal = 0;                    // the first of those signals (SIGINT, SIGTERM), 0 for none
  std::string lost;                  // why the connection ended early; empty when it did not
};

class Session {
 public:
  // `view` shows the jobs (may be null); `jsonOut`, when set, receives every message as a JSON line.
  Session(ProgressView* view, std::FILE* jsonOut);
  ~Session();  // NOLINT(bugprone-exception-escape): see the definition
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens ws://127.0.0.1:<port>/ws, presenting `token` (when not empty) as "Authorization: Bearer";
  // the error is one line ("cannot connect to the sidecar at ...").
  sidecar::Status Connect(int port, const std::string& token);
  // Sends the jobs and waits for their closing messages (or Ctrl-C, or the end of the connection).
  RunOutcome Run(std::vector<JobRun> jobs);
  // Ends the connection with a close handshake (bounded), so the sidecar can stop at once.
  void Close();
  // Sends a ping and waits (up to 10 s) for the pong; returns the round trip.
  sidecar::Result<std::chrono::microseconds> Ping();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

// GET /health on 127.0.0.1:<port>: the status code and body. A server whose answer is not a
// sidecar's is an error (NotASidecar).
sidecar::Result<std::pair<int, std::string>> HealthCheck(int port);

// "127.0.0.1:<port> is not an orvane-sidecar (HTTP <status>)": a web server answered, not a sidecar.
std::string NotASidecar(int port, int httpStatus);

}  // namespace orvane::client
