/*
 * Checks how long a job waits after a service refuses a request, and when it stops waiting. Hints
 * read from a header or a body go into a RateWaiter, which sleeps on the fixture's clock; that
 * clock records the wait and jumps forward, so no test spends real time on it. A gate carries the
 * moment one waiter learned to others of the same name, and a budget ends the retries. Each
 * fixture test uses gate names of its own, so none meets a moment left by another.
 */
#include "sidecar/providers/rate_limit.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <vector>

#include <boost/json/parse.hpp>

#include "sidecar/http/http_client.hpp"
#include "sidecar/providers/gemini/gemini.hpp"
#include "sidecar/providers/replicate/replicate.hpp"

namespace sidecar {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Time that moves only when a wait is taken; jitter is half of what is allowed.
class TestClock final : public WaitClock {
 public:
  Clock::time_point Now() override { return now; }
  std::chrono::system_clock::time_point WallNow() override { return wall; }
  // Records the wait before looking at the context, so a cancelled wait still shows in `slept` but
  // moves no time. Both clocks advance together, which keeps dates and deadlines in step.
  Status Sleep(const Context& ctx, Clock::duration d) override {
    slept.push_back(d);
    if (ctx.Done()) return std::unexpected(*ctx.Err());
    now += d;
    wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    return {};
  }
  Clock::duration Jitter(Clock::duration max) override { return max / 2; }

  Clock::time_point now = Clock::time_point() + 1000h;
  // A whole second, since an HTTP date holds no fraction: wall + 30 s, formatted and read back, is
  // again exactly 30 s ahead.
  std::chrono::system_clock::time_point wall = std::chrono::system_clock::from_time_t(1'700'000'000);
  std::vector<Clock::duration> slept;
};

class RateLimitTest : public ::testing::Test {
 protected:
  void SetUp() override { SetWaitClockForTesting(&clock); }
  // The clock is a member of the fixture, so it must be withdrawn before the fixture is destroyed.
  void TearDown() override { SetWaitClockForTesting(nullptr); }

