// orvane-client: drives a sidecar from the command line (see options.hpp for the commands and the
// exit statuses).
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "client/demo.hpp"
#include "client/options.hpp"
#include "client/prefs_check.hpp"
#include "client/progress_view.hpp"
#include "client/session.hpp"
#include "client/sidecar_child.hpp"

namespace orvane::client {
namespace {

// The message may carry the sidecar's words (a close reason, a shutdown notice): made safe to print.
int fail(int status, const std::string& message) {
  std::fprintf(stderr, "orvane-client: %s\n", TerminalSafe(message).c_str());
  return status;
}

// No sidecar reached (status 3): with --json, standard output still carries one JSON object, for a
// script that reads nothing else.
int unreachable(const ClientOptions& opts, const std::string& message) {
  if (opts.output == Output::Json)
    std::printf("%s\n", boost::json::serialize(boost::json::object{{"error", message}}).c_str());
  return fail(kExitNoSidecar, message);
}

int runJobs(Session& session, std::vector<JobRequest> requests) {
  std::vector<JobRun> jobs;
  jobs.reserve(requests.size());
  for (JobRequest& s : requests) jobs.push_back(JobRun{.request = std::move(s)});
  RunOutcome outcome = session.Run(std::move(jobs));
  if (outcome.interrupted || outcome.quit) return outcome.signal == SIGTERM ? kExitTerminated : kExitCancelled;
  if (!outcome.lost.empty()) return fail(kExitJobFailed, outcome.lost);
  // A refused key or a spent account fails every job alike: told apart, so a script stops retrying.
  for (const std::string& c : outcome.codes)
    if (c == "auth" || c == "quota") return kExitAuthOrQuota;
  for (const std::string& e : outcome.endings)
    if (e != "result") return kExitJobFailed;
  return kExitOk;
}

int run(int argc, char** argv) {
  auto parsed = ParseCommandLine(argc, argv, std::cin);
  if (!parsed) {
    std::fputs(parsed.error().text.c_str(), parsed.error().status == kExitOk ? stdout : stderr);
    if (!parsed.error().text.ends_with('\n')) std::fputc('\n', parsed.error().status == kExitOk ? stdout : stderr);
    return parsed.error().status;
  }
  const ClientOptions& opts = *parsed;
  if (opts.command == Command::Demo) return opts.serveDemo ? ServeDemo(opts) : RunDemo(opts);

  std::unique_ptr<SidecarChild> child;
  int port = opts.port;
  // A running sidecar started with a token is reached with the one this environment holds.
  std::string token;
  if (const char* given = std::getenv("ORVANE_SIDECAR_TOKEN"); given != nullptr && port != 0) token = given;
  if (port == 0 && !opts.jobs.empty()) {
    // The sidecar would start the jobs and end each in "... API key not configured".
    if (auto prefs = CheckPreferences(opts.prefsPath, opts.jobs); !prefs)
      return fail(kExitUsage, prefs.error().message);
  }
  if (port == 0) {
    auto program = opts.sidecarPath.empty() ? DefaultSidecarPath() : sidecar::Result<std::string>(opts.sidecarPath);
    if (!program) return unreachable(opts, program.error().message);
    SidecarLaunch launch{.program = std::move(*program)};
    if (!opts.prefsPath.empty()) launch.args = {"-prefs-path", opts.prefsPath};
    auto started = SidecarChild::Start(launch);
    if (!started) return unreachable(opts, started.error().message);
    child = std::move(*started);
    port = child->Port();
    token = child->Token();
  }

  if (opts.command == Command::Health) {
    auto health = HealthCheck(port);
    if (!health) return unreachable(opts, health.error().message);
    // --json: the body as received (it is JSON); the status code is in the exit status.
    const bool json = opts.output == Output::Json;
    const std::string body = json ? JsonScreenSafe(health->second) : TerminalSafe(health->second);
    if (json)
      std::fwrite(body.data(), 1, body.size(), stdout);
    else
      std::printf("%d %s", health->first, body.c_str());
    if (!body.ends_with('\n')) std::printf("\n");
    return health->first == 200 ? kExitOk : kExitJobFailed;
  }

  const Screen screen = DetectScreen(opts.output);
  ProgressView view(stdout, screen.terminal, screen.width, stderr, screen.colorErrors, screen.height);
  Session session(screen.json ? nullptr : &view, screen.json ? stdout : nullptr);
  if (auto connected = session.Connect(port, token); !connected) return unreachable(opts, connected.error().message);
  if (opts.command == Command::Ping) {
    auto rtt = session.Ping();
    if (!rtt) return unreachable(opts, rtt.error().message);
    if (!screen.json)
      std::printf("pong from 127.0.0.1:%d in %.1f ms\n", port, static_cast<double>(rtt->count()) / 1000.0);
    return kExitOk;
  }
  return runJobs(session, opts.jobs);
}

// A run that Ctrl-C or SIGTERM cancelled ends by that signal once everything is cleaned up (jobs
// cancelled, sidecar stopped, cursor shown): a shell running the client in a loop then stops, as it
// does for any program the signal ends. The shell reports 130 or 143 all the same.
[[noreturn]] void endBySignal(int sig) {
  std::fflush(nullptr);
  ::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  std::_Exit(128 + sig);  // a signal that could not end the process: its status, as a shell tells it
}

}  // namespace
}  // namespace orvane::client

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);  // a closed pipe on stdout ends output, not the process mid-cancel
  const int status = orvane::client::run(argc, argv);
  if (status == orvane::client::kExitCancelled) orvane::client::endBySignal(SIGINT);
  if (status == orvane::client::kExitTerminated) orvane::client::endBySignal(SIGTERM);
  return status;
}
