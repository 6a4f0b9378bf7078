// A wait clock whose waits return at once, so that a test of back-off and resends costs no time.
#pragma once

#include <chrono>
#include <expected>

#include "sidecar/providers/rate_limit.hpp"

namespace sidecar::testing {

// Installed for its life; counts the waits it was asked for.
class InstantWaits final : public WaitClock {
 public:
  InstantWaits() { SetWaitClockForTesting(this); }
  ~InstantWaits() override { SetWaitClockForTesting(nullptr); }
  InstantWaits(const InstantWaits&) = delete;
  InstantWaits& operator=(const InstantWaits&) = delete;

  Clock::time_point Now() override { return Clock::now(); }
  std::chrono::system_clock::time_point WallNow() override { return std::chrono::system_clock::now(); }
  Status Sleep(const Context& ctx, Clock::duration) override {
    ++waits;
    if (auto err = ctx.Err()) return std::unexpected(*err);
    return {};
  }
  Clock::duration Jitter(Clock::duration max) override { return max / 2; }

  int waits = 0;
};

}  // namespace sidecar::testing
