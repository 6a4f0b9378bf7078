#include "sidecar/http/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "sidecar/base/text.hpp"
#include "sidecar/http/url.hpp"

namespace sidecar {

namespace {

// Longest single wait of the transfer loop; new exchanges and cancels wake it earlier through
// curl_multi_wakeup.
constexpr std::chrono::milliseconds kPollInterval{1000};
constexpr long kMaxRedirects = 10;
constexpr std::chrono::seconds kKeepAliveIdle{30};
constexpr std::chrono::seconds kKeepAliveInterval{15};

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// libcurl's texts begin with a capital; error texts here are lower case. Names and acronyms
// ("SSL certificate problem", "OpenSSL SSL_connect") keep their case.
std::string lowerFirst(std::string s) {
  const auto wordEnd = std::min(s.find_first_of(" :"), s.size());
  const bool plainWord = wordEnd > 1 && std::none_of(s.begin() + 1, s.begin() + static_cast<std::ptrdiff_t>(wordEnd),
                                                     [](char c) { return std::isupper(static_cast<unsigned char>(c)); });
  if (plainWord && std::isupper(static_cast<unsigned char>(s[0])))
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

const char* envOrNull(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

// "Get", "Post", "Delete": how the method names the operation in error texts.
std::string opName(std::string_view method) {
  std::string op = ToLowerASCII(method);
  if (!op.empty()) op[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(op[0])));
  return op;
}

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return StrCat(d.count() / 1000, "s");
  return StrCat(d.count(), "ms");
}

bool validHeaderPart(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

}  // namespace

// ---- The transfer engine ----
//
// Every exchange of every client runs on one libcurl multi handle driven by one thread. The multi
// handle owns the connection cache and the DNS cache, so connections are shared by all clients, and
// its wake-up socket pair is the only descriptor paid besides the sockets themselves: an exchange
// in flight costs one socket. The caller's thread waits on a condition variable of its own (no
// descriptor) until the engine reports the end of its transfer. (libcurl 7.88 cannot share one
// connection cache between threads safely, which is why the cache lives on this one thread.)
//
// Idle connections: at most kMaxIdlePerOrigin per origin are kept. An exchange "keeps" its
// connection only while fewer than that many keeping exchanges of its origin are in flight; the
// others open a connection of their own and close it when they end. libcurl reuses an idle
// connection before it opens one, so the kept connections of an origin never outnumber that limit. Once no
// transfer has run for the idle time-out, the thread closes the multi handle (every connection and
// the socket pair) and ends; the next exchange starts it again. While transfers run, libcurl itself
// closes connections idle for longer than the time-out (CURLOPT_MAXAGE_CONN) as exchanges start.
namespace {

constexpr int kMaxIdlePerOrigin = 2;
constexpr std::chrono::seconds kDefaultIdleTimeout{90};

// One exchange as the engine sees it. Lives on the caller's stack; the caller does not leave
// before `done` is set, so the engine's pointers to it stay valid.
struct Transfer {
  CURL* easy = nullptr;
  std::string origin;
  bool fresh = false;  // the caller asked for a new connection
  // Engine thread only.
  bool keeper = false;
  // Guarded by the engine's mutex.
  bool done = false;
  bool cancelRequested = false;
  std::optional<CURLcode> result;  // empty when cancelled or not started
  std::string failure;             // the engine could not run the transfer
  std::condition_variable ended;
};

class Engine {
 public:
  static Engine& Get() {
    // Never destroyed: exchanges of abandoned job threads may still run at process exit.
    static Engine* engine = new Engine();
    return *engine;
  }

  // Runs the transfer to its end or until `token` is cancelled; false when cancelled first.
  bool Run(Transfer& t, const std::stop_token& token) {
    {
      std::unique_lock lock(mu);
      incoming.push_back(&t);
      ensureThreadLocked();
      wakeLocked();
    }
    struct Canceller {
      Engine* engine;
      Transfer* t;
      void operator()() const noexcept { engine->cancel(*t); }
    };
    std::stop_callback<Canceller> onCancel(token, Canceller{this, &t});
    std::unique_lock lock(mu);
    t.ended.wait(lock, [&] { return t.done; });
    return !t.cancelRequested || t.result.has_value();
  }

  // Closes every idle connection when no transfer is running (at the engine's next turn).
  void DropIdleConnections() {
    std::lock_guard lock(mu);
    if (!threadRunning) return;  // nothing open
    dropIdle = true;
    wakeLocked();
  }

