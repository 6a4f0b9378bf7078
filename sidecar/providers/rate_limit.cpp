/*
 * Turns a service's refusal into a bounded sleep and lets other jobs learn of it. A create calls
 * AwaitGate before sending; after a refusal the caller passes the parsed hint to AfterRefusal and
 * sends again only on Retry. The sleeps go through wait(), which charges them to the total behind
 * `waited`. That total is the thread's JobWaitBudget if one was alive when the waiter was
 * constructed, so the budget must come first and outlive the waiter.
 */
#include "sidecar/providers/rate_limit.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <utility>

#include "sidecar/base/logger.hpp"
#include "sidecar/base/text.hpp"
#include "sidecar/http/http_client.hpp"

namespace sidecar {
namespace {

using namespace std::chrono_literals;

class SystemWaitClock final : public WaitClock {
 public:
  Clock::time_point Now() override { return Clock::now(); }
  std::chrono::system_clock::time_point WallNow() override { return std::chrono::system_clock::now(); }
  Status Sleep(const Context& ctx, Clock::duration d) override { return ctx.SleepFor(d); }
  Clock::duration Jitter(Clock::duration max) override {
    // The distribution below needs an upper bound no smaller than its lower one; a max of zero
    // would ask for [0, -1].
    if (max <= Clock::duration::zero()) return Clock::duration::zero();
    // One static instance serves all threads, and each draw changes the generator's state.
    std::lock_guard lock(mu);
    std::uniform_int_distribution<Clock::rep> pick(0, max.count() - 1);
    return Clock::duration(pick(rng));
  }

 private:
  std::mutex mu;
  std::mt19937_64 rng{std::random_device{}()};
};

std::atomic<WaitClock*> testClock{nullptr};

}  // namespace

std::optional<Clock::duration> WaitFromSeconds(double secs) {
  if (!std::isfinite(secs) || secs < 0) return std::nullopt;
  // Anything beyond a day is capped later anyway; this keeps the conversion in range.
  secs = std::min(secs, 86400.0);
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
}

std::optional<Clock::duration> ParseWaitSeconds(std::string_view s) {
  s = TrimSpace(s);
  // from_chars would also read "-1", "inf" or "nan"; requiring a leading digit refuses those, and
  // ".5" with them.
  if (s.empty() || !(std::isdigit(static_cast<unsigned char>(s.front())))) return std::nullopt;
  double secs = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), secs);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return WaitFromSeconds(secs);
}

namespace {

std::string secondsText(Clock::duration d) { return StrCat(std::chrono::ceil<std::chrono::seconds>(d).count(), " s"); }

}  // namespace

WaitClock& CurrentWaitClock() {
  if (WaitClock* c = testClock.load(std::memory_order_acquire)) return *c;
  static SystemWaitClock system;
  return system;
}

void SetWaitClockForTesting(WaitClock* clock) { testClock.store(clock, std::memory_order_release); }

Clock::duration RateWaitBudget() {
  if (const char* v = std::getenv("ORVANE_TEST_RATE_WAIT_BUDGET_MS"); v != nullptr && *v != '\0') {
    long long ms = 0;
    const std::string_view text(v);
    // Text that is malformed, negative or out of range falls back to the default. Zero is accepted
    // and rules out any positive wait.
    if (auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
        ec == std::errc() && end == text.data() + text.size() && ms >= 0)
      return std::chrono::milliseconds(ms);
  }
  return kRateWaitBudget;
}

// ---- What a refusal says ----

bool IsTryLater(int status, std::string_view retryAfter) {
  return status == 429 || (status == 503 && !TrimSpace(retryAfter).empty());
}

std::optional<Clock::duration> ParseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now) {
  value = TrimSpace(value);
  if (value.empty()) return std::nullopt;
  if (std::isdigit(static_cast<unsigned char>(value.front()))) return ParseWaitSeconds(value);
  const std::optional<std::chrono::system_clock::time_point> when = ParseHttpDate(value);
  if (!when) return std::nullopt;
  // A past date still counts as a hint: zero makes NextWait add just the spread, where nullopt
  // would start back-off.
  if (*when <= now) return Clock::duration::zero();
  return std::chrono::duration_cast<Clock::duration>(*when - now);
}

// ---- Gates ----

Clock::time_point RateGate::Until() const {
  std::lock_guard lock(mu);
  return until;
}

void RateGate::Hold(Clock::time_point t) {
  std::lock_guard lock(mu);
  until = std::max(until, t);
}

