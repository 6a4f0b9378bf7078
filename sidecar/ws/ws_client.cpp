#include "sidecar/ws/ws_client.hpp"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "sidecar/base/logger.hpp"
#include "sidecar/base/os.hpp"
#include "sidecar/base/text.hpp"

namespace sidecar {

namespace {


// Whether a comma-separated header value holds `token`, compared without regard to case.
bool headerHasToken(const http::request<http::string_body>& req, http::field f, std::string_view token) {
  auto [first, last] = req.equal_range(f);
  for (auto field = first; field != last; ++field) {
    std::string_view v = field->value();
    while (!v.empty()) {
      auto comma = v.find(',');
      std::string_view part = v.substr(0, comma);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      if (EqualFoldASCII(part, token)) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

// A Sec-WebSocket-Key must be the base64 form of 16 bytes: 22 characters and "==".
bool validChallengeKey(std::string_view key) {
  if (key.size() != 24 || key.substr(22) != "==") return false;
  return std::all_of(key.begin(), key.begin() + 22, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
  });
}

// Answers a refused upgrade with an HTTP error and closes the connection.
void refuseUpgrade(std::shared_ptr<ServerSocket> sock, http::status status, std::string text, bool offerVersion) {
  auto res = std::make_shared<http::response<http::string_body>>(status, 11);
  res->set(http::field::content_type, "text/plain; charset=utf-8");
  res->set("X-Content-Type-Options", "nosniff");
  if (offerVersion) res->set(http::field::sec_websocket_version, "13");
  if (status == http::status::unauthorized) res->set(http::field::www_authenticate, "Bearer");
  res->keep_alive(false);
  res->body() = std::move(text) + "\n";
  res->prepare_payload();
  http::async_write(*sock, *res, [sock, res](beast::error_code, std::size_t) {
    beast::error_code ignored;
    sock->shutdown(tcp::socket::shutdown_send, ignored);
    sock->close(ignored);
  });
}

std::string remoteOf(const tcp::endpoint& ep) { return StrCat(ep.address().to_string(), ":", ep.port()); }

}  // namespace

bool sameSecret(std::string_view presented, std::string_view expected) {
  if (expected.empty()) return false;
  // Every presented byte is compared whatever the expected one holds, so the time taken tells
  // nothing about where the first difference lies; the lengths are folded into the result.
  std::size_t diff = presented.size() ^ expected.size();
  for (std::size_t i = 0; i < presented.size(); ++i)
    diff |= static_cast<unsigned char>(presented[i]) ^ static_cast<unsigned char>(expected[i % expected.size()]);
  return diff == 0;
}

TokenCheck checkConnectionToken(const http::request<http::string_body>& req, std::string_view token) {
  TokenCheck check;
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  };
  // Every entry is compared, so the time taken does not tell which one came close.
  auto [pFirst, pLast] = req.equal_range(http::field::sec_websocket_protocol);
  for (auto field = pFirst; field != pLast; ++field) {
    std::string_view v = field->value();
    for (;;) {
      const auto comma = v.find(',');
      const std::string_view entry = trim(v.substr(0, comma));
      if (sameSecret(entry, token) && !check.presented) {
        check.presented = true;
        check.protocol = std::string(entry);
      }
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  auto [aFirst, aLast] = req.equal_range(http::field::authorization);
  for (auto field = aFirst; field != aLast; ++field) {
    const std::string_view v = trim(field->value());
    const auto space = v.find(' ');
    if (space == std::string_view::npos || !EqualFoldASCII(v.substr(0, space), "Bearer")) continue;
    if (sameSecret(trim(v.substr(space + 1)), token)) check.presented = true;
  }
  return check;
}

bool originAllowed(std::string_view origin) {
  auto sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  std::string_view scheme = origin.substr(0, sep);
  if (!std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      }))
    return false;
  std::string_view rest = origin.substr(sep + 3);
  // A page opened from a local file; a file origin naming another host is a network share, which
  // is as foreign as any web site.
  if (EqualFoldASCII(scheme, "file")) return rest.empty() || EqualFoldASCII(rest, "localhost");
  std::string_view host;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(0, close + 1);
    rest.remove_prefix(close + 1);
  } else {
    auto end = rest.find(':');
    host = rest.substr(0, end);
    rest.remove_prefix(host.size());
  }
  if (!rest.empty()) {
    if (rest.front() != ':' || rest.size() == 1) return false;
    rest.remove_prefix(1);
    if (!std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  }
  return EqualFoldASCII(host, "localhost") || host == "127.0.0.1" || host == "[::1]";
}

void ServeWS(Hub& hub, ServerSocket socket, const tcp::endpoint& peer, http::request<http::string_body> req,
             std::function<void(const std::shared_ptr<Client>&)> track, ThreadLoadShare load) {
  auto sock = std::make_shared<ServerSocket>(std::move(socket));
  auto refuse = [&](http::status status, std::string text, bool offerVersion = false) {
    log::Error("ws upgrade failed", {{"err", text}});
    refuseUpgrade(sock, status, std::move(text), offerVersion);
  };
  if (req.method() != http::verb::get) {
    return refuse(http::status::method_not_allowed, "websocket: the client is not using the websocket protocol: request method is not GET");
  }
  if (!headerHasToken(req, http::field::connection, "upgrade")) {
    return refuse(http::status::bad_request, "websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' header");
  }
  if (!headerHasToken(req, http::field::upgrade, "websocket")) {
    return refuse(http::status::bad_request, "websocket: the client is not using the websocket protocol: 'websocket' token not found in 'Upgrade' header");
  }
  if (!headerHasToken(req, http::field::sec_websocket_version, "13")) {
    return refuse(http::status::bad_request, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header", true);
  }
  if (auto origin = req.find(http::field::origin); origin != req.end() && !originAllowed(origin->value())) {
    return refuse(http::status::forbidden, "websocket: request origin not allowed");
  }
  // With a connection token only a peer presenting it gets in; a browser page cannot set headers,
  // so it may offer the token as a subprotocol, which is then echoed as the one chosen.
  TokenCheck token;
  if (!hub.connectionToken.empty()) {
    token = checkConnectionToken(req, hub.connectionToken);
    if (!token.presented) return refuse(http::status::unauthorized, "websocket: missing or wrong connection token");
  }
  if (!validChallengeKey(req[http::field::sec_websocket_key])) {
    return refuse(http::status::bad_request, "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of 16-byte in length");
  }

  auto slot = hub.AdmitConnection();
  if (!slot) return refuse(http::status::service_unavailable, "websocket: too many connections");

  std::string remote = remoteOf(peer);
  auto ws = std::make_shared<WsStream>(GuardedSocket(std::move(*sock)));
  ws->read_message_max(kMaxMessageSize);
  // Whole messages go out as single frames: far fewer frame headers and wake-ups for big replies.
  ws->auto_fragment(false);
  ws->set_option(websocket::permessage_deflate{});
  if (!token.protocol.empty()) {
    ws->set_option(websocket::stream_base::decorator(
        [protocol = std::move(token.protocol)](websocket::response_type& res) { res.set(http::field::sec_websocket_protocol, protocol); }));
  }
  auto reqPtr = std::make_shared<http::request<http::string_body>>(std::move(req));
  ws->async_accept(*reqPtr, [&hub, ws, reqPtr, remote = std::move(remote), track = std::move(track),
                             load = std::move(load), slot = std::move(slot)](beast::error_code ec) mutable {
    if (ec) {
      log::Error("ws upgrade failed", {{"err", ec.message()}});
      return;
    }
    auto client = std::make_shared<Client>(hub, std::move(*ws), std::move(remote), std::move(load), std::move(slot));
    if (track) track(client);
    if (hub.IsShuttingDown()) {
      client->closeWith(websocket::close_code::service_restart, "sidecar is shutting down");
      return;
    }
    std::vector<std::string> replay = hub.register_(client);
    log::Info("client connected", {{"remote", client->remote()}});
    client->start();
    for (std::string& bytes : replay) client->sendRaw(std::move(bytes));
  });
}

// ---- FrameBatch ----------------------------------------------------------------------------

namespace {
// Payloads up to this size are copied next to their frame header; larger ones are sent in place.
constexpr std::size_t kInlinePayload = 4096;
// A batch that grew beyond this gives its memory back once written.
constexpr std::size_t kKeptBatchBytes = 64 * 1024;
}  // namespace

void FrameBatch::addText(std::string payload) {
  // A final text frame from the server: unmasked, never compressed (the server does not offer
  // compression), the length in the shortest form.
  unsigned char header[10];
  std::size_t headerSize = 2;
  const std::size_t n = payload.size();
  header[0] = 0x81;
  if (n < 126) {
    header[1] = static_cast<unsigned char>(n);
  } else if (n <= 0xffff) {
    header[1] = 126;
    header[2] = static_cast<unsigned char>(n >> 8);
    header[3] = static_cast<unsigned char>(n);
    headerSize = 4;
  } else {
    header[1] = 127;
    for (int i = 0; i < 8; ++i) header[2 + i] = static_cast<unsigned char>(static_cast<std::uint64_t>(n) >> (56 - 8 * i));
    headerSize = 10;
  }
  ++count;
  bytes += n;
  appendInline(reinterpret_cast<const char*>(header), headerSize);
  if (n <= kInlinePayload) {
    appendInline(payload.data(), n);
  } else {
    owned.push_back(std::move(payload));
    segments.push_back({owned.size() - 1, 0, n});
  }
}

void FrameBatch::appendInline(const char* p, std::size_t n) {
  const std::size_t offset = inlineBytes.size();
  inlineBytes.append(p, n);
  if (!segments.empty() && segments.back().owned == kInline && segments.back().offset + segments.back().length == offset) {
    segments.back().length += n;
  } else {
    segments.push_back({kInline, offset, n});
  }
}

std::span<const net::const_buffer> FrameBatch::buffers() {
  sequence.clear();
  for (const auto& seg : segments) {
    sequence.push_back(seg.owned == kInline ? net::const_buffer(inlineBytes.data() + seg.offset, seg.length)
                                            : net::buffer(owned[seg.owned]));
  }
  return sequence;
}

void FrameBatch::clear() {
  segments.clear();
  owned.clear();
  sequence.clear();
  count = 0;
  bytes = 0;
  if (inlineBytes.capacity() > kKeptBatchBytes) {
    std::string().swap(inlineBytes);
  } else {
    inlineBytes.clear();
  }
}

// ---- GuardedSocket -------------------------------------------------------------------------

namespace {
// Test seams; production code never sets them.
std::atomic<std::size_t> writeCapForTesting{0};
std::atomic<void (*)(std::string_view)> receiveHookForTesting{nullptr};
}  // namespace

void SetWsWriteCapForTesting(std::size_t bytes) { writeCapForTesting.store(bytes, std::memory_order_relaxed); }

void SetWsReceiveHookForTesting(void (*hook)(std::string_view)) { receiveHookForTesting.store(hook); }

GuardedSocket::GuardedSocket(socket_type s) : sock(std::move(s)) {
  out.cap = writeCapForTesting.load(std::memory_order_relaxed);
}

bool GuardedSocket::takeOutbox() {
  if (pending.empty()) return false;
  std::swap(pending, inFlight);
  if (events.taken) events.taken(inFlight.frames(), inFlight.payloadBytes());
  return true;
}

void GuardedSocket::flush() {
  if (busy || closeSent || !takeOutbox()) return;
  busy = true;
  net::async_write(writer(), inFlight.buffers(), [this, keep = events.owner.lock()](beast::error_code ec, std::size_t) {
    busy = false;
    inFlight.clear();
    writeEnded();
    if (events.sent) events.sent(ec);
  });
}

void GuardedSocket::writeEnded() {
  if (busy) return;
  // The layer's frame first: a pong or close frame is never held up by a stream of data.
  if (auto next = std::move(waiting)) return next->start(*this);
  flush();
}

void GuardedSocket::rewriteEcho(net::const_buffer frame) {
  // The echo is a whole unmasked close frame with a two-byte payload, written from the layer's own
  // frame buffer, so the code can be changed in place before any of it goes out.
  if (frame.size() != 4) return;
  auto* p = static_cast<unsigned char*>(const_cast<void*>(frame.data()));
  if (p[0] != 0x88 || p[1] != 0x02 || ((p[2] << 8) | p[3]) != *rejectedCode) return;
  constexpr auto kProtocolError = static_cast<std::uint16_t>(websocket::close_code::protocol_error);
  p[2] = kProtocolError >> 8;
  p[3] = kProtocolError & 0xff;
  rejectedCode.reset();
}

// ---- jobState ------------------------------------------------------------------------------

void jobState::setRemoteCancel(RemoteCancelFn fn) {
  std::lock_guard lock(mu);
  remoteCancel = std::move(fn);
}

void jobState::invokeRemoteCancel() {
  RemoteCancelFn fn;
  {
    std::lock_guard lock(mu);
    if (!remoteCancel || remoteCancelRunning) return;
    fn = remoteCancel;
    remoteCancelRunning = true;
  }
  const auto ended = [self = shared_from_this()] {
    std::lock_guard lock(self->mu);
    self->remoteCancelRunning = false;
  };
  // Counted while it runs, so that shutdown can let it reach the service before the process exits.
  if (running) running->Add(1);
  try {
    std::thread([fn = std::move(fn), running = running, ended] {
      try {
        fn();
      } catch (...) {
        // A remote cancel is best effort; its failure changes nothing here.
      }
      ended();
      if (running) running->Done();
    }).detach();
  } catch (const std::system_error& e) {
    ended();
    if (running) running->Done();
    log::Warn("remote cancel not started", {{"err", e.what()}});
  }
}

// ---- Client --------------------------------------------------------------------------------

Client::Client(Hub& h, WsStream stream, std::string remote, ThreadLoadShare share, ConnectionSlot admitted)
    : hub(h),
      ws(std::move(stream)),
      remoteAddr(std::move(remote)),
      pingTimer(ws.get_executor()),
      writeTimer(ws.get_executor()),
      readTimer(ws.get_executor()),
      closeTimer(ws.get_executor()),
      load(std::move(share)),
      slot(std::move(admitted)) {}

Client::~Client() = default;

void Client::start() {
  // The socket calls back raw: it belongs to this client, and its writes hold the client alive.
  ws.next_layer().setEvents({
      .readWait = [this] { onReadWait(); },
      .taken = [this](std::size_t frames, std::size_t payloadBytes) { onTaken(frames, payloadBytes); },
      .sent = [this](beast::error_code ec) { onSent(ec); },
      .owner = weak_from_this(),
  });
  armPing();
  ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) readDeadline = Clock::now() + kReadDeadline;
    if (kind == websocket::frame_type::close) {
      // The peer is leaving: its thread's count drops before the echo, so a reconnect sees it down.
      load.release();
      // Codes from 5000 up are not allowed on the wire; answer them as a protocol error.
      if (state == State::Open && ws.reason().code >= 5000) ws.next_layer().answerWithProtocolError(ws.reason().code);
    }
  });
  readDeadline = Clock::now() + kReadDeadline;
  armReadDeadline();
  readNext();
}

