// One accepted WebSocket connection: its bounded send queue, its read loop (which dispatches
// requests) and its write loop (the only writer of data and ping frames), and its job table.
//
// All socket work of a client runs on the one I/O thread its connection was given ("its I/O
// thread" below). Other threads reach a client only through sendMsg/sendRaw (bounded, never
// waiting), closeWith/initiateShutdown and abort (posted to its I/O thread).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "sidecar/providers/provider.hpp"
#include "sidecar/ws/ws_hub.hpp"
#include "sidecar/protocol/ws_msg.hpp"

namespace sidecar {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

inline constexpr std::size_t kSendQueueCapacity = 64;
// Bytes waiting in one client's send queue. A queue holding nothing always takes one message, so
// the largest reply (the echo of a maximal message of escaped characters, about 192 MiB) still goes.
inline constexpr std::size_t kSendQueueBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kMaxMessageSize = 33'554'432;
inline constexpr std::chrono::seconds kReadDeadline{60};
inline constexpr std::chrono::seconds kPingPeriod{30};
inline constexpr std::chrono::seconds kWriteDeadline{10};
inline constexpr std::chrono::seconds kCloseDeadline{10};
// How long a closing connection waits for the peer's own close frame once ours has reached it.
inline constexpr std::chrono::seconds kCloseAnswerWait{1};

// Data frames handed to the socket at once: server text frames, whole and unmasked, kept in the
// order they were added. Small payloads are copied next to their headers, so a burst of small
// replies is one contiguous buffer; a large payload is sent from its own buffer, without a copy.
class FrameBatch {
 public:
  void addText(std::string payload);
  bool empty() const { return segments.empty(); }
  std::size_t frames() const { return count; }
  std::size_t payloadBytes() const { return bytes; }
  // The frames as one buffer sequence; valid until the batch changes.
  std::span<const net::const_buffer> buffers();
  void clear();

 private:
  static constexpr std::size_t kInline = std::numeric_limits<std::size_t>::max();
  struct Segment {
    std::size_t owned;  // index into `owned`, or kInline for a range of `inlineBytes`
    std::size_t offset;
    std::size_t length;
  };
  void appendInline(const char* p, std::size_t n);

  std::string inlineBytes;
  std::vector<std::string> owned;
  std::vector<Segment> segments;
  std::vector<net::const_buffer> sequence;
  std::size_t count = 0;
  std::size_t bytes = 0;
};

// The TCP socket under a WebSocket connection, and the connection's one writer. The WebSocket
// layer writes its own frames (pings, pongs, close frames) through async_write_some; the client's
// data frames wait in an outbox and go out together, in one gathered write, either on their own
// or ahead of the layer's next frame. One write is on the socket at a time and every write ends
// only once all of it is on the socket (a layer's write is reported whole), so frames never
// interleave, and nothing from the outbox follows a close frame.
//
// It can also turn the WebSocket layer's echo of a peer's close code into 1002 (protocol error):
// the layer echoes codes of 5000 and above, which RFC 6455 forbids on the wire.
// An accepted connection of the server. Its executor is the io_context's own type, not the
// type-erased one: every composed operation of the WebSocket layer copies its executor several
// times per message, and the socket passes from the HTTP side to the WebSocket side as it is.
using ServerSocket = net::basic_stream_socket<tcp, net::io_context::executor_type>;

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

  void setEvents(Events e) { events = std::move(e); }

