// The watchdogs with shortened timings, and the heartbeat rule as a table.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/temp_dir.hpp"
#include "fakes/wait.hpp"
#include "sidecar/app/lifecycle.hpp"
#include "sidecar/base/footprint.hpp"
#include "sidecar/base/preferences.hpp"
#include "sidecar/ws/ws_hub.hpp"

namespace sidecar {
namespace {

using namespace std::chrono_literals;
using testing::kMaxTestWait;

// Records shutdown requests. The record is shared with the function, which a reader left behind may
// still call after the test case ended.
struct Requests {
  struct Log {
    std::mutex mu;
    std::vector<std::string> reasons;
  };
  std::shared_ptr<Log> log = std::make_shared<Log>();
  ShutdownRequestFn fn() {
    return [log = log](const std::string& r) {
      std::lock_guard lock(log->mu);
      log->reasons.push_back(r);
    };
  }
  std::vector<std::string> get() {
    std::lock_guard lock(log->mu);
    return log->reasons;
  }
};

class WatchdogTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  PrefsStore prefs{(dir / "preferences.json").string()};
  Hub hub{prefs, {}};
};

TEST_F(WatchdogTest, HeartbeatRule) {
  const HeartbeatTimings t;  // the real 30 s and 45 s
  const auto start = Clock::now();
  // No sign of life yet: only the grace period counts.
  EXPECT_EQ(HeartbeatExpired(hub, start, start + 45s, t), std::make_pair(false, std::string()));
  EXPECT_EQ(HeartbeatExpired(hub, start, start + 45s + 1ms, t),
            std::make_pair(true, std::string("no websocket client connected during startup grace period")));
  // After a sign of life: strictly more than 30 s since it.
  hub.MarkHeartbeat();
  const auto last = hub.LastHeartbeat().first;
  EXPECT_EQ(HeartbeatExpired(hub, start, last + 30s, t).first, false);
  EXPECT_EQ(HeartbeatExpired(hub, start, last + 30s + 1ms, t), std::make_pair(true, std::string("heartbeat timeout")));
  // The grace period no longer applies once there was a sign of life.
  EXPECT_EQ(HeartbeatExpired(hub, last - 100s, last + 1s, t).first, false);
}

TEST_F(WatchdogTest, MonitorHeartbeatRequestsOnceAndStopsWithItsContext) {
  Requests req;
  const HeartbeatTimings fast{.period = 10ms, .timeout = 30ms, .grace = 40ms};
  auto [ctx, cancel] = Context::WithCancel();
  const auto t0 = Clock::now();
  MonitorHeartbeat(ctx, hub, req.fn(), fast);
  EXPECT_GE(Clock::now() - t0, 40ms);
  EXPECT_EQ(req.get(), std::vector<std::string>{"no websocket client connected during startup grace period"});

  // A context that ends stops it without a request.
  Requests quiet;
  std::thread stopper([&cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  hub.MarkHeartbeat();
  const HeartbeatTimings slow{.period = 10ms, .timeout = 10s, .grace = 10s};
  MonitorHeartbeat(ctx, hub, quiet.fn(), slow);
  stopper.join();
  EXPECT_TRUE(quiet.get().empty());
}

TEST_F(WatchdogTest, StdinWatch) {
  struct Case {
    const char* name;
    bool writeByte;
    bool closeWriter;
    bool cancelCtx;
    std::vector<std::string> want;
  } cases[] = {
      {"end of input", false, true, false, {"stdin closed"}},
      {"a byte first", true, true, false, {}},
      {"context ends first", false, false, true, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    Requests req;
    auto [ctx, cancel] = Context::WithCancel();
    if (tc.writeByte) {
      ASSERT_EQ(::write(fds[1], "x", 1), 1);
    }
    if (tc.closeWriter) ::close(fds[1]);
    if (tc.cancelCtx) cancel();
    MonitorStdinClose(ctx, req.fn(), fds[0]);
    EXPECT_EQ(req.get(), tc.want);
    if (!tc.closeWriter) ::close(fds[1]);  // releases the reader left behind
  }
  // The readers left behind end once their pipes close, each on a thread of its own: joined here,
  // so that none is still finishing when the test program exits.
  EXPECT_TRUE(testing::WaitUntil([] { return JoinEndedOwnedThreads() == 0; }));
}

TEST_F(WatchdogTest, StdinLeftNonBlockingByTheParentIsWaitedFor) {
  // "No data yet" is not the end of the input: only what comes later decides.
  struct Case {
    const char* name;
    bool writeByte;  // else the writer closes
    std::vector<std::string> want;
  } cases[] = {
      {"a byte later", true, {}},
      {"end later", false, {"stdin closed"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK), 0);
    Requests req;
    auto [ctx, cancel] = Context::WithCancel();
    auto watching = std::async(std::launch::async, [&, ctx = ctx] { MonitorStdinClose(ctx, req.fn(), fds[0]); });
    // A watchdog that mistakes the empty input for its end decides at once; give it the chance.
    const bool decidedEarly = watching.wait_for(200ms) == std::future_status::ready;
    EXPECT_FALSE(decidedEarly);
    if (tc.writeByte) {
      ASSERT_EQ(::write(fds[1], "x", 1), 1);
    } else {
      ::close(fds[1]);
    }
    ASSERT_EQ(watching.wait_for(kMaxTestWait), std::future_status::ready);
    EXPECT_EQ(req.get(), tc.want);
    if (tc.writeByte) ::close(fds[1]);
    ::close(fds[0]);
  }
  EXPECT_TRUE(testing::WaitUntil([] { return JoinEndedOwnedThreads() == 0; }));
}

}  // namespace
}  // namespace sidecar
