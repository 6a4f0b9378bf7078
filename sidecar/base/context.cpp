/*
 * Implements cancellation as a shared stop token plus an optional deadline, and a counter that
 * waiters block on. Derived contexts see the same stop request, while a deadline takes effect only
 * when the clock is compared with it.
 */
#include "sidecar/base/context.hpp"

#include <memory>

namespace sidecar {

std::pair<Context, std::function<void()>> Context::WithCancel() {
  // The cancel function shares ownership of the source, which tokens alone do not keep able to
  // stop; calling it again changes nothing.
  auto source = std::make_shared<std::stop_source>();
  Context ctx;
  ctx.token = source->get_token();
  return {ctx, [source] { source->request_stop(); }};
}

Context Context::WithDeadline(Clock::time_point d) const {
  Context ctx = *this;
  if (!ctx.deadline || d < *ctx.deadline) ctx.deadline = d;
  return ctx;
}

bool Context::Done() const { return Cancelled() || (deadline && Clock::now() >= *deadline); }

std::optional<Error> Context::Err() const {
  // Tested first, so a context both cancelled and past its deadline reports Cancelled.
  if (Cancelled()) return CancelledError();
  if (deadline && Clock::now() >= *deadline) return DeadlineExceededError();
  return std::nullopt;
}

Status Context::SleepFor(Clock::duration d) const {
  const auto until = Clock::now() + d;
  const auto wakeAt = deadline ? std::min(until, *deadline) : until;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Wakes on a stop request; the predicate is only ever true by way of the token.
  cv.wait_until(lock, token, wakeAt, [] { return false; });
  // Asked for 5 s with 2 s left, the wait ends at 2 s and this returns the timeout error.
  if (auto err = Err()) return std::unexpected(*err);
  return {};
}

Error CancelledError() { return Error("context canceled", ErrorKind::Cancelled); }
Error DeadlineExceededError() { return Error("context deadline exceeded", ErrorKind::Timeout); }

void WaitGroup::Add(int n) {
  std::lock_guard lock(mu);
  count += n;
  // Add must precede the task's start, or a waiter may see zero and return early.
  if (count <= 0) cv.notify_all();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  std::unique_lock lock(mu);
  cv.wait(lock, [this] { return count <= 0; });
}

bool WaitGroup::WaitFor(Clock::duration timeout) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, timeout, [this] { return count <= 0; });
}

int WaitGroup::Count() const {
  std::lock_guard lock(mu);
  return count;
}

}  // namespace sidecar