bool Client::trySend(std::string bytes) {
  {
    std::lock_guard lock(sendMu);
    if (queuedFrames >= kSendQueueCapacity) return false;
    if (queuedFrames != 0 && queuedBytes + bytes.size() > kSendQueueBytes) return false;
    queuedBytes += bytes.size();
    ++queuedFrames;
    ring[(ringHead + ringSize) % ring.size()] = std::move(bytes);
    ++ringSize;
    if (kickScheduled) return true;
    kickScheduled = true;
  }
  // A reply to a received message waits until every message already received has been handled,
  // so that the replies to pipelined requests leave in one write.
  if (std::this_thread::get_id() == ioThread && inReadBurst) {
    flushAtReadWait = true;
    return true;
  }
  // On its I/O thread this runs at once; from other threads it is posted there.
  net::dispatch(ws.get_executor(), [self = shared_from_this()] { self->writeNext(); });
  return true;
}

void Client::sendRaw(std::string bytes) {
  if (!trySend(std::move(bytes))) log::Warn("client send buffer full, dropping message");
}

void Client::sendMsg(const Msg& m) { sendRaw(EncodeMsg(m)); }

// Moves the queued messages into the socket's outbox, where any frame the WebSocket layer writes
// next (a pong, a close echo) carries them ahead of itself. `endKick`: the scheduled writeNext is
// this one, so the next message must schedule another.
void Client::collectQueued(bool endKick) {
  auto& outbox = ws.next_layer().outbox();
  std::lock_guard lock(sendMu);
  for (; ringSize != 0; --ringSize) {
    outbox.addText(std::move(ring[ringHead]));
    ringHead = (ringHead + 1) % ring.size();
  }
  if (endKick) kickScheduled = false;
}

