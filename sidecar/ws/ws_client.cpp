#include "sidecar/ws/ws_client.hpp"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <vector>

#include <algorithm>
#include <atomic>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "sidecar/base/logger.hpp"
#include "sidecar/base/os.hpp"
#include "sidecar/base/text.hpp"

namespace sidecar {

namespace {
// Test seam; production code never sets it.
std::atomic<void (*)(std::string_view)> receiveHookForTesting{nullptr};
}  // namespace

void SetWsReceiveHookForTesting(void (*hook)(std::string_view)) { receiveHookForTesting.store(hook); }

Client::Client(Hub& h, WsStream stream, std::string remote, ThreadLoadShare share, ConnectionSlot admitted)
    : hub(h),
      ws(std::move(stream)),
      remoteAddr(std::move(remote)),
      pingTimer(ws.get_executor()),
      writeTimer(ws.get_executor()),
      readTimer(ws.get_executor()),
      closeTimer(ws.get_executor()),
      load(std::move(share)),
      slot(std::move(admitted)) {
  // The socket tells the layer's close frame by the layer's state; it belongs to this client.
  ws.next_layer().WatchLayer([this] { return ws.is_open(); });
}

Client::~Client() = default;

void Client::Start() {
  // The socket calls back raw: it belongs to this client, and its writes hold the client alive.
  ws.next_layer().SetEvents({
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
      load.Release();
      // Codes from 5000 up are not allowed on the wire; answer them as a protocol error.
      if (state == State::Open && ws.reason().code >= 5000) ws.next_layer().AnswerWithProtocolError();
    }
  });
  readDeadline = Clock::now() + kReadDeadline;
  armReadDeadline();
  readNext();
}

bool Client::TrySend(std::string bytes, std::function<void()> written) {
  {
    std::lock_guard lock(sendMu);
    if (queuedFrames >= kSendQueueCapacity) return false;
    if (queuedFrames != 0 && queuedBytes + bytes.size() > kSendQueueBytes) return false;
    queuedBytes += bytes.size();
    ++queuedFrames;
    ++queuedCount;
    if (written) onWritten.emplace_back(queuedCount, std::move(written));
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

void Client::SendRaw(std::string bytes) {
  if (!TrySend(std::move(bytes))) log::Warn("client send buffer full, dropping message");
}

void Client::SendMsg(const Msg& m, std::function<void()> written) {
  if (!TrySend(EncodeMsg(m), std::move(written))) log::Warn("client send buffer full, dropping message");
}

// Moves the queued messages into the socket's outbox, where any frame the WebSocket layer writes
// next (a pong, a close echo) carries them ahead of itself. `endKick`: the scheduled writeNext is
// this one, so the next message must schedule another.
void Client::collectQueued(bool endKick) {
  auto& outbox = ws.next_layer().Outbox();
  std::lock_guard lock(sendMu);
  for (; ringSize != 0; --ringSize) {
    outbox.AddText(std::move(ring[ringHead]));
    ringHead = (ringHead + 1) % ring.size();
  }
  if (endKick) kickScheduled = false;
}

void Client::writeNext() {
  // Nothing drains the queue once the connection is closing; late messages stay until it is full.
  if (state != State::Open) return;
  collectQueued(true);
  ws.next_layer().Flush();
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
  takenCount += frames;
  batchEnds.push_back(takenCount);
  armWriteDeadline();
}

void Client::onSent(beast::error_code ec) {
  if (!batchEnds.empty()) {
    const std::uint64_t out = batchEnds.front();
    batchEnds.pop_front();
    if (!ec) {
      std::vector<std::function<void()>> due;
      {
        std::lock_guard lock(sendMu);
        while (!onWritten.empty() && onWritten.front().first <= out) {
          due.push_back(std::move(onWritten.front().second));
          onWritten.pop_front();
        }
      }
      for (auto& fn : due) fn();
    }
  }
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
    if (ec || self->state == State::Ended || !self->ws.next_layer().WriteBusy()) return;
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

void Client::Abort() {
  net::dispatch(ws.get_executor(), [self = shared_from_this()] { self->fail(); });
}

void Client::fail() {
  if (state == State::Ended) return;
  state = State::Ended;
  load.Release();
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
    if (ws.next_layer().Outbox().Frames() >= kSendQueueCapacity / 4) onReadWait();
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
    return SendMsg(reply);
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
      log::Warn("ws read error",
                {{"err", StrCat("websocket: close ", static_cast<int>(code), " ",
                                std::string_view(ws.reason().reason.data(), ws.reason().reason.size()))}});
    }
  }
  endRead();
}

void Client::endRead() {
  CancelAllJobs();
  hub.Unregister(shared_from_this());
  fail();
  log::Info("client disconnected", {{"remote", remoteAddr}});
}

void Client::CloseWith(websocket::close_code code, std::string reason, std::function<void()> done,
                       std::function<void()> delivered) {
  net::post(ws.get_executor(), [self = shared_from_this(), code, reason = std::move(reason), done = std::move(done),
                                delivered = std::move(delivered)]() mutable {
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
  if (!ws.next_layer().WroteCloseFrame()) return false;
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
