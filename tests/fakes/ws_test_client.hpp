// A blocking WebSocket client for tests (Beast underneath), with a bound on every wait so that a
// missing reply fails the test instead of hanging it.
//
//   WsTestClient c;
//   ASSERT_TRUE(c.Connect(port));                 // GET /ws on 127.0.0.1:port
//   c.Send(R"({"type":"ping"})");
//   auto reply = c.Receive();                     // std::optional<std::string>, nullopt on close/timeout
//   auto msg = c.ReceiveJson();                   // parsed boost::json::object
//   auto done = c.ReceiveUntil("result", "job-1");  // skips other messages (progress...), returns the
//                                                   // first whose type is one of result/error/cancelled
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

namespace sidecar::testing {

class WsTestClient {
 public:
  WsTestClient();
  ~WsTestClient();
  WsTestClient(const WsTestClient&) = delete;
  WsTestClient& operator=(const WsTestClient&) = delete;

  // Opens ws://127.0.0.1:<port><target>; extra request headers as name/value pairs (e.g. Origin).
  bool Connect(int port, std::string target = "/ws", std::vector<std::pair<std::string, std::string>> headers = {});

  bool Send(std::string_view text, bool binary = false);
  // Next data message; nullopt when the connection closed or `timeout` passed.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::optional<boost::json::object> ReceiveJson(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads messages until one for job `id` whose type is "result", "error" or "cancelled"; the
  // messages read on the way (progress...) are appended to `seen` when given.
  std::optional<boost::json::object> ReceiveClosing(std::string_view id,
                                                    std::vector<boost::json::object>* seen = nullptr,
                                                    std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Close code and reason of the close frame the server sent (after Receive returned nullopt, or
  // after Close).
  int CloseCode() const;
  std::string CloseReason() const;
  // Sends a close frame with `code` and waits for the server's.
  void Close(int code = 1000);
  // Drops the TCP connection without a close frame.
  void Drop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace sidecar::testing
