// orvane-sidecar: the background process a desktop application starts beside itself to run image
// and text generation jobs. It prints "PORT:<n>" and serves a JSON WebSocket at /ws on loopback.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "sidecar/app/lifecycle.hpp"
#include "sidecar/app/options.hpp"
#include "sidecar/base/config.hpp"
#include "sidecar/base/footprint.hpp"
#include "sidecar/base/logger.hpp"
#include "sidecar/base/preferences.hpp"
#include "sidecar/base/text.hpp"
#include "sidecar/base/version.hpp"
#include "sidecar/http/download.hpp"
#include "sidecar/providers/task_settle.hpp"
#include "sidecar/ws/server.hpp"
#include "sidecar/ws/ws_hub.hpp"

namespace sidecar {
namespace {

// The first reason to stop: a signal, a watchdog's request or a server failure. Later ones are not
// read, so a second signal during shutdown changes nothing. Putting never blocks.
class StopEvent {
 public:
  void Put(std::string reason, int status, std::optional<Error> serverErr = std::nullopt) {
    {
      std::lock_guard lock(mu);
      if (reasonText) return;
      reasonText = std::move(reason);
      exitStatus = status;
      err = std::move(serverErr);
    }
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return reasonText.has_value(); });
  }
  std::string reason() const { return reasonText.value_or(""); }
  int status() const { return exitStatus; }
  const std::optional<Error>& serverError() const { return err; }

 private:
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> reasonText;
  int exitStatus = 0;
  std::optional<Error> err;
};

// Ends the process without running destructors: job tasks that outlived the shutdown may still
// hold objects that static destruction would tear down under them.
// Ends the signal thread's wait at exit.
constexpr int kSignalThreadWake = SIGUSR2;