void Client::writeNext() {
  // Nothing drains the queue once the connection is closing; late messages stay until it is full.
  if (state != State::Open) return;
  collectQueued(true);
  ws.next_layer().flush();
}

void Client::onReadWait() {
  if (std::exchange(flushAtReadWait, false)) writeNext();
}

void Client::onTaken(std::size_t frames, std::size_t payloadBytes) {
  {
    std::lock_guard lock(sendMu);
    queuedFrames -= frames;
    queuedBytes -= payloadBytes;
  }
  armWriteDeadline();
}

void Client::onSent(beast::error_code ec) {
  if (!ec) return;
  if (state == State::Open) log::Warn("ws write error", {{"err", ec.message()}});
  fail();
}

void Client::armPing() {
  pingTimer.expires_after(kPingPeriod);
  pingTimer.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || self->state != State::Open) return;
    // A ping still unwritten after a whole period means a stuck write, which its deadline ends.
    if (!self->pingInFlight) {
      self->pingInFlight = true;
      self->armWriteDeadline();
      self->ws.async_ping({}, [self](beast::error_code pingEc) {
        self->pingInFlight = false;
        if (pingEc) self->fail();
      });
    }
    self->armPing();
  });
}

// Hand-armed rather than Beast's stream_base::timeout: that renews its idle time on any received
// byte, where the read deadline here moves on pongs only, and it knows no per-write deadline.
// Deadlines are kept lazily: the timer is armed once and, when it fires, re-armed for the current
// deadline if that moved, so renewing a deadline costs no timer operation.
void Client::armWriteDeadline() {
  writeDeadline = Clock::now() + kWriteDeadline;
  if (!writeTimerArmed) startWriteTimer(writeDeadline);
}

