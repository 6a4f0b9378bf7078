// How long a test waits for what should happen promptly, and the one place a test polls.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace sidecar::testing {

// The bound on any wait for something that should happen at once: long enough for a loaded
// machine, short enough that a hang fails its test instead of the run's time limit.
inline constexpr std::chrono::seconds kMaxTestWait{10};

// Checks `done` every 5 ms until it holds or `timeout` passes; the result of the last check. For
// what has no event to wait on (a file, a counter of another thread, /proc); where the test owns a
// condition variable or a future, it waits on that instead.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = kMaxTestWait) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace sidecar::testing
