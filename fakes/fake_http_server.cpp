/*
 * Serves HTTP/1.1 over plain sockets: an accept thread starts one thread per connection, which
 * parses requests with Beast, gets each reply from answer, and writes it out by hand so that it
 * can be delayed, cut short or given a false length. The mutex guards the routes, script
 * positions, recorded requests, counters and the lists of sockets and threads; handlers and socket
 * waits run outside it. Stop makes an eventfd readable for good, which ends the threads' waits,
 * shuts down live sockets to free blocked writers, then joins the accept thread before the
 * connection threads.
 */
#include "fakes/fake_http_server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "fakes/loopback.hpp"
#include "sidecar/base/text.hpp"

namespace sidecar::testing {

namespace http = boost::beast::http;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// Bounds the request's headers only; serveConnection lifts the limit on bodies.
constexpr std::uint32_t kMaxHeaderBytes = 1024 * 1024;

// The result is a view into `headers` and must not outlive them. An absent header and an empty one
// look the same here; hasHeader tells them apart.
std::string_view findHeader(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (sidecar::EqualFoldASCII(k, name)) return v;
  }
  return {};
}

bool hasHeader(const HttpHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return sidecar::EqualFoldASCII(h.first, name); });
}

// Raises the eventfd's counter. The code here never reads it back, so the descriptor stays
// readable and wakes present and later polls alike.
void signalFd(int fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

enum class WaitEnd { Elapsed, Opened, PeerGone, Stopped };

// Waits for the first of: the deadline, the gate opening, the peer closing, the server stopping.
WaitEnd waitFor(int connFd, int stopFd, int gateFd, std::optional<SteadyClock::time_point> until) {
  for (;;) {
    // The connection is watched for POLLRDHUP, not POLLIN, so a further request already sent by
    // the client does not end the wait. A client that closes only its sending side counts as gone.
    pollfd fds[3] = {{stopFd, POLLIN, 0}, {connFd, POLLRDHUP, 0}, {gateFd, POLLIN, 0}};
    const nfds_t count = gateFd >= 0 ? 3 : 2;
    int waitMs = -1;
    if (until) {
      // Rounded up: with 0.4 ms left poll waits 1 ms, where rounding down to 0 would report
      // Elapsed too early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - SteadyClock::now());
      if (left.count() <= 0) return WaitEnd::Elapsed;
      waitMs = static_cast<int>(left.count());
    }
    const int ready = ::poll(fds, count, waitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return WaitEnd::Stopped;
    // When several are ready at once, stopping comes before a lost peer, and that before an open
    // gate. A poll that timed out passes all three tests and meets the deadline check on the next
    // round.
    if (fds[0].revents != 0) return WaitEnd::Stopped;
    if ((fds[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return WaitEnd::PeerGone;
    if (count == 3 && (fds[2].revents & POLLIN) != 0) return WaitEnd::Opened;
  }
}

// Waits until `fd` has data (or its peer closed); false when the server stops first.
bool waitReadable(int fd, int stopFd) {
  for (;;) {
    pollfd fds[2] = {{stopFd, POLLIN, 0}, {fd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || fds[0].revents != 0) return false;
    // Errors and hang-ups count as readable too; the accept4 or recv that follows reports them.
    if (fds[1].revents != 0) return true;
  }
}

std::string reasonText(int status) { return std::string(http::obsolete_reason(static_cast<http::status>(status))); }

}  // namespace

std::string_view FakeRequest::Header(std::string_view name) const { return findHeader(headers, name); }

FakeGate::FakeGate() : fd(::eventfd(0, EFD_CLOEXEC)) {
  if (fd < 0) std::abort();
}
FakeGate::~FakeGate() { ::close(fd); }
void FakeGate::Open() { signalFd(fd); }
bool FakeGate::IsOpen() const {
  pollfd p{fd, POLLIN, 0};
  // A timeout of 0 only looks at the state and does not wait.
  return ::poll(&p, 1, 0) == 1;
}

FakeResponse FakeResponse::Json(int status, std::string json) {
  FakeResponse r;
  r.status = status;
  r.body = std::move(json);
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

FakeResponse FakeResponse::Redirect(int status, std::string location) {
  FakeResponse r;
  r.status = status;
  r.headers = {{"Location", std::move(location)}};
  return r;
}

// The i / 251 term shifts each run of 251 bytes by one, so data misplaced by 251 bytes still
// shows: byte 0 is 0, byte 1 is 7, byte 251 is (1757 + 1) % 251 = 1. The pattern repeats after
// 63001 bytes.
char PatternByte(std::uint64_t i) { return static_cast<char>((i * 7 + i / 251) % 251); }

// Bytes depend on the absolute offset alone, so a body sent in pieces of any size equals one made
// in a single call.
std::string PatternBytes(std::uint64_t offset, std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t k = 0; k < n; ++k) out[k] = PatternByte(offset + k);
  return out;
}

// Read and changed under the server's mutex. `next` is the index of the reply to hand out and
// stops at replies.size(); requests beyond that raise `extra`.
struct FakeHttpServer::ScriptState {
  std::vector<FakeResponse> replies;
  std::size_t next = 0;
  std::size_t extra = 0;  // requests that found the script used up
};

// Carries either a handler or a script, and answer looks for the script first. Entries are shared
// so that answer can keep one and call its handler after releasing the mutex.
struct FakeHttpServer::RouteEntry {
  std::string method;
  std::string path;
  bool prefix = false;
  FakeHandler handler;
  std::shared_ptr<ScriptState> script;

  bool Matches(const FakeRequest& req) const {
    if (!method.empty() && method != "*" && !sidecar::EqualFoldASCII(method, req.method)) return false;
    // The query is not part of the comparison, and case matters here, unlike in the method.
    return prefix ? req.path.starts_with(path) : req.path == path;
  }
};

FakeHttpServer::FakeHttpServer() {
  listenFd = ListenOnLoopback(SOMAXCONN, port);
  stopFd = ::eventfd(0, EFD_CLOEXEC);
  if (listenFd < 0 || stopFd < 0) {
    std::perror("fake http server: listen");
    std::abort();
  }
  // Started last, because the loop uses both descriptors at once.
  acceptThread = std::thread([this] { acceptLoop(); });
}

FakeHttpServer::~FakeHttpServer() {
  // The threads poll both descriptors, so these are closed only after Stop has joined them; a
  // number closed earlier could be reused under a running poll.
  Stop();
  ::close(listenFd);
  ::close(stopFd);
}

std::string FakeHttpServer::BaseURL() const { return StrCat("http://127.0.0.1:", port); }

void FakeHttpServer::Route(std::string method, std::string path, FakeHandler handler) {
  auto entry = std::make_shared<RouteEntry>();
  entry->method = std::move(method);
  entry->path = std::move(path);
  entry->handler = std::move(handler);
  std::lock_guard lock(mu);
  // Appending is enough to override an older route, since answer searches from the back.
  routes.push_back(std::move(entry));
}

void FakeHttpServer::RoutePrefix(std::string method, std::string prefix, FakeHandler handler) {
  auto entry = std::make_shared<RouteEntry>();
  entry->method = std::move(method);
  entry->path = std::move(prefix);
  entry->prefix = true;
  entry->handler = std::move(handler);
  std::lock_guard lock(mu);
  routes.push_back(std::move(entry));
}

void FakeHttpServer::Script(std::string method, std::string path, std::vector<FakeResponse> replies) {
  auto entry = std::make_shared<RouteEntry>();
  entry->method = std::move(method);
  entry->path = std::move(path);
  entry->script = std::make_shared<ScriptState>();
  entry->script->replies = std::move(replies);
  std::lock_guard lock(mu);
  routes.push_back(std::move(entry));
}

void FakeHttpServer::ServeFile(std::string path, std::string content, std::string contentType) {
  // All replies share this one string, and the handler's copy of the pointer keeps it alive as
  // long as the route exists.
  auto shared = std::make_shared<const std::string>(std::move(content));
  Route("GET", std::move(path), [shared, contentType = std::move(contentType)](const FakeRequest&) {
    FakeResponse r;
    r.sharedBody = shared;
    r.headers = {{"Content-Type", contentType}};
    return r;
  });
}

std::vector<FakeRequest> FakeHttpServer::Requests() const {
  std::lock_guard lock(mu);
  return requests;
}

std::size_t FakeHttpServer::RequestCount() const {
  std::lock_guard lock(mu);
  return requests.size();
}

std::optional<FakeRequest> FakeHttpServer::WaitForRequest(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu);
  // Without this test, 0 would satisfy the wait at once and then index before the first element.
  if (n == 0) return std::nullopt;
  if (!requestArrived.wait_for(lock, timeout, [&] { return requests.size() >= n; })) return std::nullopt;
  return requests[n - 1];
}

std::size_t FakeHttpServer::ConnectionCount() const {
  std::lock_guard lock(mu);
  return connections;
}

std::size_t FakeHttpServer::UnroutedCount() const {
  std::lock_guard lock(mu);
  return unrouted;
}

// A reply counts as used once answer has picked it. Routes without a script do not matter here.
bool FakeHttpServer::ScriptsUsedUp() const {
  std::lock_guard lock(mu);
  return std::all_of(routes.begin(), routes.end(), [](const auto& r) {
    return !r->script || (r->script->next == r->script->replies.size() && r->script->extra == 0);
  });
}

// Later calls find the flag set and no threads left to join. It must not be called from a handler,
// because it joins the thread that handler runs on.
void FakeHttpServer::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu);
    if (!stopping) {
      // Set under the same lock with which acceptLoop registers a socket: a connection is either
      // in liveFds by now and shut down below, or sees the flag there and is closed.
      stopping = true;
      signalFd(stopFd);
      // Wakes writers blocked on a client that stopped reading.
      for (int fd : liveFds) ::shutdown(fd, SHUT_RDWR);
    }
  }
  if (acceptThread.joinable()) acceptThread.join();
  {
    // No connection thread starts after the accept loop ended.
    std::lock_guard lock(mu);
    // Taken out under the lock but joined without it, since each connection thread needs the mutex
    // to remove its socket before it ends.
    threads.swap(connThreads);
  }
  for (auto& t : threads) t.join();
}

void FakeHttpServer::acceptLoop() {
  for (;;) {
    if (!waitReadable(listenFd, stopFd)) return;
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interruption or a client that gave up before being accepted is no reason to stop
      // listening; other errors end the loop.
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      return;
    }
    std::lock_guard lock(mu);
    if (stopping) {
      ::close(fd);
      return;
    }
    // Headers and body go out in separate writes; without this, Nagle's algorithm and the client's
    // delayed acknowledgement add 40 ms to many replies.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::size_t id = ++connections;
    liveFds.push_back(fd);
    connThreads.emplace_back([this, fd, id] { serveConnection(fd, id); });
  }
}