void Client::startWriteTimer(Clock::time_point at) {
  writeTimerArmed = true;
  writeTimer.expires_at(at);
  writeTimer.async_wait([self = shared_from_this()](beast::error_code ec) {
    self->writeTimerArmed = false;
    // An idle socket needs no timer; the next write arms it again.
    if (ec || self->state == State::Ended || !self->ws.next_layer().writeBusy()) return;
    if (Clock::now() >= self->writeDeadline) {
      self->fail();
      return;
    }
    self->startWriteTimer(self->writeDeadline);
  });
}

void Client::armReadDeadline() {
  readTimerArmed = true;
  readTimer.expires_at(readDeadline);
  readTimer.async_wait([self = shared_from_this()](beast::error_code ec) {
    self->readTimerArmed = false;
    if (ec || self->state == State::Ended) return;
    if (Clock::now() >= self->readDeadline) {
      self->fail();
      return;
    }
    self->armReadDeadline();
  });
}

void Client::abort() {
  net::dispatch(ws.get_executor(), [self = shared_from_this()] { self->fail(); });
}

void Client::fail() {
  if (state == State::Ended) return;
  state = State::Ended;
  load.release();
  beast::error_code ignored;
  auto& sock = beast::get_lowest_layer(ws);
  sock.shutdown(tcp::socket::shutdown_both, ignored);
  sock.close(ignored);
  pingTimer.cancel();
  writeTimer.cancel();
  readTimer.cancel();
  closeTimer.cancel();
}

