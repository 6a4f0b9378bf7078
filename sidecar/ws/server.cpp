#include "sidecar/ws/server.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "sidecar/base/config.hpp"
#include "sidecar/base/logger.hpp"
#include "sidecar/base/os.hpp"
#include "sidecar/base/text.hpp"
#include "sidecar/base/version.hpp"
#include "sidecar/ws/ws_client.hpp"
#include "sidecar/ws/ws_upgrade.hpp"

namespace sidecar {

namespace {
constexpr std::size_t kRequestBodyLimit = 1024 * 1024;
// After an error reply, how long the rest of a refused request is read and thrown away, so that
// closing the socket over unread bytes does not reset the connection before the reply arrives.
constexpr std::chrono::seconds kErrorLinger{1};

// The reply to a request that could not be read, or none when the connection just ended (closed,
// reset, timed out, or cut off in the middle of a request).
std::optional<http::status> statusForReadError(const beast::error_code& ec) {
  if (ec == http::error::header_limit) return http::status::request_header_fields_too_large;
  if (ec == http::error::body_limit) return http::status::payload_too_large;
  if (ec.category() == http::make_error_code(http::error::bad_method).category() && ec != http::error::end_of_stream &&
      ec != http::error::partial_message) {
    return http::status::bad_request;
  }
  return std::nullopt;
}

// One I/O thread per core the process may run on (at most four): a connection stays on the
// thread it was given, so its handlers never need a lock against each other.
std::size_t ioThreadCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int cores = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return static_cast<std::size_t>(std::clamp(cores, 1, 4));
}
}  // namespace

class HttpSession;

struct HttpServer::Impl {
  explicit Impl(Hub& h) : hub(h) {}

  static std::deque<net::io_context> makeIos() {
    std::deque<net::io_context> made;
    for (std::size_t i = ioThreadCount(); i > 0; --i) made.emplace_back(1);
    return made;
  }

  static std::vector<std::shared_ptr<std::atomic<int>>> makeLoads(std::size_t n) {
    std::vector<std::shared_ptr<std::atomic<int>>> made;
    for (; n > 0; --n) made.push_back(std::make_shared<std::atomic<int>>(0));
    return made;
  }

  Hub& hub;
  std::deque<net::io_context> ios = makeIos();
  // The first I/O thread accepts. It keeps a new connection unless it serves two more than another
  // thread: connections opened one after another stay where they are accepted (a hand-over costs a
  // wake-up on the other core), while connections open together spread over the threads.
  net::basic_socket_acceptor<tcp, net::io_context::executor_type> acceptor{ios.front().get_executor()};
  net::steady_timer retryTimer{ios.front()};
  std::chrono::milliseconds retryDelay{0};
  tcp::endpoint acceptedFrom;  // filled by the accept in progress
  // Connections each I/O thread serves, by thread.
  std::vector<std::shared_ptr<std::atomic<int>>> loads = makeLoads(ios.size());
  std::function<void(Error)> onError;
  std::vector<std::thread> threads;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;

  // Shared by the I/O threads: the sessions and clients to close at the end, and the drain wait.
  std::mutex mu;
  std::unordered_set<std::shared_ptr<HttpSession>> sessions;
  std::vector<std::weak_ptr<Client>> wsClients;
  std::optional<std::promise<void>> drained;
  std::atomic<bool> shuttingDown{false};

  beast::error_code listen();
  void accept();
  // The I/O thread for a new connection: the accepting one, unless another serves two fewer.
  std::size_t placeConnection() const;
  void track(const std::shared_ptr<HttpSession>& s);
  void untrack(const std::shared_ptr<HttpSession>& s);
  void trackClient(const std::shared_ptr<Client>& c);
  void checkDrained();
  // Stops accepting and ends the sessions not in a request (all of them when `all`).
  void stopAccepting(bool all);
};

