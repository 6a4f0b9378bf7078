// One accepted WebSocket connection: its bounded send queue, its read loop (which dispatches
// requests) and its write loop (the only writer of data and ping frames), and its job table.
//
// All socket work runs on the server's single I/O thread. Other threads reach a client only through
// sendMsg/sendRaw (bounded, never waiting) and initiateShutdown (posted to the I/O thread).
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "sidecar/provider.hpp"
#include "sidecar/ws_hub.hpp"
#include "sidecar/ws_msg.hpp"

namespace sidecar {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

inline constexpr std::size_t kSendQueueCapacity = 64;
inline constexpr std::size_t kMaxMessageSize = 33'554'432;
inline constexpr std::chrono::seconds kReadDeadline{60};
inline constexpr std::chrono::seconds kPingPeriod{30};
inline constexpr std::chrono::seconds kWriteDeadline{10};
inline constexpr std::chrono::seconds kCloseDeadline{10};

// One running job, as the client's job table sees it.
class jobState {
 public:
  explicit jobState(std::function<void()> cancelFn) : cancel(std::move(cancelFn)) {}

  void setRemoteCancel(RemoteCancelFn fn);
  // Starts the stored remote cancel, if any, as a task of its own; never waits for it.
  void invokeRemoteCancel();

  const std::function<void()> cancel;

 private:
  std::mutex mu;
  RemoteCancelFn remoteCancel;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(Hub& hub, websocket::stream<tcp::socket> ws, std::string remote);
  ~Client();

  // Starts the write loop, then the read loop. I/O thread only.
  void start();

  // Encode and queue without waiting; a full queue drops the message.
  void sendMsg(const Msg& m);
  void sendRaw(std::string bytes);
  // Queue without logging; false when the queue was full.
  bool trySend(std::string bytes);

  // Writes a close frame (deadline kCloseDeadline) and closes the connection; `done` runs on the
  // I/O thread once the closing handshake is over or the connection is gone. Any thread.
  void closeWith(websocket::close_code code, std::string reason, std::function<void()> done = {});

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
  void fail();

  websocket::stream<tcp::socket> ws;
  const std::string remoteAddr;
  beast::flat_buffer readBuf;

  // Send queue; producers on any thread, consumed by the write loop.
  std::mutex sendMu;
  std::deque<std::string> send;
  bool writerActive = false;  // a write (or a kick for one) is under way
  bool pingPending = false;

  // I/O-thread state.
  std::string current;  // the message being written
  bool dead = false;
  net::steady_timer pingTimer;
  net::steady_timer writeTimer;
  bool writeTimerArmed = false;
  bool writing = false;
  Clock::time_point writeDeadline;
  net::steady_timer readTimer;
  bool readTimerArmed = false;
  Clock::time_point readDeadline;
  net::steady_timer closeTimer;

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