  void SetIdleTimeout(std::chrono::milliseconds d) {
    std::lock_guard lock(mu);
    idleTimeout = d;
    wakeLocked();
  }

  std::chrono::milliseconds IdleTimeout() {
    std::lock_guard lock(mu);
    return idleTimeout;
  }

 private:
  Engine() {
    // Test-only: lets tests of the built binary see the idle sweep without waiting 90 s.
    if (const char* v = envOrNull("ORVANE_TEST_HTTP_IDLE_TIMEOUT_MS")) {
      const long ms = std::strtol(v, nullptr, 10);
      if (ms > 0) idleTimeout = std::chrono::milliseconds(ms);
    }
  }

  void cancel(Transfer& t) {
    std::lock_guard lock(mu);
    if (t.done || t.cancelRequested) return;
    t.cancelRequested = true;
    cancels.push_back(&t);
    wakeLocked();
  }

  void wakeLocked() {
    if (multi != nullptr) curl_multi_wakeup(multi);  // safe from any thread
    quiet.notify_one();
  }

  void ensureThreadLocked() {
    if (threadRunning) return;
    threadRunning = true;
    try {
      // Detached: the engine is never destroyed, and a thread that has cleared `threadRunning`
      // touches nothing of it any more.
      std::thread([this] { loop(); }).detach();
    } catch (const std::system_error& e) {
      threadRunning = false;
      for (Transfer* t : incoming) finishLocked(*t, StrCat("cannot start the transfer thread: ", e.what()));
      incoming.clear();
    }
  }

  void finishLocked(Transfer& t, std::string failure = {}) {
    t.failure = std::move(failure);
    t.done = true;
    std::erase(cancels, &t);  // a cancel that came too late must not reach a finished transfer
    t.ended.notify_one();  // under the lock: the waiter cannot leave (and free `t`) before this returns
  }

  void loop() {
    std::vector<Transfer*> added;
    std::vector<Transfer*> adding;
    std::vector<Transfer*> cancelling;
    std::unordered_map<std::string, int> keepers;  // keeping transfers in flight per origin
    for (;;) {
      {
        std::unique_lock lock(mu);
        if (added.empty()) {
          // Nothing in flight: wait for work; close everything once the idle time-out passes.
          const auto idleSince = Clock::now();
          while (incoming.empty() && !dropIdle) {
            if (quiet.wait_until(lock, idleSince + idleTimeout) == std::cv_status::timeout &&
                Clock::now() >= idleSince + idleTimeout && incoming.empty()) {
              closeMultiLocked();
              threadRunning = false;
              return;
            }
          }
          if (dropIdle) closeMultiLocked();
        }
        dropIdle = false;
        if (multi == nullptr && !incoming.empty()) {
          multi = curl_multi_init();
          if (multi == nullptr) {
            for (Transfer* t : incoming) finishLocked(*t, "cannot create a transfer handle");
            incoming.clear();
            threadRunning = false;
            return;
          }
        }
        adding.swap(incoming);
        cancelling.swap(cancels);
      }

      for (Transfer* t : adding) {
        int& inFlight = keepers[t->origin];
        t->keeper = inFlight < kMaxIdlePerOrigin;
        if (t->fresh) curl_easy_setopt(t->easy, CURLOPT_FRESH_CONNECT, 1L);
        if (t->keeper) {
          ++inFlight;
        } else {
          // A surplus exchange: a connection of its own, closed when it ends (taking an idle one
          // would only close it under a keeping exchange that is about to need it).
          curl_easy_setopt(t->easy, CURLOPT_FRESH_CONNECT, 1L);
          curl_easy_setopt(t->easy, CURLOPT_FORBID_REUSE, 1L);
        }
        if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
          release(*t, keepers);
          std::lock_guard lock(mu);
          finishLocked(*t, "cannot start the transfer");
          continue;
        }
        added.push_back(t);
      }
      adding.clear();
      for (Transfer* t : cancelling) {
        if (auto it = std::find(added.begin(), added.end(), t); it != added.end()) {
          // Leaving the multi handle closes the connection of an unfinished transfer.
          curl_multi_remove_handle(multi, t->easy);
          release(*t, keepers);
          added.erase(it);
        }
        std::lock_guard lock(mu);
        finishLocked(*t);
      }
      cancelling.clear();
      if (added.empty()) continue;

      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        const CURLcode code = msg->data.result;
        auto it = std::find_if(added.begin(), added.end(), [easy](Transfer* t) { return t->easy == easy; });
        if (it == added.end()) continue;
        Transfer* t = *it;
        added.erase(it);
        curl_multi_remove_handle(multi, easy);
        release(*t, keepers);
        std::lock_guard lock(mu);
        t->result = code;
        finishLocked(*t);
      }
      if (mc == CURLM_OK) mc = curl_multi_poll(multi, nullptr, 0, static_cast<int>(kPollInterval.count()), nullptr);
      if (mc != CURLM_OK) {
        // The multi handle is unusable: every transfer on it fails, and the next ones get a new one.
        const std::string why = lowerFirst(curl_multi_strerror(mc));
        for (Transfer* t : added) curl_multi_remove_handle(multi, t->easy);
        std::lock_guard lock(mu);
        for (Transfer* t : added) finishLocked(*t, why);
        added.clear();
        keepers.clear();
        closeMultiLocked();
      }
    }
  }

