#pragma once

// What a test of a provider's run needs beside its fake service: the progress messages the run
// sends, and no waiting out of refusals.

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "sidecar/providers/provider.hpp"

namespace sidecar::testing {

// Collects the progress messages of a run; callable from any thread.
class ProgressLog {
 public:
  ProgressFn Fn() {
    return [this](Msg m) {
      std::lock_guard lock(mu);
      msgs.push_back(std::move(m));
    };
  }
  std::vector<Msg> All() const {
    std::lock_guard lock(mu);
    return msgs;
  }
  void Clear() {
    std::lock_guard lock(mu);
    msgs.clear();
  }
  std::vector<std::int64_t> Percents(std::string_view status) const {
    std::vector<std::int64_t> out;
    for (const Msg& m : All()) {
      if (m.Status == status) out.push_back(m.Percent);
    }
    return out;
  }

 private:
  mutable std::mutex mu;
  std::vector<Msg> msgs;
};

// Sets the waiting budget of refusals to nothing for the life of the guard.
struct ScopedNoRateWaits {
  ScopedNoRateWaits() { ::setenv("ORVANE_TEST_RATE_WAIT_BUDGET_MS", "0", 1); }
  ~ScopedNoRateWaits() { ::unsetenv("ORVANE_TEST_RATE_WAIT_BUDGET_MS"); }
  ScopedNoRateWaits(const ScopedNoRateWaits&) = delete;
  ScopedNoRateWaits& operator=(const ScopedNoRateWaits&) = delete;
};

}  // namespace sidecar::testing
