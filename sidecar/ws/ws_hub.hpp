// The hub: the registry of WebSocket clients, the last sign of life of the desktop application, the
// shutdown flag and the runner that owns the jobs. No Asio here: clients are opaque to the hub's users.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sidecar/base/context.hpp"
#include "sidecar/jobs/job_runner.hpp"
#include "sidecar/protocol/ws_msg.hpp"
#include "sidecar/providers/provider.hpp"
#include "sidecar/ws/count_share.hpp"

namespace sidecar {

class Client;
class PrefsStore;
class TaskJournal;

// A "recovered" message is also sent to each client that connects within this time of it.
inline constexpr std::chrono::seconds kRecoveredReplayWindow{60};

// WebSocket connections served at once: open ones and handshakes in progress. Each holds a
// descriptor and, at the worst, the memory docs/architecture.md adds up for one connection.
inline constexpr int kMaxConnections = 256;

// A connection's place among those the hub admits: taken before the handshake and held by its
// client until the client is gone, so that the bound covers all a connection can still hold.
using ConnectionSlot = CountShare;

class Hub {
 public:
  // `providers` chooses the run operation by exact provider name; tests inject their own table.
  Hub(PrefsStore& prefs, ProviderTable providers = DefaultProviders());

  // Returns the "recovered" messages of the last kRecoveredReplayWindow, for the caller to send once
  // the client has started: every one announced before this call, none that AnnounceRecovered sends
  // it anyway.
  std::vector<std::string> Register(const std::shared_ptr<Client>& c);
  void Unregister(const std::shared_ptr<Client>& c);

  void MarkHeartbeat();
  // (last sign of life, whether there has been one)
  std::pair<Clock::time_point, bool> LastHeartbeat() const;
  int ClientCount() const;

  // A place for one more WebSocket connection; an empty slot when maxConnections are taken.
  ConnectionSlot AdmitConnection();
  // Connections holding a slot.
  int AdmittedConnections() const;
  // The bound of AdmitConnection (kMaxConnections); tests lower it.
  void SetMaxConnections(int bound) { maxConnections.store(bound, std::memory_order_relaxed); }

  bool IsShuttingDown() const;
  // Sets the shutdown flag and returns the clients connected at that moment.
  std::vector<std::shared_ptr<Client>> BeginShutdown();

  // True when every running job and every remote cancel in flight ended before `timeout`.
  bool WaitForJobs(Clock::duration timeout) { return runner.WaitForJobs(timeout); }

  // Encodes once and queues the bytes on every client without waiting.
  void Broadcast(const Msg& m);
  // A result recovered for a job of an earlier instance: sent to every client now and to each
  // that connects within kRecoveredReplayWindow.
  void AnnounceRecovered(const Msg& m);

  PrefsStore& Prefs() const { return prefs; }
  // The owner of every job: clients submit and cancel through it.
  JobRunner& Runner() { return runner; }

  // The token the WebSocket upgrade requires; empty: none, the origin policy alone decides. Set
  // before the server starts serving and never changed after.
  void SetConnectionToken(std::string token) { connectionToken = std::move(token); }
  const std::string& ConnectionToken() const { return connectionToken; }

  // Where jobs record their remote tasks; null: not recorded. Set before the server serves.
  void SetJournal(std::shared_ptr<TaskJournal> tasks) { runner.SetJournal(std::move(tasks)); }

  // Jobs accepted and not yet ended (those waiting for a place included): counted until the job
  // has let go of its client.
  int RunningJobs() const { return runner.Jobs(); }

 private:
  PrefsStore& prefs;
  std::string connectionToken;
  std::atomic<int> maxConnections{kMaxConnections};

  mutable std::shared_mutex mu;
  std::unordered_set<std::shared_ptr<Client>> clients;
  // Encoded "recovered" messages with the time they were announced; guarded by `mu`.
  std::vector<std::pair<Clock::time_point, std::string>> recovered;
  const std::shared_ptr<std::atomic<int>> admitted = std::make_shared<std::atomic<int>>(0);

  const Clock::time_point creation = Clock::now();
  // Marked on every received message by every I/O thread, so it takes no lock. Zero: none yet.
  std::atomic<Clock::rep> lastHeartbeat;

  mutable std::shared_mutex stateMu;
  bool shuttingDown = false;

  // Last, so that it goes first: its jobs may still be sending to the clients above.
  JobRunner runner;
};

// Cancels the client's jobs locally and remotely, writes a close frame with code 1001 and the reason
// and ends the connection. Safe from any thread. The close runs on the client's I/O thread; `delivered`, when
// given, is called once the frame has reached the peer (or the peer has stopped reading, or the
// connection ended without it);
// `closed` once the connection has ended: the peer answered, or it did not answer within
// kCloseAnswerWait of receiving the frame, or the frame could not be written within its deadline.
void InitiateShutdown(const std::shared_ptr<Client>& c, std::string_view reason, std::function<void()> closed = {},
                      std::function<void()> delivered = {});

}  // namespace sidecar