// Records the request and picks its route in one step, so a test that sees the request and then
// changes the routes cannot change the answer to it.
FakeResponse FakeHttpServer::answer(const FakeRequest& req) {
  std::shared_ptr<RouteEntry> route;
  std::optional<FakeResponse> scripted;
  {
    std::lock_guard lock(mu);
    requests.push_back(req);
    requestArrived.notify_all();
    for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
      if ((*it)->Matches(req)) {
        route = *it;
        break;
      }
    }
    if (!route) {
      ++unrouted;
      return FakeResponse{404, StrCat("fake: no route for ", req.method, " ", req.path)};
    }
    if (route->script) {
      auto& script = *route->script;
      if (script.next < script.replies.size()) {
        // The position advances under the lock, so two connections asking at once get different
        // replies.
        scripted = script.replies[script.next++];
      } else {
        ++script.extra;
        return FakeResponse{500, StrCat("fake: script for ", req.method, " ", req.path, " used up")};
      }
    }
  }
  if (scripted) return std::move(*scripted);
  try {
    // Runs without the mutex, so a handler may itself call methods such as Requests or Route, and
    // a slow one does not hold up other connections.
    return route->handler(req);
  } catch (const std::exception& e) {
    // A std::exception leaving the connection's thread would end the whole test program; as a 500
    // it reaches the client with its text.
    return FakeResponse{500, StrCat("fake: handler threw: ", e.what())};
  }
}