// Reads one whole message piece by piece, growing the buffer to what the frame header announces, so
// that a big message is copied into place once instead of through a chain of growing buffers.
void Client::readNext() {
  const std::size_t hint = ws.read_size_hint(readBuf);
  if (readBuf.capacity() - readBuf.size() < hint) {
    readBuf.reserve(readBuf.size() + hint);
    const auto room = readBuf.prepare(readBuf.capacity() - readBuf.size());
    AdviseHugePages(room.data(), room.size());
  }
  ws.async_read_some(readBuf, hint, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) return self->finishRead(ec);
    // A fault while handling a message (memory for a huge reply, say) would leave the connection
    // without its read loop; it ends the connection instead, as a close would.
    try {
      if (!self->ws.is_message_done()) return self->readNext();
      self->onRead();
    } catch (const std::exception& e) {
      self->readFailed(e.what());
    } catch (...) {
      self->readFailed("unknown exception");
    }
  });
}

void Client::onRead() {
  auto data = readBuf.cdata();
  inReadBurst = true;
  handleReceived(std::string_view(static_cast<const char*>(data.data()), data.size()));
  inReadBurst = false;
  // The replies so far ride ahead of any frame the WebSocket layer writes while reading on; a
  // long burst sends what it has every kSendQueueCapacity / 4 replies.
  if (flushAtReadWait) {
    collectQueued(false);
    if (ws.next_layer().outbox().frames() >= kSendQueueCapacity / 4) onReadWait();
  }
  readBuf.consume(readBuf.size());
  // Give back the memory of an unusually big message instead of keeping it for the connection's life.
  if (readBuf.capacity() > 1024 * 1024) readBuf.shrink_to_fit();
  readNext();
}

