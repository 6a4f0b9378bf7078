/*
 * Checks the polling helpers: the text made from an elapsed time, and a sleep that a Context can
 * cut short. The sleep tests cover a wait that runs to its end, a cancel during the wait, a
 * context that has already ended, and a deadline that passes midway. Sleeps meant to be
 * interrupted ask for an hour, so a missed wake-up cannot pass for a normal return.
 */
#include "sidecar/providers/polling.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "fakes/wait.hpp"

namespace sidecar {
namespace {

using namespace std::chrono_literals;
using testing::kMaxTestWait;

TEST(PollingTest, FormatElapsedRoundsHalfUp) {
  struct Case {
    Clock::duration d;
    const char* want;
  };
  // Rounding to whole seconds comes before the split into minutes: 59'500ms becomes 60 s and reads
  // "1m 0s", never "60s". Minutes do not carry into hours, so 3'723s is 62 * 60 + 3, "62m 3s".
  const Case cases[] = {
      {0ms, "0s"},        {400ms, "0s"},        {499'999us, "0s"},    {500ms, "1s"},  {7s, "7s"},
      {59'400ms, "59s"},  {59'499ms, "59s"},    {59'500ms, "1m 0s"},  {60s, "1m 0s"}, {725s, "12m 5s"},
      {3'723s, "62m 3s"}, {2h + 3s, "120m 3s"}, {119'500ms, "2m 0s"}, {-5s, "0s"},  // a start in the future reads as no time
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatElapsed(c.d), c.want);
  }
}

TEST(PollingTest, ElapsedStrMeasuresFromStart) {
  // Far from any rounding boundary, so the microseconds between the two clock reads do not matter.
  EXPECT_EQ(ElapsedStr(Clock::now() - 61'200ms), "1m 1s");
  EXPECT_EQ(ElapsedStr(Clock::now() - 2'300ms), "2s");
  EXPECT_EQ(ElapsedStr(Clock::now()), "0s");
}

TEST(PollingTest, SleepWithCancelSleepsWholeDurationOnLiveContext) {
  auto [ctx, cancel] = Context::WithCancel();
  const auto start = Clock::now();
  Status st = SleepWithCancel(ctx, 30ms);
  EXPECT_TRUE(st.has_value());
  // Only a lower bound is checked, since a loaded machine may wake the sleeper late.
  EXPECT_GE(Clock::now() - start, 30ms);
}

TEST(PollingTest, SleepWithCancelEndsWhenCancelledWhileWaiting) {
  auto [ctx, cancel] = Context::WithCancel();
  auto result = std::async(std::launch::async, [ctx = ctx] { return SleepWithCancel(ctx, 1h); });
  // Give the sleeper a moment to start waiting; either way it must end on the cancel.
  std::this_thread::sleep_for(20ms);
  const auto cancelledAt = Clock::now();
  cancel();
  // This must stop the test before get(), which would block until the sleep ended.
  ASSERT_EQ(result.wait_for(kMaxTestWait), std::future_status::ready);
  EXPECT_LT(Clock::now() - cancelledAt, 1s);
  Status st = result.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "context canceled");
  EXPECT_TRUE(st.error().Is(ErrorKind::Cancelled));
}

TEST(PollingTest, SleepWithCancelReturnsAtOnceForEndedContext) {
  auto [cancelled, cancel] = Context::WithCancel();
  cancel();
  // A negative timeout puts the deadline in the past, so the context has ended without any
  // waiting.
  const Context expired = Context::Background().WithTimeout(-1s);
  struct Case {
    const char* name;
    Context ctx;
    const char* want;
  };
  const Case cases[] = {{"cancelled", cancelled, "context canceled"},
                        {"deadline passed", expired, "context deadline exceeded"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    Status st = SleepWithCancel(c.ctx, 1h);
    EXPECT_LT(Clock::now() - start, 1s);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message, c.want);
  }
}

TEST(PollingTest, SleepWithCancelEndsAtDeadline) {
  const Context ctx = Context::Background().WithTimeout(30ms);
  const auto start = Clock::now();
  Status st = SleepWithCancel(ctx, 1h);
  EXPECT_LT(Clock::now() - start, kMaxTestWait);
  ASSERT_FALSE(st.has_value());
  // A passed deadline reports Timeout, where an explicit cancel reports Cancelled.
  EXPECT_TRUE(st.error().Is(ErrorKind::Timeout));
}

}  // namespace
}  // namespace sidecar