// One plain HTTP connection, until it ends or is handed to the WebSocket layer.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(HttpServer::Impl& s, ServerSocket sock, const tcp::endpoint& from, ThreadLoadShare share)
      : srv(s), socket(std::move(sock)), peer(from), timer(socket.get_executor()), load(std::move(share)) {}

  std::atomic<bool> active = false;  // a request is being read or answered (read by any thread)
  // The request is still arriving: at shutdown such a session is ended, not waited for, since a
  // peer that sends half a request could otherwise hold the exit for the whole read timeout.
  std::atomic<bool> reading = false;

  ServerSocket::executor_type executor() { return socket.get_executor(); }

  void start() {
    // Non-blocking for our own reads too: a request already here is read without a wait.
    beast::error_code ec;
    socket.non_blocking(true, ec);
    if (!ec) localPort = socket.local_endpoint(ec).port();
    if (ec) return end();
    // Only the user's own programs drive the sidecar: a connection another account opened is
    // refused before a byte of it is read.
    if (!fromOwnUser()) return refuse(http::status::forbidden);
    beginRead();
  }

  void close() {
    beast::error_code ignored;
    load.Release();
    timer.cancel();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

 private:
  // Arms the one timer of the session; a later arm or a finished step makes an earlier one moot.
  void arm(std::chrono::seconds d) {
    const unsigned gen = ++timerGen;
    timer.expires_after(d);
    timer.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
      if (!ec && gen == self->timerGen) self->end();
    });
  }
  void disarm() {
    ++timerGen;
    timer.cancel();
  }

  void end() {
    close();
    srv.untrack(shared_from_this());
  }

  // Between requests: wait up to the idle timeout for the next one to begin.
  void waitIdle() {
    active = false;
    srv.checkDrained();
    if (srv.shuttingDown) return end();
    if (buffer.size() > 0) return beginRead();
    arm(kHTTPIdleTimeout);
    socket.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      self->disarm();
      if (ec || self->srv.shuttingDown) return self->end();
      self->beginRead();
    });
  }

  void beginRead() {
    active = true;
    reading = true;
    parser.emplace();
    parser->body_limit(kRequestBodyLimit);
    // A client sends its request with the connection, so it is usually here whole: it is read at
    // once, and the timer (a system call when it is the earliest) is armed only for the rest.
    beast::error_code readEc;
    http::read(socket, buffer, *parser, readEc);
    if (readEc != net::error::would_block) return onRequest(readEc);
    arm(kHTTPReadTimeout);
    http::async_read(socket, buffer, *parser, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->disarm();
      self->onRequest(ec);
    });
  }

  bool fromOwnUser() {
    const std::string remote = StrCat(peer.address().to_string(), ":", peer.port());
    if (!peer.address().is_v4()) {
      log::Error("connection from another user refused", {{"remote", remote}, {"err", "not an IPv4 peer"}});
      return false;
    }
    // The peer's socket is the one whose own end is `peer` and whose other end is ours.
    const Ipv4End theirs{peer.address().to_v4().to_uint(), peer.port()};
    const Ipv4End ours{net::ip::address_v4::loopback().to_uint(), localPort};
    const auto owner = TcpSocketOwner(theirs, ours);
    if (owner && *owner == ::geteuid()) return true;
    if (owner) {
      log::Error("connection from another user refused", {{"remote", remote}, {"uid", *owner}});
    } else {
      log::Error("connection from another user refused", {{"remote", remote}, {"err", owner.error()}});
    }
    return false;
  }

  void onRequest(beast::error_code ec) {
    reading = false;
    if (ec) {
      if (auto status = statusForReadError(ec)) return refuse(*status);
      return end();
    }
    route();
  }

  // Answers a request that could not be read or may not be served, and ends the connection: the
  // reply, then the end of this side's stream, then whatever the peer still sends is read and
  // dropped until it closes or the linger time passes.
  void refuse(http::status status) {
    auto res = std::make_shared<http::response<http::string_body>>(status, 11);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->set("X-Content-Type-Options", "nosniff");
    res->keep_alive(false);
    const auto reasonText = http::obsolete_reason(status);
    res->body() =
        StrCat(static_cast<unsigned>(status), " ", std::string_view(reasonText.data(), reasonText.size()), "\n");
    res->prepare_payload();
    arm(kHTTPReadTimeout);
    http::async_write(socket, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
      self->disarm();
      if (ec) return self->end();
      beast::error_code ignored;
      self->socket.shutdown(tcp::socket::shutdown_send, ignored);
      self->arm(kErrorLinger);
      self->drain();
    });
  }

  void drain() {
    auto scratch = std::make_shared<std::array<char, 4096>>();
    socket.async_read_some(net::buffer(*scratch),
                           [self = shared_from_this(), scratch](beast::error_code ec, std::size_t) {
                             if (ec) {
                               self->disarm();
                               return self->end();
                             }
                             self->drain();
                           });
  }

  void route() {
    auto req = parser->release();  // NOLINT(bugprone-unchecked-optional-access): routed only after a read into it
    std::string_view target = req.target();
    std::string_view path = target.substr(0, target.find('?'));
    // A page whose name was rebound to 127.0.0.1 still sends its own name: it gets nothing here.
    if (auto host = req.find(http::field::host);
        req.count(http::field::host) > 1 || (host != req.end() && !HostAllowed(host->value(), localPort))) {
      log::Error("request for another host refused", {{"host", std::string_view(host->value())}});
      return refuse(http::status::forbidden);
    }
    if (path == "/ws") {
      auto self = shared_from_this();
      srv.untrack(self);
      ServeWS(
          srv.hub, std::move(socket), peer, std::move(req),
          [&srv = srv](const std::shared_ptr<Client>& c) { srv.trackClient(c); }, std::move(load));
      return;
    }
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(req.version());
    res->keep_alive(req.keep_alive() && !srv.shuttingDown);
    if (path == "/health") {
      res->result(http::status::ok);
      res->set(http::field::content_type, "application/json");
      res->body() = StrCat("{\"status\":\"ok\",\"version\":\"", kVersion, "\"}\n");
    } else {
      res->result(http::status::not_found);
      res->set(http::field::content_type, "text/plain; charset=utf-8");
      res->set("X-Content-Type-Options", "nosniff");
      res->body() = "404 page not found\n";
    }
    res->prepare_payload();
    // A HEAD request gets the headers of the reply, without its body.
    res->set(http::field::content_length, std::to_string(res->body().size()));
    if (req.method() == http::verb::head) res->body().clear();
    arm(kHTTPReadTimeout);
    auto serializer = std::make_shared<http::serializer<false, http::string_body>>(*res);
    if (req.method() == http::verb::head) serializer->split(true);
    http::async_write(socket, *serializer,
                      [self = shared_from_this(), res, serializer](beast::error_code ec, std::size_t) {
                        self->disarm();
                        if (ec || !res->keep_alive()) return self->end();
                        self->waitIdle();
                      });
  }

  HttpServer::Impl& srv;
  ServerSocket socket;
  const tcp::endpoint peer;
  unsigned short localPort = 0;
  net::steady_timer timer;
  unsigned timerGen = 0;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
  ThreadLoadShare load;
};