void Client::handleReceived(std::string_view text) {
  if (auto hook = receiveHookForTesting.load(std::memory_order_relaxed)) hook(text);
  // The application's keep-alive, byte for byte as it sends it, needs no decoding.
  if (text == R"({"type":"ping"})") return answerPing({});
  auto decoded = DecodeMsg(text);
  if (!decoded) {
    log::Warn("bad json from client", {{"err", decoded.error()}});
    Msg reply;
    reply.Type = "error";
    reply.Message = "invalid JSON: " + decoded.error().message;
    reply.Code = ErrorCodeName(ErrorCode::InvalidRequest);
    return sendMsg(reply);
  }
  dispatch(text, std::move(*decoded));
}

void Client::readFailed(std::string_view what) {
  inReadBurst = false;
  flushAtReadWait = false;
  // The message and whatever its handling had built go now, before the records below need memory.
  readBuf.consume(readBuf.size());
  readBuf.shrink_to_fit();
  log::Error("ws message handling failed", {{"remote", remoteAddr}, {"err", what}});
  endRead();
}

void Client::finishRead(beast::error_code ec) {
  if (ec == websocket::error::closed) {
    auto code = ws.reason().code;
    if (code != websocket::close_code::going_away && code != websocket::close_code::abnormal) {
      log::Warn("ws read error", {{"err", StrCat("websocket: close ", static_cast<int>(code), " ", std::string_view(ws.reason().reason.data(), ws.reason().reason.size()))}});
    }
  }
  endRead();
}

void Client::endRead() {
  cancelAllJobs();
  hub.unregister(shared_from_this());
  fail();
  log::Info("client disconnected", {{"remote", remoteAddr}});
}

void Client::closeWith(websocket::close_code code, std::string reason, std::function<void()> done,
                       std::function<void()> delivered) {
  net::post(ws.get_executor(), [self = shared_from_this(), code, reason = std::move(reason), done = std::move(done),
                                delivered = std::move(delivered)] {
    if (self->state != State::Open) {
      if (delivered) delivered();
      if (done) done();
      return;
    }
    self->state = State::Closing;
    self->onCloseDelivered = std::move(delivered);
    // The write of the close frame is bounded by the close deadline; once the frame has reached the
    // peer, its answer is awaited only briefly. Waiting that long lets a peer that answers see a
    // clean close rather than a reset; a peer that reads nothing costs at most the answer wait.
    self->closeDeadline = Clock::now() + kCloseDeadline;
    self->ws.async_close(websocket::close_reason(code, reason), [self, done = std::move(done)](beast::error_code) {
      self->closeTimer.cancel();
      self->fail();
      self->reportCloseDelivered();
      if (done) done();
    });
    self->watchCloseDelivery();
  });
}

// Looks every few milliseconds whether the close frame has reached the peer; from then on the peer's
// answer is awaited for kCloseAnswerWait. Whoever waits on the delivery also learns when the peer has
// stopped reading, which leaves the frame stuck behind unread data.
void Client::watchCloseDelivery() {
  closeTimer.expires_after(std::chrono::milliseconds(10));
  closeTimer.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || self->state == State::Ended) return;
    const auto now = Clock::now();
    if (now >= self->closeDeadline) return self->fail();
    if (!self->closeFrameDelivered()) {
      // A peer that takes nothing more will not get the frame soon; nobody needs to wait for it.
      if (self->peerStalled()) self->reportCloseDelivered();
      return self->watchCloseDelivery();
    }
    self->reportCloseDelivered();
    self->closeTimer.expires_at(std::min(now + kCloseAnswerWait, self->closeDeadline));
    self->closeTimer.async_wait([self](beast::error_code waitEc) {
      if (!waitEc && self->state != State::Ended) self->fail();
    });
  });
}

void Client::reportCloseDelivered() {
  if (auto f = std::exchange(onCloseDelivered, nullptr)) f();
}

// Whether the close frame has reached the peer: it has been written to the socket, and the socket
// holds no byte the peer has not acknowledged.
bool Client::closeFrameDelivered() {
  if (!ws.next_layer().wroteCloseFrame()) return false;
  int unsent = 0;
  if (::ioctl(ws.next_layer().next_layer().native_handle(), SIOCOUTQ, &unsent) != 0) return true;
  return unsent == 0;
}

// Whether the socket has no room for more: the peer has stopped reading what was sent to it.
bool Client::peerStalled() {
  pollfd p{.fd = ws.next_layer().next_layer().native_handle(), .events = POLLOUT, .revents = 0};
  return ::poll(&p, 1, 0) == 0;
}

}  // namespace sidecar
