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

#include <boost/json/parse.hpp>

#include "sidecar/base/logger.hpp"
#include "sidecar/base/text.hpp"
#include "sidecar/http/http_client.hpp"

namespace sidecar {
namespace json = boost::json;
namespace {

using namespace std::chrono_literals;

class SystemWaitClock final : public WaitClock {
 public:
  Clock::time_point Now() override { return Clock::now(); }
  std::chrono::system_clock::time_point WallNow() override { return std::chrono::system_clock::now(); }
  Status Sleep(const Context& ctx, Clock::duration d) override { return ctx.SleepFor(d); }
  Clock::duration Jitter(Clock::duration max) override {
    if (max <= Clock::duration::zero()) return Clock::duration::zero();
    std::lock_guard lock(mu);
    std::uniform_int_distribution<Clock::rep> pick(0, max.count() - 1);
    return Clock::duration(pick(rng));
  }

 private:
  std::mutex mu;
  std::mt19937_64 rng{std::random_device{}()};
};

std::atomic<WaitClock*> testClock{nullptr};

std::optional<Clock::duration> fromSeconds(double secs) {
  if (!std::isfinite(secs) || secs < 0) return std::nullopt;
  // Anything beyond a day is capped later anyway; this keeps the conversion in range.
  secs = std::min(secs, 86400.0);
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
}

// Whole or fractional seconds ("12", "0.5"), not negative; nothing for other text.
std::optional<Clock::duration> parseSeconds(std::string_view s) {
  s = TrimSpace(s);
  if (s.empty() || !(std::isdigit(static_cast<unsigned char>(s.front())))) return std::nullopt;
  double secs = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), secs);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return fromSeconds(secs);
}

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
  if (std::isdigit(static_cast<unsigned char>(value.front()))) return parseSeconds(value);
  const std::optional<std::chrono::system_clock::time_point> when = ParseHttpDate(value);
  if (!when) return std::nullopt;
  if (*when <= now) return Clock::duration::zero();
  return std::chrono::duration_cast<Clock::duration>(*when - now);
}

std::optional<Clock::duration> ReplicateBodyWait(std::string_view body) {
  json::error_code ec;
  const json::value doc = json::parse(body, ec);
  if (!ec && doc.is_object()) {
    if (const json::value* v = doc.get_object().if_contains("retry_after")) {
      if (v->is_number()) {
        if (auto d = fromSeconds(v->to_number<double>())) return d;
      } else if (v->is_string()) {
        if (auto d = parseSeconds(std::string_view(v->get_string()))) return d;
      }
    }
  }
  // "... Your rate limit resets in ~30s."
  constexpr std::string_view kResets = "resets in ~";
  const auto at = body.find(kResets);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = body.substr(at + kResets.size());
  const auto unit = rest.find('s');
  if (unit == std::string_view::npos) return std::nullopt;
  return parseSeconds(rest.substr(0, unit));
}

void VisitGeminiErrorDetails(const json::object& reply, std::string_view type,
                             const std::function<void(const json::object&)>& visit) {
  const json::value* err = reply.if_contains("error");
  const json::value* details = err != nullptr && err->is_object() ? err->get_object().if_contains("details") : nullptr;
  if (details == nullptr || !details->is_array()) return;
  for (const json::value& d : details->get_array()) {
    const json::object* o = d.if_object();
    const json::value* t = o != nullptr ? o->if_contains("@type") : nullptr;
    if (t == nullptr || !t->is_string() || !std::string_view(t->get_string()).ends_with(type)) continue;
    visit(*o);
  }
}

std::optional<Clock::duration> GeminiRetryDelay(const json::object& reply) {
  std::optional<Clock::duration> out;
  VisitGeminiErrorDetails(reply, "google.rpc.RetryInfo", [&out](const json::object& info) {
    const json::value* delay = info.if_contains("retryDelay");
    if (out || delay == nullptr || !delay->is_string()) return;
    std::string_view text = delay->get_string();
    if (!text.ends_with('s')) return;
    text.remove_suffix(1);
    out = parseSeconds(text);
  });
  return out;
}

bool IsGeminiPerDayQuota(const json::object& reply) {
  bool perDay = false;
  VisitGeminiErrorDetails(reply, "google.rpc.QuotaFailure", [&perDay](const json::object& failure) {
    const json::value* violations = failure.if_contains("violations");
    if (violations == nullptr || !violations->is_array()) return;
    for (const json::value& v : violations->get_array()) {
      const json::object* o = v.if_object();
      if (o == nullptr) continue;
      for (std::string_view member : {"quotaId", "quotaMetric"}) {
        const json::value* id = o->if_contains(member);
        if (id != nullptr && id->is_string() && ContainsFoldASCII(std::string_view(id->get_string()), "perday"))
          perDay = true;
      }
    }
  });
  return perDay;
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
  const int doublings = std::min(backoffs, 6);  // 2^6 s is past the cap already
  const Clock::duration ceiling = std::min<Clock::duration>(kRateFirstBackoff * (1 << doublings), kRateMaxWait);
  return clock.Jitter(ceiling);
}

bool RateWaiter::AwaitGate() {
  const Clock::time_point now = clock.Now();
  const Clock::time_point until = gate.Until();
  if (until <= now) return true;
  const Clock::duration d = std::min<Clock::duration>(until - now, kRateMaxWait) + clock.Jitter(kRateSpread);
  if (*waited + d > budget) return !ctx.Done();
  return wait(d, StrCat("Rate limited by ", gate.Service())) != Outcome::Cancelled;
}

RateWaiter::Outcome RateWaiter::AfterRefusal(std::optional<Clock::duration> hint, bool rateLimited) {
  const Clock::duration d = NextWait(hint);
  if (!hint) ++backoffs;
  if (*waited + d > budget) return Outcome::BudgetSpent;
  if (rateLimited) gate.Hold(clock.Now() + d);
  return wait(d, rateLimited ? StrCat("Rate limited by ", gate.Service()) : StrCat(gate.Service(), " is unavailable"));
}

RateWaiter::Outcome RateWaiter::AfterNotSent() {
  if (notSentResends >= kRateNotSentResends) return Outcome::BudgetSpent;
  ++notSentResends;
  const Clock::duration d = NextWait(std::nullopt);
  ++backoffs;
  if (*waited + d > budget) return Outcome::BudgetSpent;
  return wait(d, StrCat(gate.Service(), " could not be reached"));
}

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
