#include "sidecar/app/lifecycle.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "sidecar/base/footprint.hpp"
#include "sidecar/base/logger.hpp"
#include "sidecar/http/download.hpp"
#include "sidecar/ws/server.hpp"
#include "sidecar/ws/ws_client.hpp"
#include "sidecar/ws/ws_hub.hpp"

namespace sidecar {

std::pair<bool, std::string> HeartbeatExpired(const Hub& hub, Clock::time_point start, Clock::time_point now,
                                              const HeartbeatTimings& t) {
  auto [last, activated] = hub.LastHeartbeat();
  if (activated) {
    if (now - last > t.timeout) return {true, "heartbeat timeout"};
    return {false, {}};
  }
  if (hub.ClientCount() == 0 && now - start > t.grace) {
    return {true, "no websocket client connected during startup grace period"};
  }
  return {false, {}};
}

void MonitorHeartbeat(const Context& ctx, const Hub& hub, const ShutdownRequestFn& request, const HeartbeatTimings& t) {
  const auto start = Clock::now();
  auto next = start + t.period;
  for (;;) {
    if (!ctx.SleepFor(next - Clock::now())) return;
    next += t.period;
    auto [expired, reason] = HeartbeatExpired(hub, start, Clock::now(), t);
    if (expired) {
      request(reason);
      return;
    }
  }
}

namespace {

// The reader only reads a byte and, at the end of the input, asks for the shutdown.
constexpr std::size_t kReaderStackBytes = std::size_t{256} << 10;

// Blocks until a byte can be read from `fd` (true, the byte is consumed) or the input has ended or
// failed (false). An input the parent left in non-blocking mode is waited for with poll(2): "no
// data yet" is not its end.
bool awaitFirstByte(int fd) {
  bool hungUp = false;
  for (;;) {
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno == EINTR) continue;
    // A hang-up that still reads as "no data yet" would otherwise wake poll(2) at once, forever.
    if ((errno != EAGAIN && errno != EWOULDBLOCK) || hungUp) return false;
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    while (::poll(&p, 1, -1) < 0) {
      if (errno != EINTR) return false;
    }
    if ((p.revents & POLLNVAL) != 0) return false;
    // Readable, hung up or failed: the next read tells which.
    hungUp = (p.revents & (POLLHUP | POLLERR)) != 0 && (p.revents & POLLIN) == 0;
  }
}

}  // namespace

void MonitorStdinClose(const Context& ctx, const ShutdownRequestFn& request, int fd) {
  struct State {
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
  };
  auto state = std::make_shared<State>();
  // The reader blocks until a byte or the end arrives, which may be never: it is owned by the
  // process's registry of threads that outlive their caller, so that it never keeps the process
  // from exiting.
  if (Status started = StartOwnedThread(kReaderStackBytes,
                                        [state, request, fd] {
                                          if (!awaitFirstByte(fd)) request("stdin closed");
                                          {
                                            std::lock_guard lock(state->mu);
                                            state->done = true;
                                          }
                                          state->cv.notify_all();
                                        });
      !started) {
    log::Warn("stdin is not watched", {{"err", started.error()}});
    return;
  }
  std::unique_lock lock(state->mu);
  const std::stop_token& token = ctx.Token();
  state->cv.wait(lock, token, [&] { return state->done; });
}

void GracefulShutdown(const std::string& reason, Hub& hub, HttpServer* server,
                      const std::function<void()>& cancelBackground, const ShutdownTimings& t) {
  log::Info("shutdown requested", {{"reason", reason}});
  if (cancelBackground) cancelBackground();
  auto clients = hub.BeginShutdown();

  Msg bye;
  bye.Type = "shutting_down";
  bye.Message = "sidecar is shutting down: " + reason;
  hub.Broadcast(bye);

  // Give the write loops time to send it before the connections close.
  std::this_thread::sleep_for(t.broadcastPause);

  // The connections close in parallel while the jobs end; each ends on its own once its peer has
  // answered the close frame or has not answered it within kCloseAnswerWait.
  const auto closesBegan = Clock::now();
  auto delivered = std::make_shared<WaitGroup>();
  auto closing = std::make_shared<WaitGroup>();
  delivered->Add(static_cast<int>(clients.size()));
  closing->Add(static_cast<int>(clients.size()));
  for (const auto& c : clients) {
    InitiateShutdown(
        c, reason, [closing] { closing->Done(); }, [delivered] { delivered->Done(); });
  }

  // Downloads that outlived their job (a job returns at its first failed download) are stopped
  // too, and awaited within the jobs' bound: each removes its temporary file as it ends.
  CancelDownloads();
  const auto jobsBy = Clock::now() + t.jobsWait;
  if (!hub.WaitForJobs(t.jobsWait)) {
    log::Warn("shutdown timed out waiting for in-flight jobs");
    // Creates still unanswered end now: each says in the log that its task may have started.
    hub.Runner().Abandon();
  }
  if (!WaitForDownloads(jobsBy))
    log::Warn("shutdown timed out waiting for downloads",
              {{"count", static_cast<std::int64_t>(DownloadsInProgress())}});

  // Every close frame gets the chance to reach its peer, however busy the I/O thread is; then the
  // peers that answer at once finish their closing handshake cleanly. One that does not answer (or
  // reads nothing) holds up the exit by the settle time at most, never by a full deadline.
  const auto closesBy = closesBegan + t.closeAnswerWait;
  delivered->WaitFor(closesBy - Clock::now());
  closing->WaitFor(std::min(closesBy, Clock::now() + t.closeSettle) - Clock::now());

  if (server) {
    if (auto st = server->Shutdown(t.serverDeadline); !st) log::Warn("shutdown error", {{"err", st.error()}});
  }
}

}  // namespace sidecar