  std::string HttpDate(std::chrono::seconds ahead) const {
    const std::time_t at = std::chrono::system_clock::to_time_t(clock.wall + ahead);
    std::tm tm{};
    gmtime_r(&at, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return text;
  }

  TestClock clock;
  Context ctx;
};

TEST_F(RateLimitTest, WaitTakenForEachFormOfHint) {
  // A hint is stretched by jitter out of kRateSpread, of which the test clock grants half.
  // Converting before halving keeps that half exact.
  constexpr Clock::duration kHalfSpread = Clock::duration(kRateSpread) / 2;
  struct Case {
    std::string name;
    std::optional<Clock::duration> hint;
    Clock::duration want;
  };
  const json::object retryInfo = json::parse(R"({"error":{"code":429,"details":[
      {"@type":"type.googleapis.com/google.rpc.QuotaFailure","violations":[{"quotaId":"GenerateRequestsPerMinutePerProject"}]},
      {"@type":"type.googleapis.com/google.rpc.RetryInfo","retryDelay":"12.5s"}]}})")
                                     .as_object();
  // A date gone by counts as a wait of zero, and a long hint is cut to the cap before the spread
  // is added, so 3600 s ends above kRateMaxWait. Without a hint the jitter is drawn from the 1 s
  // back-off itself: half is 500 ms.
  const Case cases[] = {
      {"header seconds", ParseRetryAfter("12", clock.wall), 12s + kHalfSpread},
      {"header date", ParseRetryAfter(HttpDate(30s), clock.wall), 30s + kHalfSpread},
      {"header date gone by", ParseRetryAfter(HttpDate(-30s), clock.wall), kHalfSpread},
      {"header past the cap", ParseRetryAfter("3600", clock.wall), kRateMaxWait + kHalfSpread},
      // Past what a nanosecond clock can hold: the longest wait, never "now".
      {"header date after 2262", ParseRetryAfter("Fri, 01 Jan 2300 00:00:00 GMT", clock.wall),
       kRateMaxWait + kHalfSpread},
      {"body member", ReplicateBodyWait(R"({"detail":"Request was throttled.","retry_after":7})"), 7s + kHalfSpread},
      {"body text", ReplicateBodyWait(R"({"detail":"Request was throttled. Your rate limit resets in ~9s."})"),
       9s + kHalfSpread},
      {"gemini retry info", GeminiRetryDelay(retryInfo), 12'500ms + kHalfSpread},
      {"none: back-off from 1 s", std::nullopt, 500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock.slept.clear();
    RateWaiter waiter(ctx, RateGateOf("hint-table"), {});
    EXPECT_EQ(waiter.AfterRefusal(c.hint, true), RateWaiter::Outcome::Retry);
    ASSERT_EQ(clock.slept.size(), 1u);
    EXPECT_EQ(clock.slept[0], c.want);
  }
}

// A job's create and its poll wait out refusals from one budget, not one each.
TEST_F(RateLimitTest, OneJobsWaitsDrawOnOneBudget) {
  auto spendOnCreate = [&] {
    RateWaiter create(ctx, RateGateOf("budget-create"), {});
    int waits = 0;
    while (create.AfterRefusal(kRateMaxWait, false) == RateWaiter::Outcome::Retry) ++waits;
    return waits;
  };
  {
    // The waiters are not handed this object; they draw on it because they are made while it is
    // alive.
    const JobWaitBudget job;
    EXPECT_GT(spendOnCreate(), 1);
    RateWaiter poll(ctx, RateGateOf("budget-poll"), {});
    EXPECT_EQ(poll.AfterRefusal(kRateMaxWait, false), RateWaiter::Outcome::BudgetSpent);
    // Waited() counts the create's waits too, as this waiter took none. The next wait, cap plus
    // spread at most, did not fit, so less than that was left.
    EXPECT_GT(poll.Waited(), kRateWaitBudget - kRateMaxWait - kRateSpread);
  }
  // Waiters outside a job (settling) keep a budget each.
  spendOnCreate();
  RateWaiter other(ctx, RateGateOf("budget-poll"), {});
  EXPECT_EQ(other.AfterRefusal(kRateMaxWait, false), RateWaiter::Outcome::Retry);
}

TEST_F(RateLimitTest, HintsThatAreNotThere) {
  EXPECT_FALSE(ParseRetryAfter("", clock.wall));
  EXPECT_FALSE(ParseRetryAfter("soon", clock.wall));
  EXPECT_FALSE(ParseRetryAfter("-5", clock.wall));
  EXPECT_FALSE(ReplicateBodyWait(R"({"detail":"Request was throttled."})"));
  EXPECT_FALSE(ReplicateBodyWait("<html>busy</html>"));
  // A delay counts only in a detail whose type is named; this one has no "@type".
  EXPECT_FALSE(GeminiRetryDelay(json::parse(R"({"error":{"details":[{"retryDelay":"3s"}]}})").as_object()));
  EXPECT_TRUE(IsTryLater(429, ""));
  EXPECT_TRUE(IsTryLater(503, "5"));
  EXPECT_FALSE(IsTryLater(503, ""));
  EXPECT_FALSE(IsTryLater(500, "5"));
}

TEST_F(RateLimitTest, BackOffDoublesUpToTheCapAndTheBudgetEndsIt) {
  RateWaiter waiter(ctx, RateGateOf("backoff"), {});
  RateWaiter::Outcome last = RateWaiter::Outcome::Retry;
  while (last == RateWaiter::Outcome::Retry) last = waiter.AfterRefusal(std::nullopt, false);
  EXPECT_EQ(last, RateWaiter::Outcome::BudgetSpent);
  // Half of 1, 2, 4... 64 s, the ceiling never above the cap.
  ASSERT_GE(clock.slept.size(), 8u);
  EXPECT_EQ(clock.slept[0], 500ms);
  EXPECT_EQ(clock.slept[1], 1s);
  // Index 5 has a ceiling of 1 s doubled five times, 32 s, and half is 16 s; the next doubling, 64
  // s, meets the cap.
  EXPECT_EQ(clock.slept[5], 16s);
  EXPECT_EQ(clock.slept[6], kRateMaxWait / 2);
  EXPECT_EQ(clock.slept.back(), kRateMaxWait / 2);
  EXPECT_LE(waiter.Waited(), kRateWaitBudget);
  // One more capped wait would pass the budget: it is refused whole, not shortened to fit.
  EXPECT_GT(waiter.Waited() + kRateMaxWait / 2, kRateWaitBudget);
}

TEST_F(RateLimitTest, JobsOfOneServiceWaitForTheMomentOneOfThemLearned) {
  RateGate& gate = RateGateOf("shared");
  std::vector<std::string> told;
  RateWaiter first(ctx, gate, [&](std::string logs) { told.push_back(std::move(logs)); });
  RateWaiter second(ctx, gate, [&](std::string logs) { told.push_back(std::move(logs)); });
  RateWaiter other(ctx, RateGateOf("other service"), {});

  EXPECT_TRUE(other.AwaitGate());
  EXPECT_TRUE(clock.slept.empty());

  const Clock::time_point refusedAt = clock.now;
  ASSERT_EQ(first.AfterRefusal(12s, true), RateWaiter::Outcome::Retry);
  const Clock::time_point firstSends = clock.now;
  // The gate holds the moment after the first job's spread, so a later job does not send ahead of
  // it.
  EXPECT_EQ(gate.Until(), firstSends);
  // The second job comes 4 s into the wait: it waits the rest, plus its share of the spread.
  clock.now = refusedAt + 4s;
  ASSERT_TRUE(second.AwaitGate());
  EXPECT_EQ(clock.slept.back(), firstSends - (refusedAt + 4s) + Clock::duration(kRateSpread) / 2);
  EXPECT_EQ(told, (std::vector<std::string>{"Rate limited by shared; trying again in 13 s",
                                            "Rate limited by shared; trying again in 9 s"}));
  // Once the moment has passed nothing waits.
  clock.slept.clear();
  EXPECT_TRUE(second.AwaitGate());
  EXPECT_TRUE(clock.slept.empty());
}

TEST_F(RateLimitTest, WaitEndsWithTheContext) {
  auto [job, cancel] = Context::WithCancel();
  cancel();
  RateWaiter waiter(job, RateGateOf("cancelled"), {});
  EXPECT_EQ(waiter.AfterRefusal(5s, true), RateWaiter::Outcome::Cancelled);
  EXPECT_FALSE(waiter.AwaitGate());
}

TEST(RateLimitQuotaTest, PerDayQuotaIsToldApart) {
  struct Case {
    std::string_view reply;
    bool perDay;
  };
  // The quotaId inside a typed QuotaFailure decides. Words in the message do not, and "details" of
  // another kind is read as no quota.
  const Case cases[] = {
      {R"({"error":{"details":[{"@type":"type.googleapis.com/google.rpc.QuotaFailure",
          "violations":[{"quotaId":"GenerateRequestsPerDayPerProjectPerModel-FreeTier"}]}]}})",
       true},
      {R"({"error":{"details":[{"@type":"type.googleapis.com/google.rpc.QuotaFailure",
          "violations":[{"quotaMetric":"x","quotaId":"GenerateRequestsPerMinutePerProject"}]}]}})",
       false},
      {R"({"error":{"message":"per day quota"}})", false},
      {R"({"error":{"details":"PerDay"}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(IsGeminiPerDayQuota(json::parse(c.reply).as_object()), c.perDay);
  }
}

TEST(RateLimitDateTest, HttpDateInEachForm) {
  for (std::string_view text :
       {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    SCOPED_TRACE(text);
    auto at = ParseHttpDate(text);
    ASSERT_TRUE(at);
    EXPECT_EQ(std::chrono::system_clock::to_time_t(*at), 784111777);
  }
  EXPECT_FALSE(ParseHttpDate("not a date"));
}

}  // namespace
}  // namespace sidecar
