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
  if (pending.empty()) return false;
  std::swap(pending, inFlight);
  if (events.taken) events.taken(inFlight.frames(), inFlight.payloadBytes());
  return true;
}

void GuardedSocket::flush() {
  if (busy || closeSent || !takeOutbox()) return;
  busy = true;
  net::async_write(writer(), inFlight.buffers(), [this, keep = events.owner.lock()](beast::error_code ec, std::size_t) {
    busy = false;
    inFlight.clear();
    writeEnded();
    if (events.sent) events.sent(ec);
  });
}

void GuardedSocket::writeEnded() {
  if (busy) return;
  // The layer's frame first: a pong or close frame is never held up by a stream of data.
  if (auto next = std::move(waiting)) return next->start(*this);
  flush();
}

void GuardedSocket::rewriteEcho(net::const_buffer frame) {
  // The echo is a whole unmasked close frame with a two-byte payload, written from the layer's own
  // frame buffer, so the code can be changed in place before any of it goes out.
  if (frame.size() != 4) return;
  auto* p = static_cast<unsigned char*>(const_cast<void*>(frame.data()));
  if (p[0] != 0x88 || p[1] != 0x02 || ((p[2] << 8) | p[3]) != *rejectedCode) return;
  constexpr auto kProtocolError = static_cast<std::uint16_t>(websocket::close_code::protocol_error);
  p[2] = kProtocolError >> 8;
  p[3] = kProtocolError & 0xff;
  rejectedCode.reset();
}

}  // namespace sidecar