  template <class MutableBuffers, class Handler>
  void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    if (events.readWait) events.readWait();
    sock.async_read_some(buffers, std::forward<Handler>(handler));
  }

  template <class ConstBuffers, class Handler>
  void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    if (!busy) return startLayerWrite(buffers, std::forward<Handler>(handler));
    // Behind the outbox's write; the layer has at most one write under way.
    using H = std::decay_t<Handler>;
    waiting = std::make_unique<WaitingWrite<ConstBuffers, H>>(buffers, H(std::forward<Handler>(handler)));
  }

  // The outbox: frames added here go out with the next write. I/O thread only.
  FrameBatch& outbox() { return pending; }
  // Starts writing the outbox unless a write is under way (whose end starts it then).
  void flush();
  // Whether a write is on the socket.
  bool writeBusy() const { return busy; }

  // The next close frame that echoes `code` goes out with 1002 instead.
  void answerWithProtocolError(std::uint16_t code) { rejectedCode = code; }
  // Whether a close frame has been handed whole to the socket.
  bool wroteCloseFrame() const { return closeFrameWritten; }

 private:
  struct PendingWrite {
    virtual ~PendingWrite() = default;
    virtual void start(GuardedSocket& s) = 0;
  };
  template <class ConstBuffers, class Handler>
  struct WaitingWrite final : PendingWrite {
    WaitingWrite(const ConstBuffers& b, Handler h) : buffers(b), handler(std::move(h)) {}
    void start(GuardedSocket& s) override { s.startLayerWrite(buffers, std::move(handler)); }
    ConstBuffers buffers;
    Handler handler;
  };

  static bool isCloseFrame(net::const_buffer b) {
    return b.size() != 0 && *static_cast<const unsigned char*>(b.data()) == 0x88;
  }
  void rewriteEcho(net::const_buffer frame);
  // Moves the outbox into `inFlight`; false when there is nothing to send.
  bool takeOutbox();
  // After any write: the layer's waiting write goes first, then the outbox.
  void writeEnded();

  template <class ConstBuffers, class Handler>
  void startLayerWrite(const ConstBuffers& buffers, Handler&& handler) {
    auto first = net::buffer_sequence_begin(buffers);
    const bool close = first != net::buffer_sequence_end(buffers) && isCloseFrame(*first);
    if (close && rejectedCode) rewriteEcho(*first);
    const bool carried = !closeSent && takeOutbox();
    if (close) closeSent = true;
    busy = true;
    auto ex = net::get_associated_executor(handler, sock.get_executor());
    // Written whole and reported whole, with the outbox's frames, if any, ahead: a write reported in
    // part would free the socket for the outbox's next write in the middle of the layer's frame.
    const std::size_t size = net::buffer_size(buffers);
    auto keep = carried ? events.owner.lock() : nullptr;
    auto all = beast::buffers_cat(carried ? inFlight.buffers() : std::span<const net::const_buffer>{}, buffers);
    net::async_write(writer(), all, net::bind_executor(ex, [this, size, close, carried, keep = std::move(keep),
                                                            h = std::forward<Handler>(handler)](
                                                               beast::error_code ec, std::size_t) mutable {
      busy = false;
      if (close && !ec) closeFrameWritten = true;
      if (carried) {
        inFlight.clear();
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
  std::optional<std::uint16_t> rejectedCode;
  bool closeFrameWritten = false;
};

// Test seam: each write on the socket of a connection opened from now on takes at most `bytes`
// (0, the default: as many as the socket takes), so that every frame goes out in pieces.
void SetWsWriteCapForTesting(std::size_t bytes);
// Test seam: runs on the I/O thread before each received message is handled (nullptr: nothing), and
// may throw, as the handling of a message could.
void SetWsReceiveHookForTesting(void (*hook)(std::string_view message));

// The server's end of a connection after the close handshake: this side's FIN, then whatever the
// peer still sends is read and dropped until its FIN, then the close. The same steps as the
// WebSocket layer's own teardown, without its switch of the socket to non-blocking mode (a system
// call): the server's sockets are non-blocking from the accept on.
class ServerTeardown {
 public:
  explicit ServerTeardown(ServerSocket& s) : sock(s) {}

  template <class Self>
  void operator()(Self& self, beast::error_code ec = {}) {
    if (step == Step::Done) return self.complete(ec);
    const bool first = step == Step::Start;
    if (first) {
      step = Step::Drain;
      if (!sock.non_blocking()) sock.non_blocking(true, ec);
      if (!ec) sock.shutdown(net::socket_base::shutdown_send, ec);
    } else if (ec) {
      // The wait ends in an error only when the connection is being ended otherwise (a deadline
      // closed the socket): nothing is left to do.
      return self.complete(ec);
    }
    if (!ec) ec = drain();
    if (ec == net::error::would_block) return sock.async_wait(net::socket_base::wait_read, std::move(self));
    ec = finish(ec);
    if (!first) return self.complete(ec);
    // Finished at once: the handler must not run inside the call that started the teardown.
    step = Step::Done;
    const auto ex = sock.get_executor();
    net::post(ex, beast::bind_front_handler(std::move(self), ec));
  }

 private:
  enum class Step { Start, Drain, Done };

  // Reads and drops what is there; would_block when the peer's FIN has not come yet. A peer that
  // keeps sending gets a bounded number of reads at a time, so that it cannot hold the I/O thread.
  beast::error_code drain() {
    beast::error_code ec;
    char scratch[4096];
    for (int reads = 0; reads < 16 && !ec; ++reads) sock.read_some(net::buffer(scratch), ec);
    return ec ? ec : beast::error_code(net::error::would_block);
  }
  beast::error_code finish(beast::error_code ec) {
    if (ec == net::error::eof) ec = {};
    if (!ec) sock.close(ec);
    return ec;
  }

  ServerSocket& sock;
  Step step = Step::Start;
};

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

// One running job, as the client's job table sees it. Always owned by a shared_ptr.
class jobState : public std::enable_shared_from_this<jobState> {
 public:
  // `remoteCancels`, when given, counts the remote cancels this job starts while they run.
  explicit jobState(std::function<void()> cancelFn, std::shared_ptr<WaitGroup> remoteCancels = {})
      : cancel(std::move(cancelFn)), running(std::move(remoteCancels)) {}

  void setRemoteCancel(RemoteCancelFn fn);
  // Starts the stored remote cancel, if any, as a task of its own; never waits for it. While one
  // runs, another request starts nothing: the service already has the job's cancel on its way.
  void invokeRemoteCancel();

  const std::function<void()> cancel;

 private:
  std::mutex mu;
  RemoteCancelFn remoteCancel;
  bool remoteCancelRunning = false;
  const std::shared_ptr<WaitGroup> running;
};

// A connection's place in the count of connections its I/O thread serves. Given back once: when
// the connection ends or its close handshake begins, so that the count is right before the peer
// can open its next connection.
using ThreadLoadShare = CountShare;

class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(Hub& hub, WsStream ws, std::string remote, ThreadLoadShare load = {}, ConnectionSlot slot = {});
  ~Client();

  // Starts the ping ticker and the read loop. Its I/O thread only.
  void start();

  // Encode and queue without waiting; a full queue drops the message.
  void sendMsg(const Msg& m);
  void sendRaw(std::string bytes);
  // Queue without logging; false when the queue was full.
  bool trySend(std::string bytes);

  // Writes a close frame (deadline kCloseDeadline) and ends the connection once the peer has
  // answered it, or kCloseAnswerWait after the frame reached the peer. No data frame follows the
  // close frame. `done` runs on its I/O thread once the connection has ended; `delivered` once the
  // frame has reached the peer, the peer has stopped reading or the connection ended. Any thread.
  void closeWith(websocket::close_code code, std::string reason, std::function<void()> done = {},
                 std::function<void()> delivered = {});

  const std::string& remote() const { return remoteAddr; }

  // Closes the connection at once, without a close frame. Any thread.
  void abort();

  // Cancels every job of this client, locally and remotely. Any thread.
  void cancelAllJobs();

 private:
  // Open: serving. Closing: a close frame is on its way; no data frame may follow it. Ended: the
  // socket is closed and every timer cancelled.
  enum class State : std::uint8_t { Open, Closing, Ended };

  // Request handling, run in the read loop.
  void dispatch(std::string_view received, Msg m);
  void answerPing(std::string_view id);
  void handleGenerate(Msg m);
  void handleCancel(const Msg& m);
  void runJob(std::shared_ptr<Client> self, Msg m, Context ctx, std::shared_ptr<jobState> js);
  std::shared_ptr<jobState> registerJob(const std::string& id, std::function<void()> cancel);
  void unregisterJob(const std::string& id);

  Hub& hub;

  void readNext();
  void onRead();
  void handleReceived(std::string_view text);
  void finishRead(beast::error_code ec);
  // The read loop ended by a fault in the handling of a message.
  void readFailed(std::string_view what);
  // The read loop is over: jobs cancelled, the hub lets go, the connection ends.
  void endRead();

  void collectQueued(bool endKick);
  void writeNext();
  void onReadWait();
  void onTaken(std::size_t frames, std::size_t payloadBytes);
  void onSent(beast::error_code ec);
  void armPing();
  void armWriteDeadline();
  void startWriteTimer(Clock::time_point at);
  void armReadDeadline();
  void watchCloseDelivery();
  void reportCloseDelivered();
  bool closeFrameDelivered();
  bool peerStalled();
  void fail();

  WsStream ws;
  const std::string remoteAddr;
  beast::flat_buffer readBuf;

  // Send queue; producers on any thread. A message counts as queued until the socket takes it
  // for a write, so the bounds also hold while it waits in the socket's outbox.
  std::mutex sendMu;
  std::array<std::string, kSendQueueCapacity> ring;
  std::size_t ringHead = 0;
  std::size_t ringSize = 0;
  std::size_t queuedFrames = 0;
  std::size_t queuedBytes = 0;
  bool kickScheduled = false;  // a writeNext is posted, or waits for the end of the read burst

  // I/O-thread state.
  // Clients are made on their I/O thread.
  const std::thread::id ioThread = std::this_thread::get_id();
  State state = State::Open;
  bool inReadBurst = false;      // handling a received message: replies wait until reading would block
  bool flushAtReadWait = false;  // replies queued during the burst
  bool pingInFlight = false;
  Clock::time_point closeDeadline;
  net::steady_timer pingTimer;
  net::steady_timer writeTimer;
  bool writeTimerArmed = false;
  Clock::time_point writeDeadline;
  net::steady_timer readTimer;
  bool readTimerArmed = false;
  Clock::time_point readDeadline;
  net::steady_timer closeTimer;
  std::function<void()> onCloseDelivered;

  std::mutex jobsMu;
  std::unordered_map<std::string, std::shared_ptr<jobState>> jobs;

  ThreadLoadShare load;
  const ConnectionSlot slot;
};

// The handler of /ws: takes over the socket of an HTTP request that asks for an upgrade; `peer` is
// the address it was accepted from. `track`, when given, learns of every client created (the server
// aborts them when it is destroyed); `load` goes with the connection to its client.
void ServeWS(Hub& hub, ServerSocket socket, const tcp::endpoint& peer, http::request<http::string_body> req,
             std::function<void(const std::shared_ptr<Client>&)> track = {}, ThreadLoadShare load = {});

// Whether a browser origin may open the WebSocket (requests without an Origin header always may).
bool originAllowed(std::string_view origin);

// Whether an upgrade request presents the connection token: as "Authorization: Bearer <token>" or
// as an entry of Sec-WebSocket-Protocol; `protocol` is the entry that carried it (echoed back as the
// chosen subprotocol), empty when only the header did.
struct TokenCheck {
  bool presented = false;
  std::string protocol;
};
TokenCheck checkConnectionToken(const http::request<http::string_body>& req, std::string_view token);

// Equality of a presented secret with the expected one, in a time that depends on the lengths only.
bool sameSecret(std::string_view presented, std::string_view expected);

}  // namespace sidecar
