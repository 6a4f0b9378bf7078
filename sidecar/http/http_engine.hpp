// The transfer engine under HttpClient: one libcurl multi handle driven by one thread, and the
// state of one exchange that the caller, the engine and a writer thread share. Used by
// http_client.cpp only.
//
// Every exchange of every client runs on the one multi handle. It owns the connection cache and the
// DNS cache, so connections are shared by all clients, and its wake-up socket pair is the only
// descriptor paid besides the sockets themselves: an exchange in flight costs one socket. The
// caller's thread waits on a condition variable of its own (no descriptor) until the engine reports
// the end of its transfer. (libcurl 7.88 cannot share one connection cache between threads safely,
// which is why the cache lives on this one thread.)
//
// Nothing slow runs on the engine thread: bodies bound for the disk go through a bounded buffer to
// a writer thread of their exchange (the transfer pauses while the buffer is full), and a cancelled
// transfer still resolving its host name leaves without waiting for the resolver
// (CURLOPT_QUICK_EXIT). A caller whose exchange is cancelled or runs out of time returns at once,
// whatever the engine is doing: the transfer's state is shared by the caller, the engine and the
// writer, and the callbacks stop touching the caller's objects once it has gone.
//
// Idle connections: at most kMaxIdlePerOrigin per origin are kept. An exchange "keeps" its
// connection only while fewer than that many keeping exchanges of its origin are in flight; the
// others open a connection of their own and close it when they end. libcurl reuses an idle
// connection before it opens one, so the kept connections of an origin never outnumber that limit. Once no
// transfer has run for the idle time-out, the thread closes the multi handle (every connection and
// the socket pair) and ends; the next exchange starts it again. While transfers run, libcurl itself
// closes connections idle for longer than the time-out (CURLOPT_MAXAGE_CONN) as exchanges start.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "sidecar/base/error.hpp"
#include "sidecar/http/http_client.hpp"

namespace sidecar {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// libcurl's texts begin with a capital; error texts here are lower case. Names and acronyms
// ("SSL certificate problem", "OpenSSL SSL_connect") keep their case.
std::string LowerFirstWord(std::string text);

// One exchange: shared by the caller, the engine (from hand-over until it lets go of the handle) and
// the writer thread, so whichever leaves last frees it and no callback touches freed memory.
struct Transfer {
  // Fixed before the engine sees the transfer.
  std::unique_ptr<CURL, EasyDeleter> easy;
  SlistPtr headerList;
  std::string noProxy;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string origin;
  std::string url;             // as the caller gave it
  bool sameOriginOnly = true;  // a redirect to another origin ends the exchange
  bool publicAddressesOnly = false;
  bool viaProxy = false;  // a proxy may carry the exchange: its address is the one connected to
  bool fresh = false;     // the caller asked for a new connection
  std::size_t maxBody = HttpClient::kUnlimited;
  bool toWriter = false;  // onHeaders and the sink run on a writer thread
  // The caller's own objects: used by the callbacks only under `mu` and while `abandoned` is false.
  const HeadersFn* onHeaders = nullptr;  // in-engine callbacks
  const BodySink* sink = nullptr;
  std::string_view upload;  // a request body larger than kInlineBodyMax
  std::size_t uploadPos = 0;

  // Engine thread only.
  bool keeper = false;

  std::mutex mu;
  std::condition_variable_any changed;  // the caller waits on it for the end
  std::condition_variable writerWake;   // the writer waits on it for work
  // Guarded by `mu`.
  bool abandoned = false;          // the caller has returned
  bool ended = false;              // the engine has let go of the handle
  std::optional<CURLcode> result;  // empty when stopped or not started
  std::string failure;             // the engine could not run the transfer
  HttpResponse resp;
  // Headers of the response being received; a status line starts a new block, so only the last
  // response (after redirects and 100 Continue) is kept.
  int blockStatus = 0;
  HttpHeaders blockHeaders;
  bool headersDone = false;     // the final response's headers are fixed (first body byte seen)
  bool refused = false;         // onHeaders declined the body
  std::string refusedRedirect;  // the origin a redirect led to, when that ended the exchange
  std::string refusedAddress;   // the local address or host a result URL led to
  std::optional<Error> sinkErr;
  // Writer hand-over.
  bool headersPending = false;  // fixed headers wait for the writer's onHeaders
  bool paused = false;          // the write callback paused the transfer
  std::string pending;          // body bytes not yet taken by the writer
  bool writerDone = false;
  bool writerIdle = false;  // the writer waits for work

  bool CompleteLocked() const { return ended && (!toWriter || writerDone); }

  // Fixes the final status and headers (with `mu` held).
  void FixHeadersLocked() {
    headersDone = true;
    long code = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &code);
    resp.status = code != 0 ? static_cast<int>(code) : blockStatus;
    resp.headers = std::move(blockHeaders);
    blockHeaders.clear();
  }
};

// The one multi handle and its thread. Each turn of the thread follows libcurl's multi interface:
// wait for work, admit new transfers, apply cancels and resumes, perform, reap finished transfers,
// poll.
class Engine {
 public:
  static Engine& Get();

  // Hands the transfer over; its end is reported through `t->ended`.
  void Start(std::shared_ptr<Transfer> t);

  // Stops the transfer at the engine's next turn (its connection is closed).
  void Stop(std::shared_ptr<Transfer> t) { queue(cancels, std::move(t)); }

  // Lets a paused transfer go on.
  void Resume(std::shared_ptr<Transfer> t) { queue(resumes, std::move(t)); }

  // Closes every idle connection when no transfer is running (at the engine's next turn).
  void DropIdleConnections();

  void SetIdleTimeout(std::chrono::milliseconds d);
  std::chrono::milliseconds IdleTimeout();

 private:
  using TransferPtr = std::shared_ptr<Transfer>;

  Engine();

  void queue(std::vector<TransferPtr>& to, TransferPtr t);
  void wakeLocked();
  void ensureThreadLocked();

  // The thread's turns, and the steps of one turn.
  void loop();
  bool waitForWork();
  bool waitWhileIdleLocked(std::unique_lock<std::mutex>& lock);
  bool openMultiLocked();
  void admitNew();
  void applyCancels();
  void applyResumes();
  void reapFinished();
  void failAll(CURLMcode mc);

  void release(Transfer& t);
  void closeMultiLocked();

  std::mutex mu;
  std::condition_variable quiet;  // the engine waits on it while no transfer is in flight
  std::vector<TransferPtr> incoming;
  std::vector<TransferPtr> cancels;
  std::vector<TransferPtr> resumes;
  CURLM* multi = nullptr;  // created and closed by the engine thread, under `mu`
  bool threadRunning = false;
  // The engine's thread; the one before is joined when the next starts. Never destroyed, as the
  // engine is not.
  std::thread thread;
  bool dropIdle = false;
  std::chrono::milliseconds idleTimeout;

  // Engine thread only. Empty whenever the thread ends, so a restarted thread finds them so.
  std::vector<TransferPtr> added;   // on the multi handle
  std::vector<TransferPtr> adding;  // this turn's share of the queues
  std::vector<TransferPtr> cancelling;
  std::vector<TransferPtr> resuming;
  std::unordered_map<std::string, int> keepers;  // keeping transfers in flight per origin
};

}  // namespace sidecar
