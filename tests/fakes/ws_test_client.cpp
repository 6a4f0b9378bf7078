/*
 * Turns Beast's asynchronous WebSocket calls into blocking ones with a time limit. Connect, Send,
 * Receive and Close each hand one operation to Impl::run, which drives the private io_context on
 * the calling thread until the operation completes or its time is up. ReceiveJson and
 * ReceiveClosing are built on Receive. A failed or timed-out step clears `connected`, after which
 * Send, Receive and Close return at once, and the server's close frame is kept in `closeReason`
 * for CloseCode and CloseReason.
 */
#include "fakes/ws_test_client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

namespace sidecar::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

namespace {

// Every message sent and received is appended to the file named by SIDECAR_PROTOCOL_LOG, one JSON
// line each, so that a later test can hold them against the protocol schema. Messages over 1 MiB
// (the size-limit tests) are left out: they say nothing about the schema.
void record(const std::string& conn, std::string_view dir, std::string_view text) {
  static const char* path = std::getenv("SIDECAR_PROTOCOL_LOG");
  if (path == nullptr || *path == '\0' || text.size() > (1u << 20)) return;
  // Serializing the text as a JSON string escapes its quotes and newlines, so a message with line
  // breaks still takes one line of the log.
  std::string line = R"({"conn":")" + conn + R"(","dir":")" + std::string(dir) + R"(","text":)" +
                     boost::json::serialize(boost::json::string(text)) + "}\n";
  // One append per line: test programs running side by side never interleave within a line.
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

std::string nextConnectionName() {
  // The pid tells apart test programs that share one log, the counter the connections within one
  // program: 4711-1, 4711-2.
  static std::atomic<int> counter{0};
  return std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

}  // namespace

struct WsTestClient::Impl {
  std::string name = nextConnectionName();
  net::io_context io;
  websocket::stream<tcp::socket> ws{io};
  beast::flat_buffer buffer;
  bool connected = false;
  websocket::close_reason closeReason;

  // Runs one asynchronous step to completion or until `timeout`; a step that times out leaves the
  // connection closed.
  template <class Start>
  bool run(std::chrono::milliseconds timeout, Start start) {
    bool done = false;
    beast::error_code result;
    start([&](beast::error_code ec) {
      done = true;
      result = ec;
    });
    // An io_context that ran out of work stays stopped, and run_for would return at once without
    // this restart.
    io.restart();
    io.run_for(timeout);
    if (!done) {
      beast::error_code ignored;
      // Closing the socket makes the pending operation complete with an error. The second run
      // delivers that to the handler while `done` and `result`, which it holds by reference, still
      // exist.
      beast::get_lowest_layer(ws).close(ignored);
      io.restart();
      io.run_for(std::chrono::seconds(1));
      connected = false;
      return false;
    }
    if (result) {
      // The server's close frame counts even when the end of the connection that follows it fails
      // (a server that exits before this side's answer arrives resets the connection).
      if (result == websocket::error::closed || ws.reason().code != websocket::close_code::none) {
        closeReason = ws.reason();
      }
      connected = false;
      return false;
    }
    return true;
  }
};

WsTestClient::WsTestClient() : impl(std::make_unique<Impl>()) {}
WsTestClient::~WsTestClient() {
  beast::error_code ignored;
  beast::get_lowest_layer(impl->ws).close(ignored);
}

bool WsTestClient::Connect(int port, std::string target, std::vector<std::pair<std::string, std::string>> headers) {
  auto& sock = beast::get_lowest_layer(impl->ws);
  beast::error_code ec;
  sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  if (ec) return false;
  sock.set_option(tcp::no_delay(true), ec);
  // 64 MiB, above Beast's default of 16 MiB, so that large replies are not refused on this side.
  impl->ws.read_message_max(64ull << 20);
  // The decorator is applied to the upgrade request, so it has to be set before the handshake
  // starts.
  impl->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  bool ok = impl->run(std::chrono::seconds(10), [&](auto done) {
    impl->ws.async_handshake("127.0.0.1:" + std::to_string(port), target, [done](beast::error_code e) { done(e); });
  });
  impl->connected = ok;
  return ok;
}

bool WsTestClient::Send(std::string_view text, bool binary) {
  if (!impl->connected) return false;
  // Logged before the write, so a message whose sending fails is in the log too.
  record(impl->name, "sent", text);
  impl->ws.binary(binary);
  return impl->run(std::chrono::seconds(30), [&](auto done) {
    impl->ws.async_write(net::buffer(text.data(), text.size()), [done](beast::error_code e, std::size_t) { done(e); });
  });
}

std::optional<std::string> WsTestClient::Receive(std::chrono::milliseconds timeout) {
  if (!impl->connected) return std::nullopt;
  // async_read appends to the buffer; without the clear the previous message would stand in front
  // of this one.
  impl->buffer.clear();
  bool ok = impl->run(timeout, [&](auto done) {
    impl->ws.async_read(impl->buffer, [done](beast::error_code e, std::size_t) { done(e); });
  });
  if (!ok) return std::nullopt;
  std::string text = beast::buffers_to_string(impl->buffer.cdata());
  record(impl->name, "received", text);
  return text;
}

std::optional<boost::json::object> WsTestClient::ReceiveJson(std::chrono::milliseconds timeout) {
  auto text = Receive(timeout);
  if (!text) return std::nullopt;
  boost::system::error_code ec;
  auto v = boost::json::parse(*text, ec);
  // Text that is no JSON object gives nullopt, just as a timeout does, and the message is used up.
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.get_object());
}

std::optional<boost::json::object> WsTestClient::ReceiveClosing(std::string_view id,
                                                                std::vector<boost::json::object>* seen,
                                                                std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // Each read gets only the time left, so a steady stream of progress messages cannot stretch
    // the wait beyond `timeout`.
    auto m = ReceiveJson(left);
    if (!m) return std::nullopt;
    auto type = m->if_contains("type");
    auto mid = m->if_contains("id");
    bool closing =
        type && type->is_string() &&
        (type->get_string() == "result" || type->get_string() == "error" || type->get_string() == "cancelled");
    // A closing message of another job does not end the wait; it goes to `seen` like a progress
    // message.
    if (closing && mid && mid->is_string() && mid->get_string() == id) return m;
    if (seen) seen->push_back(std::move(*m));
  }
}

int WsTestClient::CloseCode() const { return static_cast<int>(impl->closeReason.code); }
std::string WsTestClient::CloseReason() const {
  return std::string(impl->closeReason.reason.data(), impl->closeReason.reason.size());
}

void WsTestClient::Close(int code) {
  if (!impl->connected) return;
  // A close that succeeds sets no reason inside run, so the server's code is copied here for
  // CloseCode.
  if (impl->run(std::chrono::seconds(5), [&](auto done) {
        impl->ws.async_close(websocket::close_reason(static_cast<std::uint16_t>(code)),
                             [done](beast::error_code e) { done(e); });
      })) {
    impl->closeReason = impl->ws.reason();
  }
  impl->connected = false;
}

void WsTestClient::Drop() {
  beast::error_code ignored;
  auto& sock = beast::get_lowest_layer(impl->ws);
  sock.shutdown(tcp::socket::shutdown_both, ignored);
  sock.close(ignored);
  impl->connected = false;
}

}  // namespace sidecar::testing
