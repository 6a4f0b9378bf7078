// Cancellation contexts and a wait group.
//
// A Context is a cheap value: a stop token (cancellation) plus an optional deadline. Every blocking
// wait a job makes (HTTP exchanges, pauses between polls) watches both, so cancelling a job ends
// its waits at once. Derived contexts share the parent's token and may only shorten its deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

#include "sidecar/base/error.hpp"

namespace sidecar {

using Clock = std::chrono::steady_clock;

class Context {
 public:
  // Never cancelled, no deadline.
  Context() = default;
  static Context Background() { return Context(); }

  // A fresh, independent root context and the function that cancels it.
  static std::pair<Context, std::function<void()>> WithCancel();

  // Same cancellation, deadline no later than `deadline`.
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration d) const { return WithDeadline(Clock::now() + d); }

  bool Cancelled() const { return token.stop_requested(); }
  // Cancelled, or the deadline has passed.
  bool Done() const;
  // The reason the context is done: "context canceled" (Cancelled) or "context deadline exceeded"
  // (Timeout); nullopt while it is live.
  std::optional<Error> Err() const;

  const std::stop_token& Token() const { return token; }
  std::optional<Clock::time_point> Deadline() const { return deadline; }

  // Waits for `d` unless the context ends first; returns the context's error in that case.
  Status SleepFor(Clock::duration d) const;

 private:
  std::stop_token token;
  std::optional<Clock::time_point> deadline;
};

Error CancelledError();         // "context canceled"
Error DeadlineExceededError();  // "context deadline exceeded"

// Counts running tasks; waiters block until it is back at zero.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();
  // True when the count reached zero before `timeout` passed.
  bool WaitFor(Clock::duration timeout);
  int Count() const;

 private:
  mutable std::mutex mu;
  std::condition_variable cv;
  int count = 0;
};

}  // namespace sidecar
