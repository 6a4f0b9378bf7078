// One accepted WebSocket connection: its bounded send queue, its read loop (which dispatches
// requests) and its write loop (the only writer of data and ping frames), and its job table.
//
// All socket work runs on the server's single I/O thread. Other threads reach a client only through
// sendMsg/sendRaw (bounded, never waiting) and initiateShutdown (posted to the I/O thread).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "sidecar/providers/provider.hpp"
#include "sidecar/ws/ws_hub.hpp"
#include "sidecar/ws/ws_msg.hpp"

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

// The TCP socket under a WebSocket connection. It passes every byte through unchanged, except that
// it can turn the WebSocket layer's echo of a peer's close code into 1002 (protocol error): the
// layer echoes codes of 5000 and above, which RFC 6455 forbids on the wire.
class GuardedSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;

  explicit GuardedSocket(tcp::socket s) : sock(std::move(s)) {}

  executor_type get_executor() noexcept { return sock.get_executor(); }
  tcp::socket& next_layer() noexcept { return sock; }
  const tcp::socket& next_layer() const noexcept { return sock; }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return sock.async_read_some(buffers, std::forward<Handler>(handler));
  }
  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    auto first = net::buffer_sequence_begin(buffers);
    if (first == net::buffer_sequence_end(buffers) || !isCloseFrame(*first)) {
      return sock.async_write_some(buffers, std::forward<Handler>(handler));
    }
    if (rejectedCode) rewriteEcho(*first);
    // A close frame is small enough to go out in one piece unless the socket is full; a frame
    // written in pieces is simply never reported as written.
    const std::size_t size = net::buffer_size(buffers);
    auto ex = net::get_associated_executor(handler, sock.get_executor());
    return sock.async_write_some(
        buffers, net::bind_executor(ex, [this, size, h = std::forward<Handler>(handler)](
                                            beast::error_code ec, std::size_t n) mutable {
          if (!ec && n == size) closeFrameWritten = true;
          std::move(h)(ec, n);
        }));
  }

  // The next close frame that echoes `code` goes out with 1002 instead.
  void answerWithProtocolError(std::uint16_t code) { rejectedCode = code; }
  // Whether a close frame has been handed whole to the socket.
  bool wroteCloseFrame() const { return closeFrameWritten; }

 private:
  static bool isCloseFrame(net::const_buffer b) {
    return b.size() != 0 && *static_cast<const unsigned char*>(b.data()) == 0x88;
  }
  void rewriteEcho(net::const_buffer frame);

  tcp::socket sock;
  std::optional<std::uint16_t> rejectedCode;
  bool closeFrameWritten = false;
};

// The WebSocket layer ends a connection through these (found by argument-dependent lookup).
void teardown(beast::role_type role, GuardedSocket& s, beast::error_code& ec);
template <class Handler>
void async_teardown(beast::role_type role, GuardedSocket& s, Handler&& handler) {
  websocket::async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

using WsStream = websocket::stream<GuardedSocket>;

// One running job, as the client's job table sees it.
class jobState {
 public:
  // `remoteCancels`, when given, counts the remote cancels this job starts while they run.
  explicit jobState(std::function<void()> cancelFn, std::shared_ptr<WaitGroup> remoteCancels = {})
      : cancel(std::move(cancelFn)), running(std::move(remoteCancels)) {}

  void setRemoteCancel(RemoteCancelFn fn);
  // Starts the stored remote cancel, if any, as a task of its own; never waits for it.
  void invokeRemoteCancel();

  const std::function<void()> cancel;

 private:
  std::mutex mu;
  RemoteCancelFn remoteCancel;
  const std::shared_ptr<WaitGroup> running;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(Hub& hub, WsStream ws, std::string remote);
  ~Client();

  // Starts the write loop, then the read loop. I/O thread only.
  void start();

  // Encode and queue without waiting; a full queue drops the message.
  void sendMsg(const Msg& m);
  void sendRaw(std::string bytes);
  // Queue without logging; false when the queue was full.
  bool trySend(std::string bytes);

  // Writes a close frame (deadline kCloseDeadline) and ends the connection once the peer has
  // answered it, or kCloseAnswerWait after the frame reached the peer. No data frame follows the
  // close frame. `done` runs on the I/O thread once the connection has ended; `delivered` once the
  // frame has reached the peer, the peer has stopped reading or the connection ended. Any thread.
  void closeWith(websocket::close_code code, std::string reason, std::function<void()> done = {},
                 std::function<void()> delivered = {});

  const std::string& remote() const { return remoteAddr; }

  // Closes the connection at once, without a close frame. I/O thread only.
  void Abort() { fail(); }

  // Request handling, run in the read loop.
  void dispatch(std::string_view received, Msg m);
  void handleGenerate(Msg m);
  void handleCancel(const Msg& m);

  std::shared_ptr<jobState> registerJob(const std::string& id, std::function<void()> cancel);
  void unregisterJob(const std::string& id);
  void cancelAllJobs();

  Hub& hub;

 private:
  void runJob(std::shared_ptr<Client> self, Msg m, Context ctx, std::shared_ptr<jobState> js);

  void readNext();
  void onRead();
  void finishRead(beast::error_code ec);

  void writeNext();
  void onWritten(beast::error_code ec, bool wasPing);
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

  // Send queue; producers on any thread, consumed by the write loop.
  std::mutex sendMu;
  std::deque<std::string> send;
  std::size_t sendBytes = 0;  // bytes waiting in `send`
  bool writerActive = false;  // a write (or a kick for one) is under way
  bool pingPending = false;

  // I/O-thread state.
  std::string current;  // the message being written
  bool dead = false;
  bool closing = false;  // a close frame is on its way; no data frame may follow it
  Clock::time_point closeDeadline;
  net::steady_timer pingTimer;
  net::steady_timer writeTimer;
  bool writeTimerArmed = false;
  bool writing = false;
  Clock::time_point writeDeadline;
  net::steady_timer readTimer;
  bool readTimerArmed = false;
  Clock::time_point readDeadline;
  net::steady_timer closeTimer;
  std::function<void()> onCloseDelivered;

  std::mutex jobsMu;
  std::unordered_map<std::string, std::shared_ptr<jobState>> jobs;
};

// The handler of /ws: takes over the socket of an HTTP request that asks for an upgrade. `track`,
// when given, learns of every client created (the server aborts them when it is destroyed).
void ServeWS(Hub& hub, tcp::socket socket, http::request<http::string_body> req,
             std::function<void(const std::shared_ptr<Client>&)> track = {});

// Whether a browser origin may open the WebSocket (requests without an Origin header always may).
bool originAllowed(std::string_view origin);

}  // namespace sidecar
