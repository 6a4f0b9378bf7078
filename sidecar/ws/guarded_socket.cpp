#include "sidecar/ws/guarded_socket.hpp"

#include <atomic>

namespace sidecar {

namespace {
// Test seam; production code never sets it.
std::atomic<std::size_t> writeCapForTesting{0};
}  // namespace

void SetWsWriteCapForTesting(std::size_t bytes) { writeCapForTesting.store(bytes, std::memory_order_relaxed); }

GuardedSocket::GuardedSocket(socket_type s) : sock(std::move(s)) {
  out.cap = writeCapForTesting.load(std::memory_order_relaxed);
}

bool GuardedSocket::takeOutbox() {
  if (pending.Empty()) return false;
  std::swap(pending, inFlight);
  if (events.taken) events.taken(inFlight.Frames(), inFlight.PayloadBytes());
  return true;
}

void GuardedSocket::Flush() {
  if (busy || closeSent || !takeOutbox()) return;
  busy = true;
  net::async_write(writer(), inFlight.Buffers(), [this, keep = events.owner.lock()](beast::error_code ec, std::size_t) {
    busy = false;
    inFlight.Clear();
    writeEnded();
    if (events.sent) events.sent(ec);
  });
}

void GuardedSocket::writeEnded() {
  if (busy) return;
  // The layer's frame first: a pong or close frame is never held up by a stream of data.
  if (auto next = std::move(waiting)) return next->start(*this);
  Flush();
}

}  // namespace sidecar
