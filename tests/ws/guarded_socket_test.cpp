// The socket under a session's WebSocket stream: the outbox's frames go out ahead of the layer's
// own frame, nothing follows the layer's close frame (told by the layer's state), and a peer's
// forbidden close code is answered with 1002 while the layer's own record of it stays as it came.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "fakes/raw_http.hpp"
#include "sidecar/ws/guarded_socket.hpp"

namespace sidecar {
namespace {

using namespace std::chrono_literals;

// A server stream on a GuardedSocket and a client stream, connected over loopback, past the handshake.
class GuardedSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    peer.next_layer().connect(acceptor.local_endpoint());
    ServerSocket accepted(io.get_executor());
    acceptor.accept(accepted);
    server.emplace(GuardedSocket(std::move(accepted)));
    server->auto_fragment(false);
    beast::error_code acceptEc = net::error::would_block;
    beast::error_code handshakeEc = net::error::would_block;
    server->async_accept([&](beast::error_code ec) { acceptEc = ec; });
    peer.async_handshake("127.0.0.1", "/ws", [&](beast::error_code ec) { handshakeEc = ec; });
    io.run_for(5s);
    io.restart();
    ASSERT_FALSE(acceptEc) << acceptEc.message();
    ASSERT_FALSE(handshakeEc) << handshakeEc.message();
    // As the client of a session does: the socket asks the layer whether it is still open.
    socket().WatchLayer([this] { return server->is_open(); });
  }

  GuardedSocket& socket() { return server->next_layer(); }

  // The bytes the server sends from now on, read raw until it ends the connection; once its close
  // frame is in, this side ends its sending, which ends the server's close.
  std::string readUntilEnd() {
    std::string got;
    std::array<char, 4096> chunk{};
    bool ended = false;
    std::function<void()> next = [&] {
      peer.next_layer().async_read_some(net::buffer(chunk), [&](beast::error_code ec, std::size_t n) {
        got.append(chunk.data(), n);
        if (ec) return;
        const auto frames = testing::RawWsFrames(got);
        if (!ended && !frames.empty() && frames.back().first == 0x88) {
          ended = true;
          beast::error_code ignored;
          peer.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
        }
        next();
      });
    };
    next();
    io.run_for(5s);
    io.restart();
    return got;
  }

  net::io_context io;
  std::optional<WsStream> server;
  websocket::stream<tcp::socket> peer{io};
};

TEST_F(GuardedSocketTest, OutboxGoesAheadOfTheCloseFrameAndNothingFollowsIt) {
  socket().Outbox().AddText("before");
  EXPECT_FALSE(socket().WroteCloseFrame());
  server->async_close(websocket::close_code::normal, [this](beast::error_code) {
    beast::error_code ignored;
    beast::get_lowest_layer(*server).close(ignored);
  });
  // Added once the layer's close frame is on its way: it must never reach the peer.
  socket().Outbox().AddText("late");
  socket().Flush();

  const auto frames = testing::RawWsFrames(readUntilEnd());
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].first, 0x81);
  EXPECT_EQ(frames[0].payload, "before");
  EXPECT_EQ(frames[1].first, 0x88);
  EXPECT_EQ(frames[1].payload, std::string("\x03\xe8", 2)) << "the layer's close frame, code 1000";
  EXPECT_TRUE(socket().WroteCloseFrame());
}

TEST_F(GuardedSocketTest, ALayerFrameWhileOpenIsNoCloseFrame) {
  socket().Outbox().AddText("data");
  bool pinged = false;
  server->async_ping({}, [&](beast::error_code ec) { pinged = !ec; });
  io.run_for(1s);
  io.restart();
  EXPECT_TRUE(pinged);
  EXPECT_FALSE(socket().WroteCloseFrame());
  // Still open to the outbox: a frame added now goes out.
  socket().Outbox().AddText("after the ping");
  socket().Flush();
  server->async_close(websocket::close_code::normal, [this](beast::error_code) {
    beast::error_code ignored;
    beast::get_lowest_layer(*server).close(ignored);
  });
  const auto frames = testing::RawWsFrames(readUntilEnd());
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].payload, "data");
  EXPECT_EQ(frames[1].first, 0x89) << "the ping, behind the outbox's frame";
  EXPECT_EQ(frames[2].payload, "after the ping");
  EXPECT_EQ(frames[3].first, 0x88);
}

TEST_F(GuardedSocketTest, AForbiddenCloseCodeIsAnsweredWith1002) {
  socket().AnswerWithProtocolError();
  beast::flat_buffer buffer;
  beast::error_code readEc;
  beast::error_code peerEc = net::error::would_block;
  server->async_read(buffer, [&](beast::error_code ec, std::size_t) { readEc = ec; });
  peer.async_close(websocket::close_reason(std::uint16_t{5000}), [&](beast::error_code ec) { peerEc = ec; });
  io.run_for(5s);
  EXPECT_EQ(readEc, websocket::error::closed);
  EXPECT_FALSE(peerEc) << peerEc.message();
  EXPECT_EQ(peer.reason().code, 1002);
  EXPECT_EQ(server->reason().code, 5000) << "the layer's record of the peer's close is its own";
  EXPECT_TRUE(socket().WroteCloseFrame());
}

}  // namespace
}  // namespace sidecar
