#include "sidecar/http/http_engine.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include "sidecar/base/context.hpp"
#include "sidecar/base/text.hpp"

namespace sidecar {

namespace {

// Longest single wait of the transfer loop; new exchanges and cancels wake it earlier through
// curl_multi_wakeup.
constexpr std::chrono::milliseconds kPollInterval{1000};
constexpr int kMaxIdlePerOrigin = 2;
constexpr std::chrono::seconds kDefaultIdleTimeout{90};

// Reports the end of a transfer once; later reports of the same transfer (a cancel picked up in
// the turn its start failed) change nothing.
void finish(Transfer& t, std::optional<CURLcode> result, std::string failure = {}) {
  std::lock_guard lock(t.mu);
  if (t.ended) return;
  t.ended = true;
  t.result = result;
  t.failure = std::move(failure);
  t.changed.notify_all();
  t.writerWake.notify_one();
}

auto findTransfer(std::vector<std::shared_ptr<Transfer>>& in, const Transfer* t) {
  return std::find_if(in.begin(), in.end(), [t](const std::shared_ptr<Transfer>& p) { return p.get() == t; });
}

}  // namespace

std::string LowerFirstWord(std::string text) {
  const auto wordEnd = std::min(text.find_first_of(" :"), text.size());
  const bool plainWord =
      wordEnd > 1 && std::none_of(text.begin() + 1, text.begin() + static_cast<std::ptrdiff_t>(wordEnd),
                                  [](char c) { return std::isupper(static_cast<unsigned char>(c)); });
  if (plainWord) text[0] = LowerASCII(text[0]);
  return text;
}

Engine& Engine::Get() {
  // Never destroyed: exchanges of abandoned job threads may still run at process exit.
  static Engine* engine = new Engine();
  return *engine;
}

Engine::Engine() : idleTimeout(kDefaultIdleTimeout) {
  // Test-only: lets tests of the built binary see the idle sweep without waiting 90 s.
  if (const char* v = std::getenv("ORVANE_TEST_HTTP_IDLE_TIMEOUT_MS"); v != nullptr && *v != '\0') {
    const long ms = std::strtol(v, nullptr, 10);
    if (ms > 0) idleTimeout = std::chrono::milliseconds(ms);
  }
  // A process that ends by returning from main joins a thread that has ended; one still running
  // goes with the process. (The sidecar itself ends with _Exit.)
  std::atexit([] {
    Engine& e = Get();
    std::lock_guard lock(e.mu);
    if (!e.threadRunning && e.thread.joinable()) e.thread.join();
  });
}

void Engine::Start(std::shared_ptr<Transfer> t) {
  std::lock_guard lock(mu);
  incoming.push_back(std::move(t));
  ensureThreadLocked();
  wakeLocked();
}

void Engine::DropIdleConnections() {
  std::lock_guard lock(mu);
  if (!threadRunning) return;  // nothing open
  dropIdle = true;
  wakeLocked();
}

void Engine::SetIdleTimeout(std::chrono::milliseconds d) {
  std::lock_guard lock(mu);
  idleTimeout = d;
  wakeLocked();
}

std::chrono::milliseconds Engine::IdleTimeout() {
  std::lock_guard lock(mu);
  return idleTimeout;
}

void Engine::queue(std::vector<TransferPtr>& to, TransferPtr t) {
  std::lock_guard lock(mu);
  if (!threadRunning) return;  // the transfer ended with the thread
  to.push_back(std::move(t));
  wakeLocked();
}

void Engine::wakeLocked() {
  if (multi != nullptr) curl_multi_wakeup(multi);  // safe from any thread
  quiet.notify_one();
}

void Engine::ensureThreadLocked() {
  if (threadRunning) return;
  threadRunning = true;
  try {
    // The thread before this one has cleared `threadRunning` under this lock, its last touch of
    // the engine: it has ended or is about to, and the join is immediate.
    if (thread.joinable()) thread.join();
    thread = std::thread([this] { loop(); });
  } catch (const std::system_error& e) {
    threadRunning = false;
    for (TransferPtr& t : incoming) finish(*t, std::nullopt, StrCat("cannot start the transfer thread: ", e.what()));
    incoming.clear();
  }
}

void Engine::loop() {
  for (;;) {
    if (!waitForWork()) return;  // idle for the time-out, or no multi handle: the thread ends
    admitNew();
    applyCancels();
    applyResumes();
    if (added.empty()) continue;

    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    reapFinished();
    if (mc == CURLM_OK) mc = curl_multi_poll(multi, nullptr, 0, static_cast<int>(kPollInterval.count()), nullptr);
    if (mc != CURLM_OK) failAll(mc);
  }
}

// Takes this turn's share of the queues; with nothing in flight, waits for work first. False when
// the thread ends.
bool Engine::waitForWork() {
  std::unique_lock lock(mu);
  if (added.empty() && !waitWhileIdleLocked(lock)) return false;
  dropIdle = false;
  if (multi == nullptr && !incoming.empty() && !openMultiLocked()) return false;
  adding.swap(incoming);
  cancelling.swap(cancels);
  resuming.swap(resumes);
  return true;
}

// Nothing in flight: waits for a new transfer or a call to drop the idle connections. Once the idle
// time-out passes, closes everything and gives false (the thread ends).
bool Engine::waitWhileIdleLocked(std::unique_lock<std::mutex>& lock) {
  const auto idleSince = Clock::now();
  while (incoming.empty() && !dropIdle) {
    if (quiet.wait_until(lock, idleSince + idleTimeout) == std::cv_status::timeout &&
        Clock::now() >= idleSince + idleTimeout && incoming.empty()) {
      closeMultiLocked();
      cancels.clear();  // every transfer they name has ended
      resumes.clear();
      threadRunning = false;
      return false;
    }
  }
  if (dropIdle) closeMultiLocked();
  return true;
}

// A multi handle for the transfers coming in; without one they all fail and the thread ends (false).
bool Engine::openMultiLocked() {
  multi = curl_multi_init();
  if (multi != nullptr) return true;
  for (TransferPtr& t : incoming) finish(*t, std::nullopt, "cannot create a transfer handle");
  incoming.clear();
  cancels.clear();
  resumes.clear();
  threadRunning = false;
  return false;
}

void Engine::admitNew() {
  for (TransferPtr& t : adding) {
    int& inFlight = keepers[t->origin];
    t->keeper = inFlight < kMaxIdlePerOrigin;
    CURL* easy = t->easy.get();
    if (t->fresh) curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    if (t->keeper) {
      ++inFlight;
    } else {
      // A surplus exchange: a connection of its own, closed when it ends (taking an idle one
      // would only close it under a keeping exchange that is about to need it).
      curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    }
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
      release(*t);
      finish(*t, std::nullopt, "cannot start the transfer");
      continue;
    }
    added.push_back(std::move(t));
  }
  adding.clear();
}

