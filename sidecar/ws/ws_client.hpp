// One accepted WebSocket connection: its bounded send queue, its read loop (which dispatches
// requests) and its write loop (the only writer of data and ping frames), and its job table.
//
// All socket work of a client runs on the one I/O thread its connection was given ("its I/O
// thread" below). Other threads reach a client only through SendMsg/SendRaw (bounded, never
// waiting), CloseWith/InitiateShutdown and Abort (posted to its I/O thread).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "sidecar/base/context.hpp"
#include "sidecar/protocol/ws_msg.hpp"
#include "sidecar/ws/count_share.hpp"
#include "sidecar/ws/guarded_socket.hpp"
#include "sidecar/ws/ws_hub.hpp"

namespace sidecar {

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

// Test seam: runs on the I/O thread before each received message is handled (nullptr: nothing), and
// may throw, as the handling of a message could.
void SetWsReceiveHookForTesting(void (*hook)(std::string_view message));

class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(Hub& hub, WsStream ws, std::string remote, ThreadLoadShare load = {}, ConnectionSlot slot = {});
  ~Client();

  // Starts the ping ticker and the read loop. Its I/O thread only.
  void Start();

  // Encode and queue without waiting; a full queue drops the message. `written`, when given, runs
  // on the I/O thread once the message is on the socket (in the kernel's hands); never for a message
  // that was dropped or that the connection ended before writing.
  void SendMsg(const Msg& m, std::function<void()> written = {});
  void SendRaw(std::string bytes);
  // Queue without logging; false when the queue was full.
  bool TrySend(std::string bytes, std::function<void()> written = {});

  // Writes a close frame (deadline kCloseDeadline) and ends the connection once the peer has
  // answered it, or kCloseAnswerWait after the frame reached the peer. No data frame follows the
  // close frame. `done` runs on its I/O thread once the connection has ended; `delivered` once the
  // frame has reached the peer, the peer has stopped reading or the connection ended. Any thread.
  void CloseWith(websocket::close_code code, std::string reason, std::function<void()> done = {},
                 std::function<void()> delivered = {});

  const std::string& Remote() const { return remoteAddr; }

  // Closes the connection at once, without a close frame. Any thread.
  void Abort();

  // Cancels every job of this client, locally and remotely. Any thread.
  void CancelAllJobs();

 private:
  // Open: serving. Closing: a close frame is on its way; no data frame may follow it. Ended: the
  // socket is closed and every timer cancelled.
  enum class State : std::uint8_t { Open, Closing, Ended };

  // Request handling, run in the read loop.
  void dispatch(std::string_view received, Msg m);
  void answerPing(std::string_view id);
  void handleGenerate(Msg m);
  void handleCancel(const Msg& m);
  // This connection, as the runner names the owner of its jobs.
  JobRunner::Owner jobOwner() const {
    return reinterpret_cast<JobRunner::Owner>(this);
  }  // NOLINT(*-reinterpret-cast): an identity, never turned back into a pointer

  Hub& hub;

  void readNext();
  void onRead();
  void handleReceived(std::string_view text);
  void finishRead(beast::error_code ec);
  // The read loop ended by a fault in the handling of a message.
  void readFailed(std::string_view what);
  // The read loop is over: jobs cancelled, the hub lets go, the connection ends.
  void endRead();

  void collectQueued(bool endKick);
  void writeNext();
  void onReadWait();
  void onTaken(std::size_t frames, std::size_t payloadBytes);
  void onSent(beast::error_code ec);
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

  // Send queue; producers on any thread. A message counts as queued until the socket takes it
  // for a write, so the bounds also hold while it waits in the socket's outbox.
  std::mutex sendMu;
  std::array<std::string, kSendQueueCapacity> ring;
  std::size_t ringHead = 0;
  std::size_t ringSize = 0;
  std::size_t queuedFrames = 0;
  std::size_t queuedBytes = 0;
  bool kickScheduled = false;  // a writeNext is posted, or waits for the end of the read burst
  // Messages are numbered as they are queued; frames leave in that order. `onWritten` holds the
  // callbacks of messages not yet written, by number (guarded by sendMu); `batchEnds` the last
  // number of each write under way (the I/O thread's), so a write's end tells which are out.
  std::uint64_t queuedCount = 0;
  std::deque<std::pair<std::uint64_t, std::function<void()>>> onWritten;
  std::uint64_t takenCount = 0;
  std::deque<std::uint64_t> batchEnds;

  // I/O-thread state.
  // Clients are made on their I/O thread.
  const std::thread::id ioThread = std::this_thread::get_id();
  State state = State::Open;
  bool inReadBurst = false;      // handling a received message: replies wait until reading would block
  bool flushAtReadWait = false;  // replies queued during the burst
  bool pingInFlight = false;
  Clock::time_point closeDeadline;
  net::steady_timer pingTimer;
  net::steady_timer writeTimer;
  bool writeTimerArmed = false;
  Clock::time_point writeDeadline;
  net::steady_timer readTimer;
  bool readTimerArmed = false;
  Clock::time_point readDeadline;
  net::steady_timer closeTimer;
  std::function<void()> onCloseDelivered;

  ThreadLoadShare load;
  const ConnectionSlot slot;
};

}  // namespace sidecar