RateGate& RateGateOf(std::string_view service) {
  static std::mutex mu;
  // Never freed: jobs on threads abandoned at exit may still hold a reference.
  static auto* gates = new std::map<std::string, std::unique_ptr<RateGate>, std::less<>>();
  // Covers lookup and insertion only. The returned reference stays valid after unlocking because
  // entries are never erased.
  std::lock_guard lock(mu);
  auto it = gates->find(service);
  if (it == gates->end())
    it = gates->emplace(std::string(service), std::make_unique<RateGate>(std::string(service))).first;
  return *it->second;
}

// ---- One job's waits ----

namespace {
thread_local Clock::duration* tJobWaited = nullptr;
}  // namespace

// Saves the previous pointer so that budgets can nest; they must be destroyed in reverse order on
// the same thread.
JobWaitBudget::JobWaitBudget() : outer(std::exchange(tJobWaited, &spent)) {}
JobWaitBudget::~JobWaitBudget() { tJobWaited = outer; }
Clock::duration* JobWaitBudget::Current() { return tJobWaited; }

RateWaiter::RateWaiter(const Context& c, RateGate& g, WaitNotice n)
    : ctx(c),
      gate(g),
      notice(std::move(n)),
      clock(CurrentWaitClock()),
      budget(RateWaitBudget()),
      waited(JobWaitBudget::Current() != nullptr ? JobWaitBudget::Current() : &ownWaited) {}

Clock::duration RateWaiter::NextWait(std::optional<Clock::duration> hint) {
  if (hint) return std::min<Clock::duration>(*hint, kRateMaxWait) + clock.Jitter(kRateSpread);
  // After 3 back-offs the draw is from [0, 8 s); after 6, 64 s is cut to 60 s. Bounding the
  // exponent also keeps the shift from overflowing.
  const int doublings = std::min(backoffs, 6);  // 2^6 s is past the cap already
  const Clock::duration ceiling = std::min<Clock::duration>(kRateFirstBackoff * (1 << doublings), kRateMaxWait);
  return clock.Jitter(ceiling);
}

bool RateWaiter::AwaitGate() {
  const Clock::time_point now = clock.Now();
  const Clock::time_point until = gate.Until();
  if (until <= now) return true;
  // With 90 s left on the gate this waits between 60 and 61 s, then returns without reading the
  // gate again.
  const Clock::duration d = std::min<Clock::duration>(until - now, kRateMaxWait) + clock.Jitter(kRateSpread);
  if (*waited + d > budget) return !ctx.Done();
  return wait(d, StrCat("Rate limited by ", gate.Service())) != Outcome::Cancelled;
}

RateWaiter::Outcome RateWaiter::AfterRefusal(std::optional<Clock::duration> hint, bool rateLimited) {
  const Clock::duration d = NextWait(hint);
  // Counted after NextWait, so the first back-off draws below 1 s. Hinted refusals leave the count
  // alone.
  if (!hint) ++backoffs;
  if (*waited + d > budget) return Outcome::BudgetSpent;
  // Held before sleeping, so that other jobs see the limit while this one waits.
  if (rateLimited) gate.Hold(clock.Now() + d);
  return wait(d, rateLimited ? StrCat("Rate limited by ", gate.Service()) : StrCat(gate.Service(), " is unavailable"));
}

RateWaiter::Outcome RateWaiter::AfterNotSent() {
  // With a limit of 2, the third call ends here without waiting, however much budget is left.
  if (notSentResends >= kRateNotSentResends) return Outcome::BudgetSpent;
  ++notSentResends;
  const Clock::duration d = NextWait(std::nullopt);
  ++backoffs;
  if (*waited + d > budget) return Outcome::BudgetSpent;
  return wait(d, StrCat(gate.Service(), " could not be reached"));
}

// Charges the whole of `d` before sleeping, so a cancelled wait still counts in full. The log
// reads `text` before the notice takes it by move.
RateWaiter::Outcome RateWaiter::wait(Clock::duration d, std::string_view why) {
  std::string text = StrCat(why, "; trying again in ", secondsText(d));
  log::Info(text, {{"service", gate.Service()},
                   {"wait_ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count()}});
  if (notice) notice(std::move(text));
  *waited += d;
  if (!clock.Sleep(ctx, d)) return Outcome::Cancelled;
  return Outcome::Retry;
}

}  // namespace sidecar
