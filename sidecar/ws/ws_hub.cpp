#include "sidecar/ws/ws_hub.hpp"

#include "sidecar/base/logger.hpp"
#include "sidecar/ws/ws_client.hpp"

namespace sidecar {

Hub::Hub(PrefsStore& p, ProviderTable table) : prefs(p), lastHeartbeat(0), runner(p, std::move(table)) {}

std::vector<std::string> Hub::Register(const std::shared_ptr<Client>& c) {
  std::vector<std::string> replay;
  {
    std::unique_lock lock(mu);
    clients.insert(c);
    const auto since = Clock::now() - kRecoveredReplayWindow;
    for (const auto& [at, bytes] : recovered)
      if (at >= since) replay.push_back(bytes);
  }
  // A new connection is a sign of life; the client lock is released first (the hub's locks are
  // never held together).
  MarkHeartbeat();
  return replay;
}

void Hub::Unregister(const std::shared_ptr<Client>& c) {
  std::unique_lock lock(mu);
  clients.erase(c);
}

void Hub::MarkHeartbeat() {
  // A steady clock never reads zero after the first instants of boot; keep zero for "none" anyway.
  lastHeartbeat.store(std::max<Clock::rep>(Clock::now().time_since_epoch().count(), 1), std::memory_order_relaxed);
}

std::pair<Clock::time_point, bool> Hub::LastHeartbeat() const {
  const Clock::rep t = lastHeartbeat.load(std::memory_order_relaxed);
  if (t == 0) return {creation, false};
  return {Clock::time_point(Clock::duration(t)), true};
}

int Hub::ClientCount() const {
  std::shared_lock lock(mu);
  return static_cast<int>(clients.size());
}

ConnectionSlot Hub::AdmitConnection() {
  const int bound = maxConnections.load(std::memory_order_relaxed);
  int n = admitted->load(std::memory_order_relaxed);
  do {
    if (n >= bound) return {};
  } while (!admitted->compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
  return ConnectionSlot(admitted, /*counted=*/true);
}

int Hub::AdmittedConnections() const { return admitted->load(std::memory_order_relaxed); }

bool Hub::IsShuttingDown() const {
  std::shared_lock lock(stateMu);
  return shuttingDown;
}

std::vector<std::shared_ptr<Client>> Hub::BeginShutdown() {
  {
    std::unique_lock lock(stateMu);
    shuttingDown = true;
  }
  std::shared_lock lock(mu);
  return {clients.begin(), clients.end()};
}

void Hub::Broadcast(const Msg& m) {
  const std::string bytes = EncodeMsg(m);
  std::shared_lock lock(mu);
  for (const auto& c : clients) {
    if (!c->TrySend(bytes)) log::Warn("dropping slow client", {{"remote", c->Remote()}});
  }
}

void Hub::AnnounceRecovered(const Msg& m) {
  std::string bytes = EncodeMsg(m);
  // Kept and sent under one lock with the registrations, so that a client that connects meanwhile
  // gets the message exactly once: from here, or from the replay of Register.
  std::unique_lock lock(mu);
  const auto now = Clock::now();
  std::erase_if(recovered, [&](const auto& e) { return e.first < now - kRecoveredReplayWindow; });
  for (const auto& c : clients) {
    if (!c->TrySend(bytes)) log::Warn("dropping slow client", {{"remote", c->Remote()}});
  }
  recovered.emplace_back(now, std::move(bytes));
}

void InitiateShutdown(const std::shared_ptr<Client>& c, std::string_view reason, std::function<void()> closed,
                      std::function<void()> delivered) {
  c->CancelAllJobs();
  c->CloseWith(websocket::close_code::going_away, std::string(reason), std::move(closed), std::move(delivered));
}

}  // namespace sidecar