void Engine::applyCancels() {
  for (TransferPtr& t : cancelling) {
    if (auto it = findTransfer(added, t.get()); it != added.end()) {
      // Leaving the multi handle closes the connection of an unfinished transfer; a name
      // lookup still running is left to end by itself (CURLOPT_QUICK_EXIT).
      curl_multi_remove_handle(multi, t->easy.get());
      release(*t);
      added.erase(it);
    }
    finish(*t, std::nullopt);
  }
  cancelling.clear();
}

void Engine::applyResumes() {
  for (TransferPtr& t : resuming) {
    // May deliver held data to the write callback at once.
    if (findTransfer(added, t.get()) != added.end()) curl_easy_pause(t->easy.get(), CURLPAUSE_CONT);
  }
  resuming.clear();
}

void Engine::reapFinished() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    const CURLcode code = msg->data.result;
    auto it = std::find_if(added.begin(), added.end(), [easy](const TransferPtr& t) { return t->easy.get() == easy; });
    if (it == added.end()) continue;
    TransferPtr t = std::move(*it);
    added.erase(it);
    curl_multi_remove_handle(multi, easy);
    release(*t);
    finish(*t, code);
  }
}

// The multi handle is unusable: every transfer on it fails, and the next ones get a new one.
void Engine::failAll(CURLMcode mc) {
  const std::string why = LowerFirstWord(curl_multi_strerror(mc));
  for (TransferPtr& t : added) curl_multi_remove_handle(multi, t->easy.get());
  for (TransferPtr& t : added) finish(*t, std::nullopt, why);
  added.clear();
  keepers.clear();
  std::lock_guard lock(mu);
  closeMultiLocked();
}

void Engine::release(Transfer& t) {
  if (!t.keeper) return;
  t.keeper = false;
  if (auto it = keepers.find(t.origin); it != keepers.end() && --it->second <= 0) keepers.erase(it);
}

void Engine::closeMultiLocked() {
  if (multi == nullptr) return;
  curl_multi_cleanup(std::exchange(multi, nullptr));  // closes every cached connection
}

}  // namespace sidecar