beast::error_code HttpServer::Impl::listen() {
  beast::error_code ec;
  tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  // Replies are whole frames written at once; Nagle's wait would only delay them. Linux gives the
  // option to every accepted socket.
  if (!ec) acceptor.set_option(tcp::no_delay(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  return ec;
}

std::size_t HttpServer::Impl::placeConnection() const {
  std::size_t best = 0;
  const int here = loads[0]->load(std::memory_order_relaxed);
  int bestLoad = here;
  for (std::size_t i = 1; i < loads.size(); ++i) {
    const int n = loads[i]->load(std::memory_order_relaxed);
    if (n < bestLoad) {
      best = i;
      bestLoad = n;
    }
  }
  // One connection more than another thread is no reason to move: the application keeps one
  // connection open all day, mostly idle, and a move costs every later short connection a second
  // thread's wake-up. Connections opened together still spread to within two of each other.
  return here - bestLoad >= 2 ? best : 0;
}

void HttpServer::Impl::accept() {
  acceptor.async_accept(acceptedFrom, [this](beast::error_code ec, ServerSocket sock) {
    if (ec) {
      if (shuttingDown || ec == net::error::operation_aborted) return;
      // Running out of descriptors or memory passes; wait a little and accept again.
      if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
          ec == net::error::connection_aborted) {
        retryDelay = retryDelay.count() == 0 ? std::chrono::milliseconds(5)
                                             : std::min(retryDelay * 2, std::chrono::milliseconds(1000));
        retryTimer.expires_after(retryDelay);
        retryTimer.async_wait([this](beast::error_code tec) {
          if (!tec) accept();
        });
        return;
      }
      if (onError)
        onError(Error(StrCat("accept tcp ", acceptor.is_open() ? "" : "(closed) ", ec.message()), ErrorKind::Network));
      return;
    }
    retryDelay = std::chrono::milliseconds(0);
#ifndef __linux__
    beast::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
#endif
    const std::size_t thread = placeConnection();
    if (thread != 0) {
      // The descriptor moves to the other thread's reactor; nothing waits on it yet.
      beast::error_code moveError;
      const int fd = sock.release(moveError);
      if (moveError) return accept();  // still the socket's, which closes it
      ServerSocket moved(ios[thread].get_executor());
      moved.assign(tcp::v4(), fd, moveError);
      if (moveError) {
        ::close(fd);
        return accept();
      }
      sock = std::move(moved);
    }
    auto s = std::make_shared<HttpSession>(*this, std::move(sock), acceptedFrom, ThreadLoadShare(loads[thread]));
    track(s);
    if (thread == 0) {
      s->start();
    } else {
      net::post(s->executor(), [s] { s->start(); });
    }
    accept();
  });
}

void HttpServer::Impl::track(const std::shared_ptr<HttpSession>& s) {
  std::lock_guard lock(mu);
  sessions.insert(s);
}

void HttpServer::Impl::untrack(const std::shared_ptr<HttpSession>& s) {
  {
    std::lock_guard lock(mu);
    sessions.erase(s);
  }
  checkDrained();
}

void HttpServer::Impl::trackClient(const std::shared_ptr<Client>& c) {
  std::lock_guard lock(mu);
  std::erase_if(wsClients, [](const std::weak_ptr<Client>& w) { return w.expired(); });
  wsClients.push_back(c);
}

void HttpServer::Impl::checkDrained() {
  std::lock_guard lock(mu);
  if (!drained) return;
  for (const auto& s : sessions) {
    if (s->active && !s->reading) return;
  }
  drained->set_value();
  drained.reset();
}

void HttpServer::Impl::stopAccepting(bool all) {
  shuttingDown = true;
  net::post(acceptor.get_executor(), [this] {
    beast::error_code ignored;
    acceptor.close(ignored);
    retryTimer.cancel();
  });
  // Whether a session is in a request is decided on its own thread, where it changes.
  std::lock_guard lock(mu);
  for (const auto& s : sessions) {
    net::post(s->executor(), [this, all, s] {
      if (all || !s->active || s->reading) {
        s->close();
        untrack(s);
      }
    });
  }
}

HttpServer::HttpServer(std::unique_ptr<Impl> i) : impl(std::move(i)) {}

HttpServer::~HttpServer() {  // NOLINT(bugprone-exception-escape): as declared
  if (!impl || impl->threads.empty()) return;
  // Close everything and let the I/O threads run out of work, so that no connection outlives the
  // I/O objects it belongs to.
  impl->stopAccepting(true);
  {
    std::lock_guard lock(impl->mu);
    for (const auto& w : impl->wsClients) {
      if (auto c = w.lock()) c->Abort();
    }
  }
  impl->work.clear();
  for (auto& t : impl->threads) t.join();
}

Result<std::unique_ptr<HttpServer>> HttpServer::Listen(Hub& hub) {
  auto impl = std::make_unique<Impl>(hub);
  if (beast::error_code ec = impl->listen())
    return Fail(StrCat("listen tcp 127.0.0.1:0: ", ec.message()), ErrorKind::Network);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

int HttpServer::Port() const {
  beast::error_code ec;
  return impl->acceptor.local_endpoint(ec).port();
}

std::vector<int> HttpServer::ConnectionsPerThread() const {
  std::vector<int> counts;
  for (const auto& n : impl->loads) counts.push_back(n->load(std::memory_order_relaxed));
  return counts;
}

std::string HttpServer::Addr() const { return StrCat("127.0.0.1:", Port()); }

void HttpServer::Serve(std::function<void(Error)> onError) {
  impl->onError = std::move(onError);
  for (auto& io : impl->ios) impl->work.emplace_back(io.get_executor());
  net::post(impl->acceptor.get_executor(), [this] { impl->accept(); });
  for (auto& io : impl->ios) {
    impl->threads.emplace_back([&io] {
      for (;;) {
        try {
          io.run();
          return;
        } catch (const std::exception& e) {
          // A handler must never take the server down; note it and keep serving.
          log::Error("io handler failed", {{"err", e.what()}});
        }
      }
    });
  }
}

Status HttpServer::Shutdown(Clock::duration deadline) {
  std::promise<void> done;
  auto finished = done.get_future();
  // Idle connections and those still reading a request end now; those answering one end after
  // their reply.
  impl->stopAccepting(false);
  {
    std::lock_guard lock(impl->mu);
    impl->drained.emplace(std::move(done));
  }
  impl->checkDrained();
  if (finished.wait_for(deadline) != std::future_status::ready) return std::unexpected(DeadlineExceededError());
  return {};
}

}  // namespace sidecar
