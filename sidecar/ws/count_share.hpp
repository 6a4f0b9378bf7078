// A place in a shared count, and the two counts the server keeps with it: connections admitted
// (the hub's ConnectionSlot) and connections per I/O thread (ThreadLoadShare).
#pragma once

#include <atomic>
#include <memory>
#include <utility>

namespace sidecar {

// A place in a count shared by its holders, given back once: by Release() or when the place goes.
// The count is shared, so that a place outliving whoever made the count gives it back safely.
class CountShare {
 public:
  CountShare() = default;
  // Takes a place in `count`; `counted`: the caller has already added it.
  explicit CountShare(std::shared_ptr<std::atomic<int>> count, bool counted = false) : counter(std::move(count)) {
    if (!counted) counter->fetch_add(1, std::memory_order_relaxed);
  }
  CountShare(CountShare&& other) noexcept = default;
  CountShare& operator=(CountShare&& other) noexcept {
    if (this != &other) {
      Release();
      counter = std::move(other.counter);
    }
    return *this;
  }
  ~CountShare() { Release(); }

  explicit operator bool() const { return counter != nullptr; }

  void Release() {
    if (counter) counter->fetch_sub(1, std::memory_order_relaxed);
    counter.reset();
  }

 private:
  std::shared_ptr<std::atomic<int>> counter;
};

// A connection's place in the count of connections its I/O thread serves. Given back once: when
// the connection ends or its close handshake begins, so that the count is right before the peer
// can open its next connection.
using ThreadLoadShare = CountShare;

}  // namespace sidecar