void FakeHttpServer::serveConnection(int fd, std::size_t id) {
  bool reset = false;
  std::string pending;  // bytes received but not yet parsed (the start of the next request)
  for (bool keepAlive = true; keepAlive;) {
    // Read one request.
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(boost::none);
    bool closed = false;
    while (!parser.is_done()) {
      if (!pending.empty()) {
        boost::beast::error_code ec;
        const std::size_t used = parser.put(boost::asio::const_buffer(pending.data(), pending.size()), ec);
        pending.erase(0, used);
        // need_more only asks for further bytes; what the parser did not take stays in `pending`
        // and the next recv adds to it. On other errors the connection closes without an answer.
        if (ec && ec != http::error::need_more) {
          closed = true;
          break;
        }
        if (parser.is_done()) break;
        // The parser may stop with bytes left over, for instance between header and body. They are
        // fed in before waiting on the socket, where nothing more may come.
        if (used > 0 && !pending.empty()) continue;
      }
      if (!waitReadable(fd, stopFd)) {
        closed = true;
        break;
      }
      char buf[kReadChunk];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      // 0 is the client closing, the usual end of a kept-alive connection.
      if (n <= 0) {
        closed = true;
        break;
      }
      pending.append(buf, static_cast<std::size_t>(n));
    }
    if (closed) break;

    const auto& msg = parser.get();
    FakeRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    const auto queryStart = req.target.find('?');
    // "/a?b=1" gives the path "/a" and the query "b=1". Without a '?', queryStart is npos and
    // substr takes the whole target.
    req.path = req.target.substr(0, queryStart);
    if (queryStart != std::string::npos) req.query = req.target.substr(queryStart + 1);
    for (const auto& field : msg)
      req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    req.body = msg.body();
    req.connection = id;
    keepAlive = msg.keep_alive();
    FakeResponse resp = answer(req);

    if (resp.delay.count() > 0 && waitFor(fd, stopFd, -1, SteadyClock::now() + resp.delay) != WaitEnd::Elapsed) break;
    if (resp.drop) break;
    if (resp.hold) {
      // With neither deadline nor gate, this returns when the client goes or the server stops, and
      // both lead to closing.
      waitFor(fd, stopFd, -1, std::nullopt);
      break;
    }
    // Here the gate holds back the whole reply; with gateAfterBytes set, the body loop waits on it
    // instead.
    if (resp.gate && !resp.gateAfterBytes && waitFor(fd, stopFd, resp.gate->Fd(), std::nullopt) != WaitEnd::Opened)
      break;

    // Status line and headers.
    const bool noBody = sidecar::EqualFoldASCII(req.method, "HEAD") || resp.status == 204 || resp.status == 304 ||
                        (resp.status >= 100 && resp.status < 200);
    const std::uint64_t total = resp.generatedSize > 0 ? resp.generatedSize
                                : resp.sharedBody      ? resp.sharedBody->size()
                                                       : resp.body.size();
    // After a false length the client could not tell where the next reply starts, so such a
    // connection is not used again.
    const bool closeAfter = resp.closeAfter || resp.contentLength.has_value() || !keepAlive;
    std::string head = StrCat("HTTP/1.1 ", resp.status, " ", reasonText(resp.status), "\r\n");
    for (const auto& [k, v] : resp.headers) head += StrCat(k, ": ", v, "\r\n");
    // HEAD and 304 replies still announce the length although no body follows.
    if (!hasHeader(resp.headers, "Content-Length") && !hasHeader(resp.headers, "Transfer-Encoding") &&
        !(resp.status >= 100 && resp.status < 200) && resp.status != 204)
      head += StrCat("Content-Length: ", resp.contentLength.value_or(total), "\r\n");
    if (closeAfter) head += "Connection: close\r\n";
    head += "\r\n";
    if (!SendAll(fd, head)) break;

    // Body, in chunks, with the scripted interruptions.
    bool ok = true;
    // A size of 0 would never move `off` forward.
    const std::size_t chunkSize = std::max<std::size_t>(resp.chunkSize, 1);
    // `off <= total` gives one more round after the last byte, so that a gate or reset placed
    // exactly at the end, or on an empty body, still takes effect.
    for (std::uint64_t off = 0; ok && !noBody && off <= total;) {
      if (resp.gate && resp.gateAfterBytes && off == *resp.gateAfterBytes &&
          waitFor(fd, stopFd, resp.gate->Fd(), std::nullopt) != WaitEnd::Opened) {
        ok = false;
        break;
      }
      if (resp.resetAfterBytes && off == *resp.resetAfterBytes) {
        reset = true;
        ok = false;
        break;
      }
      if (off == total) break;
      std::uint64_t n = std::min<std::uint64_t>(chunkSize, total - off);
      // Shortens the write to end exactly at the next interruption point. With resetAfterBytes
      // 1000 and a 65536-byte chunk, the first write is 1000 bytes, and the next round finds `off`
      // equal to 1000 and resets. Points already passed are ignored.
      for (auto stopAt : {resp.gateAfterBytes, resp.resetAfterBytes}) {
        if (stopAt && *stopAt > off) n = std::min(n, *stopAt - off);
      }
      // The pause lies between writes, so there is none before the first.
      if (off > 0 && resp.chunkDelay.count() > 0 &&
          waitFor(fd, stopFd, -1, SteadyClock::now() + resp.chunkDelay) != WaitEnd::Elapsed) {
        ok = false;
        break;
      }
      const auto len = static_cast<std::size_t>(n);
      if (resp.generatedSize > 0) {
        ok = SendAll(fd, PatternBytes(off, len));
      } else {
        const std::string& src = resp.sharedBody ? *resp.sharedBody : resp.body;
        ok = SendAll(fd, std::string_view(src).substr(static_cast<std::size_t>(off), len));
      }
      off += n;
    }
    // A reply broken off midway leaves the stream unusable for another one.
    if (!ok || closeAfter) break;
  }

  {
    std::lock_guard lock(mu);
    // Removed before the close below, since Stop could otherwise shut down an unrelated socket
    // that was given the same number.
    std::erase(liveFds, fd);
  }
  if (reset) {
    // An abortive close: the client sees "connection reset by peer".
    linger lg{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  ::close(fd);
}

}  // namespace sidecar::testing
