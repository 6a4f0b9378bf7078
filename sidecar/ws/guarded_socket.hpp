// The TCP socket under a WebSocket connection, as the WebSocket stream sees it: the connection's
// one writer, and the server's end of the close handshake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "sidecar/ws/frame_batch.hpp"
#include "sidecar/ws/server_teardown.hpp"

namespace sidecar {

namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

// The TCP socket under a WebSocket connection, and the connection's one writer. The WebSocket
// layer writes its own frames (pings, pongs, close frames) through async_write_some; the client's
// data frames wait in an outbox and go out together, in one gathered write, either on their own
// or ahead of the layer's next frame. One write is on the socket at a time and every write ends
// only once all of it is on the socket (a layer's write is reported whole), so frames never
// interleave, and nothing from the outbox follows a close frame.
//
// It can also turn the WebSocket layer's echo of a peer's close code into 1002 (protocol error):
// the layer echoes codes of 5000 and above, which RFC 6455 forbids on the wire.
class GuardedSocket {
 public:
  using socket_type = ServerSocket;
  using executor_type = socket_type::executor_type;
  using next_layer_type = socket_type;

  // What the socket tells its client; all on the connection's I/O thread.
  struct Events {
    // The socket is about to wait for the peer: every received frame has been handed out.
    std::function<void()> readWait;
    // Frames of the outbox were taken for a write (they no longer count as queued).
    std::function<void(std::size_t frames, std::size_t payloadBytes)> taken;
    // A write that carried outbox frames ended.
    std::function<void(beast::error_code)> sent;
    // Kept for as long as a write of outbox frames is under way.
    std::weak_ptr<void> owner;
  };

  explicit GuardedSocket(socket_type s);

  executor_type get_executor() noexcept { return sock.get_executor(); }
  socket_type& next_layer() noexcept { return sock; }
  const socket_type& next_layer() const noexcept { return sock; }

  void SetEvents(Events e) { events = std::move(e); }

  template <class MutableBuffers, class Handler>
  void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    if (events.readWait) events.readWait();
    sock.async_read_some(buffers, std::forward<Handler>(handler));
  }