  void release(Transfer& t, std::unordered_map<std::string, int>& keepers) {
    if (!t.keeper) return;
    t.keeper = false;
    if (auto it = keepers.find(t.origin); it != keepers.end() && --it->second <= 0) keepers.erase(it);
  }

  void closeMultiLocked() {
    if (multi == nullptr) return;
    curl_multi_cleanup(std::exchange(multi, nullptr));  // closes every cached connection
  }

  std::mutex mu;
  std::condition_variable quiet;  // the engine waits on it while no transfer is in flight
  std::vector<Transfer*> incoming;
  std::vector<Transfer*> cancels;
  CURLM* multi = nullptr;  // created and closed by the engine thread, under `mu`
  bool threadRunning = false;
  bool dropIdle = false;
  std::chrono::milliseconds idleTimeout = kDefaultIdleTimeout;
};

}  // namespace

struct HttpClient::State {
  // Set by CloseIdleConnections: the next exchange of this client opens a connection of its own,
  // even when the idle ones could not be closed because other exchanges were running.
  std::atomic<bool> freshNext{false};
};


namespace {

// State of one exchange, shared with libcurl's callbacks.
struct Exchange {
  CURL* easy = nullptr;
  std::size_t maxBody = HttpClient::kUnlimited;
  const HeadersFn* onHeaders = nullptr;
  const BodySink* sink = nullptr;

  HttpResponse resp;
  // Headers of the response being received; a status line starts a new block, so only the last
  // response (after redirects and 100 Continue) is kept.
  int blockStatus = 0;
  HttpHeaders blockHeaders;
  bool headersDone = false;  // the final response's headers are fixed (first body byte seen)
  bool refused = false;      // onHeaders declined the body
  std::optional<Error> sinkErr;

