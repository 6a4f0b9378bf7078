// The server's end of a WebSocket connection after the close handshake, the teardown the stream
// runs on its socket.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>

namespace sidecar {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = boost::asio::ip::tcp;

// An accepted connection of the server. Its executor is the io_context's own type, not the
// type-erased one: every composed operation of the WebSocket layer copies its executor several
// times per message, and the socket passes from the HTTP side to the WebSocket side as it is.
using ServerSocket = net::basic_stream_socket<tcp, net::io_context::executor_type>;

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

}  // namespace sidecar