  template <class ConstBuffers, class Handler>
  void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    // Told when the layer asks, as the layer's state may change while its write waits.
    const bool close = !closeSent && layerOpen && !layerOpen();
    if (!busy) return startLayerWrite(buffers, close, std::forward<Handler>(handler));
    // Behind the outbox's write; the layer has at most one write under way.
    using H = std::decay_t<Handler>;
    waiting = std::make_unique<WaitingWrite<ConstBuffers, H>>(buffers, close, H(std::forward<Handler>(handler)));
  }

  // The outbox: frames added here go out with the next write. I/O thread only.
  FrameBatch& Outbox() { return pending; }
  // Starts writing the outbox unless a write is under way (whose end starts it then).
  void Flush();
  // Whether a write is on the socket.
  bool WriteBusy() const { return busy; }

  // Tells the socket whether the WebSocket layer above it is open. The layer leaves the open state
  // just before it writes its close frame and writes no other frame ahead of that one, so its first
  // write once it is no longer open is the close frame. Until this is set (the handshake) no write
  // is a close frame.
  void WatchLayer(std::function<bool()> isOpen) { layerOpen = std::move(isOpen); }
  // The layer's next close frame, the echo of the peer's close, goes out as a close frame with code
  // 1002 (protocol error) and no reason in its place.
  void AnswerWithProtocolError() { protocolErrorAnswer = true; }
  // Whether a close frame has been handed whole to the socket.
  bool WroteCloseFrame() const { return closeFrameWritten; }

 private:
  struct PendingWrite {
    virtual ~PendingWrite() = default;
    virtual void start(GuardedSocket& s) = 0;
  };
  template <class ConstBuffers, class Handler>
  struct WaitingWrite final : PendingWrite {
    WaitingWrite(const ConstBuffers& b, bool c, Handler h) : buffers(b), close(c), handler(std::move(h)) {}
    void start(GuardedSocket& s) override { s.startLayerWrite(buffers, close, std::move(handler)); }
    ConstBuffers buffers;
    bool close;
    Handler handler;
  };

  // A server's close frame (final, unmasked) with a two-byte payload: the code 1002.
  static constexpr std::uint16_t kProtocolError = static_cast<std::uint16_t>(websocket::close_code::protocol_error);
  static constexpr unsigned char kProtocolErrorClose[] = {0x88, 0x02, kProtocolError >> 8, kProtocolError & 0xff};

  // Moves the outbox into `inFlight`; false when there is nothing to send.
  bool takeOutbox();
  // After any write: the layer's waiting write goes first, then the outbox.
  void writeEnded();

  // `close`: the write is the layer's close frame.
  template <class ConstBuffers, class Handler>
  void startLayerWrite(const ConstBuffers& buffers, bool close, Handler&& handler) {
    const bool carried = !closeSent && takeOutbox();
    if (close) closeSent = true;
    // The layer is told its own frame went, whichever frame took its place.
    const std::size_t size = net::buffer_size(buffers);
    if (close && std::exchange(protocolErrorAnswer, false)) {
      return writeWhole(net::buffer(kProtocolErrorClose), size, close, carried, std::forward<Handler>(handler));
    }
    writeWhole(buffers, size, close, carried, std::forward<Handler>(handler));
  }

  // Written whole and reported whole (as `size` bytes), with the outbox's frames, if `carried`,
  // ahead: a write reported in part would free the socket for the outbox's next write in the middle
  // of the layer's frame.
  template <class ConstBuffers, class Handler>
  void writeWhole(const ConstBuffers& buffers, std::size_t size, bool close, bool carried, Handler&& handler) {
    busy = true;
    auto ex = net::get_associated_executor(handler, sock.get_executor());
    auto keep = carried ? events.owner.lock() : nullptr;
    auto all = beast::buffers_cat(carried ? inFlight.Buffers() : std::span<const net::const_buffer>{}, buffers);
    net::async_write(
        writer(), all,
        net::bind_executor(ex, [this, size, close, carried, keep = std::move(keep), h = std::forward<Handler>(handler)](
                                   beast::error_code ec, std::size_t) mutable {
          busy = false;
          if (close && !ec) closeFrameWritten = true;
          if (carried) {
            inFlight.Clear();
            if (events.sent) events.sent(ec);
          }
          writeEnded();
          std::move(h)(ec, ec ? 0 : size);
        }));
  }

  // What the writes go through: the socket itself, or in tests the socket taking at most `cap`
  // bytes per write. Pointed at its socket when a write starts, as the socket moves until then.
  struct Writer {
    using executor_type = GuardedSocket::executor_type;
    executor_type get_executor() noexcept { return sock->get_executor(); }
    template <class ConstBuffers, class Handler>
    void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
      if (cap == 0) return sock->async_write_some(buffers, std::forward<Handler>(handler));
      sock->async_write_some(beast::buffers_prefix(cap, buffers), std::forward<Handler>(handler));
    }
    socket_type* sock = nullptr;
    std::size_t cap = 0;
  };
  Writer& writer() {
    out.sock = &sock;
    return out;
  }

  socket_type sock;
  Writer out;
  Events events;
  FrameBatch pending;   // the outbox
  FrameBatch inFlight;  // outbox frames being written
  bool busy = false;
  bool closeSent = false;
  std::unique_ptr<PendingWrite> waiting;
  std::function<bool()> layerOpen;
  bool protocolErrorAnswer = false;
  bool closeFrameWritten = false;
};

// Test seam: each write on the socket of a connection opened from now on takes at most `bytes`
// (0, the default: as many as the socket takes), so that every frame goes out in pieces.
void SetWsWriteCapForTesting(std::size_t bytes);

// The WebSocket layer ends a connection through this (found by argument-dependent lookup). Only
// the asynchronous form exists: the server never uses the layer's blocking calls.
template <class Handler>
void async_teardown(beast::role_type role, GuardedSocket& s, Handler&& handler) {
  if (role != beast::role_type::server) {
    return websocket::async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
  }
  net::async_compose<Handler, void(beast::error_code)>(ServerTeardown(s.next_layer()), handler, s.next_layer());
}

using WsStream = websocket::stream<GuardedSocket>;

}  // namespace sidecar