  // Fixes the final status and headers; false when the caller does not want the body.
  bool FinishHeaders() {
    headersDone = true;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    resp.status = code != 0 ? static_cast<int>(code) : blockStatus;
    resp.headers = std::move(blockHeaders);
    blockHeaders.clear();
    if (onHeaders != nullptr && *onHeaders && !(*onHeaders)(resp.status, resp.headers)) {
      refused = true;
      return false;
    }
    return true;
  }
};

std::size_t onHeaderLine(char* data, std::size_t size, std::size_t n, void* userp) {
  auto* x = static_cast<Exchange*>(userp);
  const std::size_t len = size * n;
  if (x->headersDone) return len;  // trailers after the body
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  try {
    if (line.starts_with("HTTP/")) {
      x->blockHeaders.clear();
      x->blockStatus = 0;
      const auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        int status = 0;
        auto rest = line.substr(sp + 1);
        std::from_chars(rest.data(), rest.data() + rest.size(), status);
        x->blockStatus = status;
      }
    } else if (line.empty()) {
      // End of one header block; whether it is the final one is known at the first body byte or
      // at the end of the exchange.
    } else if (line.front() == ' ' || line.front() == '\t') {
      if (!x->blockHeaders.empty()) {
        x->blockHeaders.back().second.append(" ").append(trimmed(line));
      }
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      x->blockHeaders.emplace_back(std::string(trimmed(line.substr(0, colon))),
                                   std::string(trimmed(line.substr(colon + 1))));
    }
  } catch (const std::exception&) {
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

std::size_t onBodyData(char* data, std::size_t size, std::size_t n, void* userp) {
  auto* x = static_cast<Exchange*>(userp);
  const std::size_t len = size * n;
  try {
    if (!x->headersDone) {
      if (!x->FinishHeaders()) return CURL_WRITEFUNC_ERROR;
      if (x->sink == nullptr) {
        curl_off_t announced = -1;
        curl_easy_getinfo(x->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        if (announced > 0) x->resp.body.reserve(std::min(static_cast<std::size_t>(announced), x->maxBody));
      }
    }
    const std::string_view chunk(data, len);
    if (x->sink != nullptr) {
      if (!*x->sink) return len;  // no sink: the body is read and dropped
      if (auto st = (*x->sink)(chunk); !st) {
        x->sinkErr = std::move(st.error());
        return CURL_WRITEFUNC_ERROR;
      }
      return len;
    }
    const std::size_t room = x->maxBody - x->resp.body.size();
    if (len > room) {
      // Keep what fits and stop the transfer: the rest is never read.
      x->resp.body.append(chunk.substr(0, room));
      x->resp.truncated = true;
      return CURL_WRITEFUNC_ERROR;
    }
    x->resp.body.append(chunk);
    return len;
  } catch (const std::exception& e) {
    x->sinkErr = Error(StrCat("read body: ", e.what()));
    return CURL_WRITEFUNC_ERROR;
  }
}

// Proxies come from the environment like elsewhere on the system. libcurl reads http_proxy,
// https_proxy, HTTPS_PROXY, all_proxy and no_proxy/NO_PROXY itself; it ignores upper-case HTTP_PROXY
// because a CGI program can have it set from a request's Proxy header. This is not a CGI program,
// so HTTP_PROXY is honoured as well unless REQUEST_METHOD says we run under CGI. Loopback hosts are
// never proxied.
void applyProxySettings(CURL* easy, std::string_view url, std::string& noProxy) {
  const char* envNoProxy = envOrNull("no_proxy");
  if (envNoProxy == nullptr) envNoProxy = envOrNull("NO_PROXY");
  if (envNoProxy != nullptr && std::string_view(envNoProxy) == "*") {
    noProxy = "*";
  } else {
    noProxy = envNoProxy != nullptr ? StrCat(envNoProxy, ",") : std::string();
    noProxy += "localhost,127.0.0.0/8,::1";
  }
  curl_easy_setopt(easy, CURLOPT_NOPROXY, noProxy.c_str());

  if (EqualFoldASCII(SchemeOf(url), "http") && envOrNull("http_proxy") == nullptr && envOrNull("REQUEST_METHOD") == nullptr) {
    if (const char* upper = envOrNull("HTTP_PROXY")) curl_easy_setopt(easy, CURLOPT_PROXY, upper);
  }
}

// The error of a failed exchange in the shape `Get "<url>": <cause>`.
Error exchangeError(const HttpRequest& req, std::string_view cause, ErrorKind kind) {
  return Error(StrCat(opName(req.method), " ", GoQuote(RedactedURL(req.url)), ": ", cause), kind);
}

ErrorKind kindOf(CURLcode code) {
  switch (code) {
    case CURLE_OUT_OF_MEMORY:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_FAILED_INIT:
    case CURLE_URL_MALFORMAT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_UNKNOWN_OPTION:
      return ErrorKind::Other;
    default:
      return ErrorKind::Network;  // the exchange itself failed: resolve, connect, proxy, TLS, I/O, redirects
  }
}

// libcurl's detailed text for the failure, with the system's reason when libcurl left it out
// ("failed to connect to 127.0.0.1 port 1 after 0 ms: connection refused").
std::string causeText(CURL* easy, CURLcode code, const char* errbuf) {
  std::string cause = lowerFirst(errbuf[0] != '\0' ? std::string(trimmed(errbuf)) : curl_easy_strerror(code));
  // The system's reasons read "connection reset by peer", as everywhere else in error texts.
  for (int e = 1; e < 134; ++e) {
    const char* desc = strerrordesc_np(e);
    if (desc == nullptr || !std::isupper(static_cast<unsigned char>(desc[0]))) continue;
    if (auto at = cause.find(desc); at != std::string::npos) {
      cause.replace(at, std::strlen(desc), ToLowerASCII(desc));
    }
  }
  long osErr = 0;
  if (code == CURLE_COULDNT_CONNECT) curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErr);
  if (osErr != 0) {
    const char* desc = strerrordesc_np(static_cast<int>(osErr));
    std::string reason = ToLowerASCII(desc != nullptr ? desc : "unknown error");
    if (!ContainsFoldASCII(cause, reason)) {
      // libcurl's generic "Couldn't connect to server" gives way to the reason.
      constexpr std::string_view kGeneric = ": Couldn't connect to server";
      if (cause.ends_with(kGeneric)) cause.resize(cause.size() - kGeneric.size());
      cause += StrCat(": ", reason);
    }
  }
  if (code == CURLE_PARTIAL_FILE) cause = StrCat("unexpected EOF: ", cause);
  return cause;
}

}  // namespace

std::string_view HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return {};
}

void HttpGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Writes to a peer that went away must fail with EPIPE instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
  });
}

HttpClient::HttpClient(std::chrono::milliseconds t) : timeout(t), state(std::make_unique<State>()) { HttpGlobalInit(); }

HttpClient::~HttpClient() = default;

void HttpClient::CloseIdleConnections() {
  state->freshNext = true;
  Engine::Get().DropIdleConnections();
}

void SetHttpIdleTimeoutForTesting(std::chrono::milliseconds timeout) { Engine::Get().SetIdleTimeout(timeout); }

Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& req, std::size_t maxBody) {
  return exchange(ctx, req, maxBody, nullptr, nullptr);
}

Result<HttpResponse> HttpClient::Stream(const Context& ctx, const HttpRequest& req, const HeadersFn& onHeaders,
                                        const BodySink& sink) {
  return exchange(ctx, req, kUnlimited, &onHeaders, &sink);
}

namespace {

// How long an exchange may take: the client's limit, or less when the context's deadline comes
// first; zero means no limit at all.
struct ExchangeLimit {
  std::chrono::milliseconds limit;
  bool isDeadline = false;  // the context's deadline, not the client's limit
};

Result<ExchangeLimit> exchangeLimit(const Context& ctx, const HttpRequest& req, std::chrono::milliseconds timeout) {
  if (auto err = ctx.Err()) return std::unexpected(exchangeError(req, err->message, err->kind));
  ExchangeLimit out{std::max(timeout, std::chrono::milliseconds::zero())};
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero())
      return std::unexpected(exchangeError(req, DeadlineExceededError().message, ErrorKind::Timeout));
    if (out.limit <= std::chrono::milliseconds::zero() || left < out.limit) out = {left, true};
  }
  return out;
}

std::string upperMethod(const HttpRequest& req) {
  std::string m(req.method.empty() ? "GET" : req.method);
  for (char& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return m;
}

// The caller's headers, minus libcurl's own additions that the services do not expect.
Result<SlistPtr> buildHeaderList(const HttpRequest& req, bool sendsBody) {
  for (const auto& [name, value] : req.headers) {
    if (name.empty() || !validHeaderPart(name) || name.find(':') != std::string::npos || !validHeaderPart(value))
      return std::unexpected(exchangeError(req, StrCat("invalid header field ", GoQuote(name)), ErrorKind::Other));
  }
  SlistPtr headerList;
  auto addHeader = [&](const std::string& line) {
    curl_slist* head = curl_slist_append(headerList.get(), line.c_str());
    if (head == nullptr) return false;  // the list so far stays intact and owned
    (void)headerList.release();
    headerList.reset(head);
    return true;
  };
  bool hasContentType = false;
  bool hasExpect = false;
  bool headersOk = true;
  for (const auto& [name, value] : req.headers) {
    hasContentType = hasContentType || EqualFoldASCII(name, "Content-Type");
    hasExpect = hasExpect || EqualFoldASCII(name, "Expect");
    // "Name;" is libcurl's way to send a header with an empty value.
    headersOk = headersOk && addHeader(value.empty() ? StrCat(name, ";") : StrCat(name, ": ", value));
  }
  // No "Expect: 100-continue" pause before large bodies, and no form content type by default.
  if (sendsBody && !hasExpect) headersOk = headersOk && addHeader("Expect:");
  if (sendsBody && !hasContentType) headersOk = headersOk && addHeader("Content-Type:");
  if (!headersOk) return std::unexpected(exchangeError(req, "out of memory", ErrorKind::Other));
  return headerList;
}

// Everything the handle needs before it runs. The buffers passed in (error text, header list,
// proxy exclusions, the exchange's state) must outlive the transfer.
void setUpHandle(CURL* easy, const HttpRequest& req, const std::string& method, bool sendsBody,
                 std::chrono::milliseconds limit, char* errbuf, curl_slist* headerList, std::string& noProxy,
                 Exchange& x) {
  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(kKeepAliveIdle.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(kKeepAliveInterval.count()));
  // While transfers run, libcurl closes connections idle for longer than this as exchanges start.
  const auto idleSeconds = std::chrono::ceil<std::chrono::seconds>(Engine::Get().IdleTimeout());
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(std::max<std::int64_t>(idleSeconds.count(), 1)));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* caFile = envOrNull("SSL_CERT_FILE")) curl_easy_setopt(easy, CURLOPT_CAINFO, caFile);
  if (const char* caDir = envOrNull("SSL_CERT_DIR")) curl_easy_setopt(easy, CURLOPT_CAPATH, caDir);
  applyProxySettings(easy, req.url, noProxy);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeaderLine);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBodyData);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &x);

  if (method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (method != "POST") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (sendsBody) {
    // The transport reads the caller's buffer directly: no copy of a large body.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
  }
}