[[noreturn]] void exitNow(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// The process from start to exit. Long on purpose: one straight sequence whose order is the
// contract with the parent (the port line goes out before anything else starts).
int run(int argc, char** argv) {
  // SIGTERM and SIGINT (and SIGUSR2, which only the process itself sends, below) are taken by a
  // thread of their own through sigwait; every thread inherits the mask, so no thread is
  // interrupted by them. Broken connections report errors instead of raising SIGPIPE.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // Sent by the process to its own signal thread to end its wait once shutdown is over.
  sigaddset(&stopSignals, kSignalThreadWake);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  LimitMallocArenas();
  const auto fdLimit = RaiseOpenFileLimit();

  // Command line.
  auto parsed = ParseCommandLine(argc, argv);
  if (auto* exit = std::get_if<OptionsExit>(&parsed)) {
    std::fputs(exit->text.c_str(), exit->toStdout ? stdout : stderr);
    return exit->status;
  }
  const Options& opts = std::get<Options>(parsed);
  // The token is taken out of the environment at once, so that nothing started later inherits it,
  // and its bytes are wiped where they stand: /proc/<pid>/environ shows the block the process
  // started with, whatever unsetenv does to the list.
  char* envToken = std::getenv(kTokenEnv);  // NOLINT(concurrency-mt-unsafe): no other thread runs yet
  auto token = LoadToken(opts, envToken);
  if (envToken != nullptr) ::explicit_bzero(envToken, std::strlen(envToken));
  ::unsetenv(kTokenEnv);  // NOLINT(concurrency-mt-unsafe): no other thread runs yet
  if (!token) {
    std::fputs(token.error().text.c_str(), stderr);
    return token.error().status;
  }
  std::string prefsPath = opts.prefsPath;
  if (prefsPath.empty()) prefsPath = ResolvePrefsPath();

  // Logging: to the log file beside the preferences, or to standard error when that fails.
  std::string logPath;
  std::function<void()> logCloser;
  std::string badLevel;
  const log::Level level = ChooseLogLevel(opts, std::getenv(kLogLevelEnv),
                                          badLevel);  // NOLINT(concurrency-mt-unsafe): no other thread runs yet
  if (auto setup = InitLogger(prefsPath, level)) {
    logPath = setup->logPath;
    logCloser = setup->closer;
  } else {
    log::InstallStderrLogger(level);
    log::Error("failed to init logger", {{"err", setup.error()}});
  }
  if (!badLevel.empty()) log::Error("ignoring an unknown log level", {{"env", kLogLevelEnv}, {"value", badLevel}});
  LogStartupBanner(logPath);
  log::Info("orvane-sidecar starting", {{"version", kVersion}});
  if (!fdLimit) log::Warn("failed to raise the open file limit", {{"err", fdLimit.error()}});

  // Preferences.
  PrefsStore prefs(prefsPath);

  // PID file: a stale one of a dead sidecar is removed first. With -no-pid-file the file is left to
  // the instance that owns it, which keeps running.
  const std::string pidPath = ResolvePIDPath(prefsPath);
  const int pid = static_cast<int>(::getpid());
  bool removePID = false;
  if (!opts.noPIDFile) {
    CleanupStalePIDFile(pidPath);
    if (auto st = WritePIDFile(pidPath, pid); !st) {
      log::Warn("failed to write pid file", {{"path", pidPath}, {"err", st.error()}});
    } else {
      log::Info("pid file written", {{"path", pidPath}, {"pid", pid}});
      removePID = true;
    }
  }

  // Background context and the preferences watcher.
  auto [background, cancelBackground] = Context::WithCancel();
  // The threads that watch and wait for the process's life, joined once shutdown has ended them.
  std::vector<std::thread> watchers;
  watchers.emplace_back([&prefs, ctx = background] { prefs.Watch(ctx); });

  // Hub, routes, listener. Jobs record their remote tasks beside the PID file.
  Hub hub(prefs);
  auto journal = std::make_shared<TaskJournal>(std::filesystem::path(pidPath).parent_path().string());
  hub.SetJournal(journal);
  if (std::optional<std::string>& given = *token) {
    hub.SetConnectionToken(std::move(*given));
    log::Info("websocket upgrade requires the connection token");
  }
  auto server = HttpServer::Listen(hub);
  if (!server) {
    log::Error("failed to bind listener", {{"err", server.error()}});
    exitNow(1);
  }

  // The port line: the parent waits for it, so it goes out before anything else starts.
  const std::string portLine = StrCat("PORT:", (*server)->Port(), "\n");
  [[maybe_unused]] auto written = ::write(STDOUT_FILENO, portLine.data(), portLine.size());
  log::Info("listening", {{"addr", (*server)->Addr()}});

  // Partial result files of a sidecar that died during a download. In the background: a large
  // cache folder, or one on a network share, must not hold up the start; files being written are
  // locked and left alone.
  // Owned, not joined at exit: a pass over a slow share must not hold the exit up either.
  if (Status started = StartOwnedThread(
          kTaskStackBytes,
          [dir = prefs.AiCacheDir()] {
            if (const std::size_t n = RemoveStaleDownloadFiles(dir); n > 0)
              log::Info("removed partial result files", {{"dir", dir}, {"count", static_cast<std::int64_t>(n)}});
          });
      !started)
    log::Warn("partial result files not looked for", {{"err", started.error()}});

  // Remote tasks an earlier sidecar left: settled in the background by the instance that owns the
  // PID file (a second one, started without it, leaves them to that one).
  JournalSettler settler(journal, prefs, [&hub](const Msg& m) { hub.AnnounceRecovered(m); });
  if (removePID) settler.Start();

  // Signals, server errors and shutdown requests all lead to the one stop event.
  StopEvent stop;
  std::atomic<bool> shutDown{false};
  std::thread signals([&stop, &shutDown, stopSignals] {
    for (;;) {
      int sig = 0;
      if (sigwait(&stopSignals, &sig) != 0) continue;
      // The wake is ours alone once shutdown is over; from anyone else it changes nothing.
      if (sig == kSignalThreadWake) {
        if (shutDown.load()) return;
        continue;
      }
      stop.Put(sig == SIGINT ? "signal: interrupt" : "signal: terminated", 0);
    }
  });
  const ShutdownRequestFn request = [&stop](const std::string& reason) { stop.Put(reason, 0); };

  // Watchdogs and the serve task.
  watchers.emplace_back([ctx = background, &hub, request] { MonitorHeartbeat(ctx, hub, request); });
  watchers.emplace_back([ctx = background, request] { MonitorStdinClose(ctx, request); });
  (*server)->Serve([&stop](Error err) { stop.Put("http server error", 1, std::move(err)); });

  // Wait for the first reason to stop.
  stop.Wait();
  if (const std::optional<Error>& err = stop.serverError()) log::Error("http server error", {{"err", *err}});

  // Shutdown: stop accepting, cancel and await the jobs, close the sessions.
  GracefulShutdown(stop.reason(), hub, server->get(), [&] {
    cancelBackground();
    settler.Cancel();
  });
  settler.Stop();
  log::Info("orvane-sidecar stopped");

  // Exit: at once with status 1 after a server error; otherwise after removing the PID file and
  // closing the log, with 0.
  if (stop.status() == 1) exitNow(1);
  cancelBackground();
  for (std::thread& t : watchers) t.join();
  // The signal thread waits in sigwait(2) for good: the wake ends it.
  shutDown.store(true);
  if (::pthread_kill(signals.native_handle(), kSignalThreadWake) == 0) signals.join();
  if (removePID) {
    if (auto st = RemovePIDFile(pidPath, pid); !st) {
      log::Warn("failed to remove pid file", {{"path", pidPath}, {"err", st.error()}});
    }
  }
  if (logCloser) logCloser();
  exitNow(0);
}

}  // namespace
}  // namespace sidecar

int main(int argc, char** argv) {
  // Nothing is meant to throw this far; should something, it is said before the process ends.
  try {
    return sidecar::run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvane-sidecar: %s\n", e.what());
    return 1;
  }
}
