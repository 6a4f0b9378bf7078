// Waiting out a service that refused a request for now: "429 Too Many Requests", or "503" with a
// Retry-After.
//
// The wait is what the service asks for (the Retry-After header, or a hint in the reply body that
// the provider reads), else exponential back-off with full jitter from 1 s. Each wait is capped at
// kRateMaxWait and one job's waiting in all at kRateWaitBudget; past that the caller ends the job
// with the error it gives that status anyway. Every wait is cancellable at once.
//
// Jobs of one service share what one of them learns through the service's RateGate: a refusal
// holds the gate until the moment the service named, and a job about to send a create waits at the
// gate for that moment instead of being refused itself; jobs let go together start spread over
// kRateSpread, not all at once.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "sidecar/base/context.hpp"
#include "sidecar/base/error.hpp"

namespace sidecar {

inline constexpr std::chrono::seconds kRateFirstBackoff{1};
inline constexpr std::chrono::seconds kRateMaxWait{60};
inline constexpr std::chrono::minutes kRateWaitBudget{10};
inline constexpr std::chrono::seconds kRateSpread{1};
// A create that failed before any of it left is sent again at most this many times: a service that
// cannot be reached at all is not waited for as long as one that asks to wait.
inline constexpr int kRateNotSentResends = 2;

// Time and chance as the waits see them. The system's is used unless a test installs its own, so
// that the waits chosen can be checked without sleeping.
class WaitClock {
 public:
  virtual ~WaitClock() = default;
  virtual Clock::time_point Now() = 0;
  virtual std::chrono::system_clock::time_point WallNow() = 0;  // for HTTP dates
  // Waits `d` unless `ctx` ends first; then the context's error.
  virtual Status Sleep(const Context& ctx, Clock::duration d) = 0;
  // A duration drawn uniformly from [0, max).
  virtual Clock::duration Jitter(Clock::duration max) = 0;
};

WaitClock& CurrentWaitClock();
// Test-only: waits use `clock` until this is called again with null.
void SetWaitClockForTesting(WaitClock* clock);

// One job's waiting budget: kRateWaitBudget, or ORVANE_TEST_RATE_WAIT_BUDGET_MS (milliseconds) in
// tests of the built binary.
Clock::duration RateWaitBudget();

// ---- What a refusal says ----

// 429, or 503 with a Retry-After: the request was not carried out and may be sent again.
bool IsTryLater(int status, std::string_view retryAfter);

// A Retry-After value: delay seconds, or an HTTP date (the time left until it, none once past).
// Nothing for a value that is neither.
std::optional<Clock::duration> ParseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now);

// A wait a service gives in seconds: a number (whole or fractional, not negative), or the same
// written as text ("12", "0.5"); nothing for anything else. At most a day.
std::optional<Clock::duration> WaitFromSeconds(double secs);
std::optional<Clock::duration> ParseWaitSeconds(std::string_view text);

// ---- Shared between the jobs of one service ----

class RateGate {
 public:
  explicit RateGate(std::string service) : name(std::move(service)) {}
  RateGate(const RateGate&) = delete;
  RateGate& operator=(const RateGate&) = delete;

  const std::string& Service() const { return name; }
  // The moment the limit learned last ends; in the past when none is in force.
  Clock::time_point Until() const;
  // Keeps the later of `until` and the moment held.
  void Hold(Clock::time_point until);

 private:
  const std::string name;
  mutable std::mutex mu;
  Clock::time_point until{};
};

// The gate of one service ("Replicate", "Freepik", "Gemini"), made on first use, kept for the
// life of the process.
RateGate& RateGateOf(std::string_view service);

// ---- One job's waits ----

// Tells the user why the job waits: the logs text of a "progress" message with the status and
// percent the job had, e.g. "Rate limited by Replicate; trying again in 12 s".
using WaitNotice = std::function<void(std::string logs)>;

// One job's whole waiting budget: while one lives on a thread, every RateWaiter made on that
// thread (the create's, then the poll's) draws on it, so that a job waits at most the budget in
// all, not the budget for each loop. The job runner makes one for each job's thread.
class JobWaitBudget {
 public:
  JobWaitBudget();
  ~JobWaitBudget();
  JobWaitBudget(const JobWaitBudget&) = delete;
  JobWaitBudget& operator=(const JobWaitBudget&) = delete;

  // The budget of this thread's job; null when none lives on the thread.
  static Clock::duration* Current();

 private:
  Clock::duration spent{};
  Clock::duration* outer;
};

class RateWaiter {
 public:
  // `ctx`, `gate` and `notice` must outlive the waiter. The time waited counts against the
  // thread's JobWaitBudget when there is one, else against this waiter's own.
  RateWaiter(const Context& ctx, RateGate& gate, WaitNotice notice);
  RateWaiter(const RateWaiter&) = delete;
  RateWaiter& operator=(const RateWaiter&) = delete;

  enum class Outcome {
    Retry,        // waited: send again
    BudgetSpent,  // the next wait would pass the budget: end with the refusal's own error
    Cancelled,    // the context ended during the wait
  };

  // Before a create: waits while a limit learned by any job of the service is in force, plus a
  // share of kRateSpread. A wait that the budget cannot hold is not taken (the create then meets
  // the limit itself). False when the context ended.
  bool AwaitGate();

  // After a refusal (`rateLimited`: a 429; else the service is unavailable): waits `hint`, or
  // backs off, and for a rate limit holds the gate until then.
  Outcome AfterRefusal(std::optional<Clock::duration> hint, bool rateLimited);

  // After a failure of a create that provably never left: backs off like a refusal without hint,
  // without touching the gate; BudgetSpent after kRateNotSentResends of them.
  Outcome AfterNotSent();
  bool NotSentResendsLeft() const { return notSentResends < kRateNotSentResends; }

  // The wait that AfterRefusal takes for `hint` now: the hint capped at kRateMaxWait plus a share
  // of kRateSpread, or full-jitter back-off (uniform in [0, min(kRateMaxWait, 1 s * 2^n)) after
  // n earlier back-offs).
  Clock::duration NextWait(std::optional<Clock::duration> hint);

  // Waited so far by this job (or this waiter, without a JobWaitBudget).
  Clock::duration Waited() const { return *waited; }

 private:
  Outcome wait(Clock::duration d, std::string_view why);

  const Context& ctx;
  RateGate& gate;
  WaitNotice notice;
  WaitClock& clock;
  Clock::duration budget;
  Clock::duration ownWaited{};
  Clock::duration* waited;
  int backoffs = 0;
  int notSentResends = 0;
};

}  // namespace sidecar