// The reply, or the error, of a transfer that ran to its end with `code`.
Result<HttpResponse> exchangeOutcome(const HttpRequest& req, CURL* easy, CURLcode code, const char* errbuf,
                                     const ExchangeLimit& limit, Exchange& x) {
  if (code == CURLE_WRITE_ERROR && (x.resp.truncated || x.refused)) {
    return std::move(x.resp);  // stopped on purpose: byte limit reached, or the caller declined the body
  }
  if (x.sinkErr) return std::unexpected(std::move(*x.sinkErr));
  if (code == CURLE_OPERATION_TIMEDOUT) {
    if (limit.isDeadline)
      return std::unexpected(exchangeError(req, DeadlineExceededError().message, ErrorKind::Timeout));
    return std::unexpected(exchangeError(
        req, StrCat("timeout after ", durationText(limit.limit), " (", causeText(easy, code, errbuf), ")"),
        ErrorKind::Timeout));
  }
  if (code != CURLE_OK) return std::unexpected(exchangeError(req, causeText(easy, code, errbuf), kindOf(code)));

  if (!x.headersDone) x.FinishHeaders();  // a reply without body: the headers are final now
  return std::move(x.resp);
}

}  // namespace

Result<HttpResponse> HttpClient::exchange(const Context& ctx, const HttpRequest& req, std::size_t maxBody,
                                          const HeadersFn* onHeaders, const BodySink* sink) {
  Result<ExchangeLimit> limit = exchangeLimit(ctx, req, timeout);
  if (!limit) return std::unexpected(limit.error());
  const std::string method = upperMethod(req);
  const bool sendsBody = method == "POST" || !req.body.empty();
  Result<SlistPtr> headerList = buildHeaderList(req, sendsBody);
  if (!headerList) return std::unexpected(headerList.error());

  std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  if (!handle) return std::unexpected(exchangeError(req, "cannot create a transfer handle", ErrorKind::Other));
  char errbuf[CURL_ERROR_SIZE] = {};
  Exchange x;
  x.easy = handle.get();
  x.maxBody = maxBody;
  x.onHeaders = onHeaders;
  x.sink = sink;
  std::string noProxy;
  setUpHandle(handle.get(), req, method, sendsBody, limit->limit, errbuf, headerList->get(), noProxy, x);

  Transfer transfer;
  transfer.easy = handle.get();
  transfer.origin = OriginOf(req.url);
  transfer.fresh = state->freshNext.exchange(false);
  if (!Engine::Get().Run(transfer, ctx.Token()))
    return std::unexpected(exchangeError(req, CancelledError().message, ErrorKind::Cancelled));
  if (!transfer.result) return std::unexpected(exchangeError(req, transfer.failure, ErrorKind::Other));
  return exchangeOutcome(req, handle.get(), *transfer.result, errbuf, *limit, x);
}

namespace {
std::string baseURL(const char* envName, std::string_view fallback) {
  std::string url(fallback);
  if (const char* v = envOrNull(envName)) url = v;
  if (url.ends_with('/')) url.pop_back();
  return url;
}
}  // namespace

std::string ReplicateBaseURL() { return baseURL("ORVANE_REPLICATE_BASE_URL", "https://api.replicate.com/v1"); }
std::string FreepikBaseURL() { return baseURL("ORVANE_FREEPIK_BASE_URL", "https://api.freepik.com/v1/ai"); }
std::string GeminiBaseURL() {
  return baseURL("ORVANE_GEMINI_BASE_URL", "https://generativelanguage.googleapis.com/v1beta/models");
}

}  // namespace sidecar
