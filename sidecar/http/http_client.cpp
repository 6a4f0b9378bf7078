// Over 600 lines: one exchange from set-up to outcome (options, libcurl callbacks, writer thread, error texts) reads as one.
#include "sidecar/http/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>

#include "sidecar/base/footprint.hpp"
#include "sidecar/base/logger.hpp"
#include "sidecar/base/text.hpp"
#include "sidecar/http/curl_loader.hpp"
#include "sidecar/http/http_engine.hpp"
#include "sidecar/http/url.hpp"

namespace sidecar {

namespace {

constexpr long kMaxRedirects = 10;
constexpr std::chrono::seconds kKeepAliveIdle{30};
constexpr std::chrono::seconds kKeepAliveInterval{15};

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
  if (!op.empty()) op[0] = UpperASCII(op[0]);
  return op;
}

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return StrCat(d.count() / 1000, "s");
  return StrCat(d.count(), "ms");
}

bool validHeaderPart(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Request bodies up to this size are copied into the handle (libcurl sends them with the headers,
// copying them in any case); larger ones are read from the caller's buffer while it waits.
constexpr std::size_t kInlineBodyMax = 64 * 1024;
// Body bytes waiting for a writer thread; the transfer pauses beyond. The writer writes one batch
// while the next fills, so an exchange holds at most twice this.
constexpr std::size_t kWriterBufferBytes = 256 * 1024;
// A writer waiting for work is woken once this much is there (or the transfer paused or ended).
constexpr std::size_t kWriterBatchBytes = 64 * 1024;
static_assert(kWriterBatchBytes <= kWriterBufferBytes);
// How long past its limit a caller waits for the engine to report libcurl's own time-out (which
// names what was going on) before it gives up on its own.
constexpr std::chrono::milliseconds kTimeoutGrace{250};

}  // namespace

struct HttpClient::State {
  // Set by CloseIdleConnections: the next exchange of this client opens a connection of its own,
  // even when the idle ones could not be closed because other exchanges were running.
  std::atomic<bool> freshNext{false};
};

namespace {

std::size_t onHeaderLine(char* data, std::size_t size, std::size_t n, void* userp) {
  auto* transfer = static_cast<Transfer*>(userp);
  const std::size_t len = size * n;
  std::lock_guard lock(transfer->mu);
  if (transfer->headersDone) return len;  // trailers after the body
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  try {
    if (line.starts_with("HTTP/")) {
      transfer->blockHeaders.clear();
      transfer->blockStatus = 0;
      const auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        int status = 0;
        auto rest = line.substr(sp + 1);
        std::from_chars(rest.data(), rest.data() + rest.size(), status);
        transfer->blockStatus = status;
      }
    } else if (line.empty()) {
      // End of one header block; whether it is the final one is known at the first body byte or
      // at the end of the exchange.
    } else if (line.front() == ' ' || line.front() == '\t') {
      if (!transfer->blockHeaders.empty()) {
        transfer->blockHeaders.back().second.append(" ").append(trimmed(line));
      }
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      transfer->blockHeaders.emplace_back(std::string(trimmed(line.substr(0, colon))),
                                          std::string(trimmed(line.substr(colon + 1))));
    }
  } catch (const std::exception&) {
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

// Runs before every request of an exchange, the first and each redirect's, once connected but
// before a byte of the request is sent: a request bound to its origin never reaches another one,
// and a result is never fetched from this machine or its network unless the service is there too.
int onPrerequest(void* userp, char* ip, char* /*localIp*/, int /*port*/, int /*localPort*/) {
  auto* transfer = static_cast<Transfer*>(userp);
  if (!transfer->sameOriginOnly && !transfer->publicAddressesOnly) return CURL_PREREQFUNC_OK;
  const char* url = nullptr;
  if (curl_easy_getinfo(transfer->easy.get(), CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || url == nullptr)
    return CURL_PREREQFUNC_ABORT;
  try {
    std::string refusedAddress;
    if (transfer->publicAddressesOnly) {
      // Through a proxy the address connected to is the proxy's (often a private one): there the
      // host as written is checked, and the proxy resolves the rest.
      if (NamesLocalHost(url)) {
        refusedAddress = OriginOf(url);
      } else if (!transfer->viaProxy && ip != nullptr && IsLocalAddress(ip)) {
        refusedAddress = ip;
      }
    }
    const bool elsewhere = transfer->sameOriginOnly && !SameOrigin(url, transfer->url);
    if (refusedAddress.empty() && !elsewhere) return CURL_PREREQFUNC_OK;
    std::lock_guard lock(transfer->mu);
    if (!refusedAddress.empty()) {
      transfer->refusedAddress = std::move(refusedAddress);
    } else {
      transfer->refusedRedirect = OriginOf(url);
    }
  } catch (const std::exception&) {
    // Out of memory: nothing is sent.
  }
  return CURL_PREREQFUNC_ABORT;
}

// Body bytes bound for a writer thread: kept in the bounded buffer, or the transfer pauses (libcurl
// hands the same bytes again once resumed).
std::size_t toWriter(Transfer* transfer, std::string_view chunk) {
  if (transfer->abandoned || transfer->refused || transfer->sinkErr) return CURL_WRITEFUNC_ERROR;
  if (!transfer->headersDone) {
    transfer->FixHeadersLocked();
    transfer->headersPending = true;
  }
  if (transfer->headersPending ||
      (!transfer->pending.empty() && transfer->pending.size() + chunk.size() > kWriterBufferBytes)) {
    transfer->paused = true;
    transfer->writerWake.notify_one();
    return CURL_WRITEFUNC_PAUSE;
  }
  transfer->pending.append(chunk);
  // An idle writer is woken for a batch worth a write, not for every piece; the rest waits for the
  // next piece, a full buffer or the end.
  if (transfer->writerIdle && transfer->pending.size() >= kWriterBatchBytes) transfer->writerWake.notify_one();
  return chunk.size();
}

std::size_t onBodyData(char* data, std::size_t size, std::size_t n, void* userp) {
  auto* transfer = static_cast<Transfer*>(userp);
  const std::size_t len = size * n;
  const std::string_view chunk(data, len);
  std::lock_guard lock(transfer->mu);
  try {
    if (transfer->toWriter) return toWriter(transfer, chunk);
    if (transfer->abandoned) return CURL_WRITEFUNC_ERROR;  // the caller's sink and onHeaders are gone
    if (!transfer->headersDone) {
      transfer->FixHeadersLocked();
      if (transfer->onHeaders != nullptr && *transfer->onHeaders &&
          !(*transfer->onHeaders)(transfer->resp.status, transfer->resp.headers)) {
        transfer->refused = true;
        return CURL_WRITEFUNC_ERROR;
      }
      if (transfer->sink == nullptr) {
        curl_off_t announced = -1;
        curl_easy_getinfo(transfer->easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        if (announced > 0)
          transfer->resp.body.reserve(std::min(static_cast<std::size_t>(announced), transfer->maxBody));
      }
    }
    if (transfer->sink != nullptr) {
      if (!*transfer->sink) return len;  // no sink: the body is read and dropped
      if (auto st = (*transfer->sink)(chunk); !st) {
        transfer->sinkErr = std::move(st.error());
        return CURL_WRITEFUNC_ERROR;
      }
      return len;
    }
    const std::size_t room = transfer->maxBody - transfer->resp.body.size();
    if (len > room) {
      // Keep what fits and stop the transfer: the rest is never read.
      transfer->resp.body.append(chunk.substr(0, room));
      transfer->resp.truncated = true;
      return CURL_WRITEFUNC_ERROR;
    }
    transfer->resp.body.append(chunk);
    return len;
  } catch (const std::exception& e) {
    transfer->sinkErr = Error(StrCat("read body: ", e.what()));
    return CURL_WRITEFUNC_ERROR;
  }
}

// A large request body, read from the caller's buffer while the caller is there.
std::size_t onReadBody(char* buf, std::size_t size, std::size_t n, void* userp) {
  auto* transfer = static_cast<Transfer*>(userp);
  std::lock_guard lock(transfer->mu);
  if (transfer->abandoned) return CURL_READFUNC_ABORT;
  const std::size_t len = std::min(size * n, transfer->upload.size() - transfer->uploadPos);
  std::memcpy(buf, transfer->upload.data() + transfer->uploadPos, len);
  transfer->uploadPos += len;
  return len;
}

// Rewinds the body for a redirect that keeps the method, or a retry on a fresh connection.
int onSeekBody(void* userp, curl_off_t offset, int origin) {
  auto* transfer = static_cast<Transfer*>(userp);
  std::lock_guard lock(transfer->mu);
  if (transfer->abandoned || origin != SEEK_SET || offset < 0 ||
      static_cast<std::size_t>(offset) > transfer->upload.size())
    return CURL_SEEKFUNC_FAIL;
  transfer->uploadPos = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// The writer thread of one exchange: runs onHeaders and the sink on the bytes the transfer leaves in
// the buffer, and lets a paused transfer go on once there is room. Ends with the transfer, at the
// first error, or when the caller has gone; the callbacks (and what they own) go with it.
void runWriter(const std::shared_ptr<Transfer>& transfer, const HeadersFn& onHeaders, const BodySink& sink) {
  std::string batch;
  std::unique_lock lock(transfer->mu);
  auto resumeLocked = [&] {
    if (!transfer->paused) return;
    transfer->paused = false;
    lock.unlock();
    Engine::Get().Resume(transfer);
    lock.lock();
  };
  // Whether the caller wants the body, asked outside the lock; nothing when onHeaders threw (the
  // error is noted). The status and headers are fixed by then: nothing changes them under the writer.
  auto askHeaders = [&]() -> std::optional<bool> {
    const int status = transfer->resp.status;
    const HttpHeaders& headers = transfer->resp.headers;
    lock.unlock();
    bool wanted = true;
    try {
      wanted = !onHeaders || onHeaders(status, headers);
    } catch (const std::exception& e) {
      lock.lock();
      transfer->sinkErr = Error(StrCat("read body: ", e.what()));
      return std::nullopt;
    }
    lock.lock();
    return wanted;
  };
  for (;;) {
    while (!(transfer->abandoned || transfer->headersPending || transfer->pending.size() >= kWriterBatchBytes ||
             transfer->ended || (transfer->paused && !transfer->pending.empty()))) {
      transfer->writerIdle = true;
      transfer->writerWake.wait(lock);
      transfer->writerIdle = false;
    }
    if (transfer->abandoned) break;
    if (transfer->headersPending) {
      const std::optional<bool> wanted = askHeaders();
      if (!wanted) break;
      transfer->headersPending = false;
      if (!*wanted) {
        transfer->refused = true;
        resumeLocked();  // the write callback then ends the transfer
        break;
      }
      resumeLocked();
      continue;
    }
    if (!transfer->pending.empty()) {
      batch.swap(transfer->pending);
      resumeLocked();  // the next batch fills while this one is written
      lock.unlock();
      Status wrote;
      try {
        if (sink) wrote = sink(batch);
      } catch (const std::exception& e) {
        wrote = Fail(StrCat("read body: ", e.what()));
      }
      batch.clear();
      lock.lock();
      if (!wrote) {
        transfer->sinkErr = std::move(wrote.error());
        break;
      }
      continue;
    }
    // Ended, everything written. A reply without a body fixes its headers only now.
    if (!transfer->headersDone && transfer->result == CURLE_OK) {
      transfer->FixHeadersLocked();
      const std::optional<bool> wanted = askHeaders();
      if (!wanted) break;
      transfer->refused = !*wanted;
    }
    break;
  }
  transfer->writerDone = true;
  const bool stop = !transfer->ended && (transfer->sinkErr || transfer->refused) && !transfer->abandoned;
  transfer->changed.notify_all();
  lock.unlock();
  if (stop) Engine::Get().Stop(transfer);  // no more bytes wanted: end the transfer now
}

// Sets the options of a handle and keeps the first one libcurl refused: each of them is part of the
// exchange's safety (http and https only, TLS verification, no proxy for loopback, the limits) or
// of its working, so an exchange without it does not run.
struct OptionSetter {
  CURL* easy;
  std::optional<std::string> refused;

  template <class V>
  void operator()(CURLoption opt, V value, const char* name) {
    if (refused) return;
    if (const CURLcode rc = curl_easy_setopt(easy, opt, value); rc != CURLE_OK)
      refused = StrCat("libcurl refused ", name, " (", LowerFirstWord(curl_easy_strerror(rc)), ")");
  }
};
#define SIDECAR_SETOPT(set, opt, value) set(opt, value, #opt)

// Proxies come from the environment like elsewhere on the system. libcurl reads http_proxy,
// https_proxy, HTTPS_PROXY, all_proxy and no_proxy/NO_PROXY itself; it ignores upper-case HTTP_PROXY
// because a CGI program can have it set from a request's Proxy header. This is not a CGI program,
// so HTTP_PROXY is honoured as well unless REQUEST_METHOD says we run under CGI. Loopback hosts are
// never proxied.
void applyProxySettings(OptionSetter& set, std::string_view url, std::string& noProxy) {
  const char* envNoProxy = envOrNull("no_proxy");
  if (envNoProxy == nullptr) envNoProxy = envOrNull("NO_PROXY");
  if (envNoProxy != nullptr && std::string_view(envNoProxy) == "*") {
    noProxy = "*";
  } else {
    noProxy = envNoProxy != nullptr ? StrCat(envNoProxy, ",") : std::string();
    noProxy += "localhost,127.0.0.0/8,::1";
  }
  SIDECAR_SETOPT(set, CURLOPT_NOPROXY, noProxy.c_str());

  if (EqualFoldASCII(SchemeOf(url), "http") && envOrNull("http_proxy") == nullptr &&
      envOrNull("REQUEST_METHOD") == nullptr) {
    if (const char* upper = envOrNull("HTTP_PROXY")) SIDECAR_SETOPT(set, CURLOPT_PROXY, upper);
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
    case CURLE_UNKNOWN_OPTION: return ErrorKind::Other;
    default: return ErrorKind::Network;  // the exchange itself failed: resolve, connect, proxy, TLS, I/O, redirects
  }
}

// libcurl's detailed text for the failure, with the system's reason when libcurl left it out
// ("failed to connect to 127.0.0.1 port 1 after 0 ms: connection refused").
std::string causeText(CURL* easy, CURLcode code, const char* errbuf) {
  std::string cause = LowerFirstWord(errbuf[0] != '\0' ? std::string(trimmed(errbuf)) : curl_easy_strerror(code));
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

// Whether a failed transfer provably sent nothing of its request: it failed before the request
// could go out (name lookup, connect, TLS handshake), or libcurl wrote not one byte of it. Anything
// else may have reached the service, which may then act on it.
bool nothingSent(CURL* easy, CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH: return true;
    default: break;
  }
  long headerBytes = -1;
  curl_off_t bodyBytes = -1;
  if (curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &headerBytes) != CURLE_OK) return false;
  if (curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &bodyBytes) != CURLE_OK) return false;
  return headerBytes == 0 && bodyBytes == 0;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view text) {
  const std::string copy(text);
  const time_t at = curl_getdate(copy.c_str(), nullptr);
  if (at < 0) return std::nullopt;
  // The clock counts nanoseconds: a date after 2262 would overflow it and wrap into the past.
  using Clock = std::chrono::system_clock;
  constexpr auto kLast = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
  if (at >= kLast) return Clock::time_point::max();
  return Clock::from_time_t(at);
}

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
  return exchange(ctx, req, maxBody, nullptr, nullptr, false);
}

Result<HttpResponse> HttpClient::Stream(const Context& ctx, const HttpRequest& req, const HeadersFn& onHeaders,
                                        const BodySink& sink) {
  return exchange(ctx, req, kUnlimited, &onHeaders, &sink, false);
}

Result<HttpResponse> HttpClient::StreamToWriter(const Context& ctx, const HttpRequest& req, const HeadersFn& onHeaders,
                                                const BodySink& sink) {
  return exchange(ctx, req, kUnlimited, &onHeaders, &sink, true);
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

std::string upperMethod(const HttpRequest& req) { return ToUpperASCII(req.method.empty() ? "GET" : req.method); }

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

// Everything the handle needs before it runs; the error names an option libcurl refused.
Status setUpHandle(Transfer& transfer, const HttpRequest& req, const std::string& method, bool sendsBody,
                   std::chrono::milliseconds limit) {
  CURL* easy = transfer.easy.get();
  OptionSetter set{easy, std::nullopt};
  SIDECAR_SETOPT(set, CURLOPT_URL, req.url.c_str());
  SIDECAR_SETOPT(set, CURLOPT_ERRORBUFFER, transfer.errbuf);
  SIDECAR_SETOPT(set, CURLOPT_NOSIGNAL, 1L);
  SIDECAR_SETOPT(set, CURLOPT_PROTOCOLS_STR, "http,https");
  SIDECAR_SETOPT(set, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  SIDECAR_SETOPT(set, CURLOPT_FOLLOWLOCATION, 1L);
  SIDECAR_SETOPT(set, CURLOPT_MAXREDIRS, kMaxRedirects);
  SIDECAR_SETOPT(set, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  SIDECAR_SETOPT(set, CURLOPT_TCP_KEEPALIVE, 1L);
  SIDECAR_SETOPT(set, CURLOPT_TCP_KEEPIDLE, static_cast<long>(kKeepAliveIdle.count()));
  SIDECAR_SETOPT(set, CURLOPT_TCP_KEEPINTVL, static_cast<long>(kKeepAliveInterval.count()));
  // While transfers run, libcurl closes connections idle for longer than this as exchanges start.
  const auto idleSeconds = std::chrono::ceil<std::chrono::seconds>(Engine::Get().IdleTimeout());
  SIDECAR_SETOPT(set, CURLOPT_MAXAGE_CONN, static_cast<long>(std::max<std::int64_t>(idleSeconds.count(), 1)));
  SIDECAR_SETOPT(set, CURLOPT_SSL_VERIFYPEER, 1L);
  SIDECAR_SETOPT(set, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* caFile = envOrNull("SSL_CERT_FILE")) SIDECAR_SETOPT(set, CURLOPT_CAINFO, caFile);
  if (const char* caDir = envOrNull("SSL_CERT_DIR")) SIDECAR_SETOPT(set, CURLOPT_CAPATH, caDir);
  applyProxySettings(set, req.url, transfer.noProxy);
  SIDECAR_SETOPT(set, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  SIDECAR_SETOPT(set, CURLOPT_HTTPHEADER, transfer.headerList.get());
  SIDECAR_SETOPT(set, CURLOPT_HEADERFUNCTION, &onHeaderLine);
  SIDECAR_SETOPT(set, CURLOPT_HEADERDATA, &transfer);
  SIDECAR_SETOPT(set, CURLOPT_WRITEFUNCTION, &onBodyData);
  SIDECAR_SETOPT(set, CURLOPT_WRITEDATA, &transfer);
  SIDECAR_SETOPT(set, CURLOPT_PREREQFUNCTION, &onPrerequest);
  SIDECAR_SETOPT(set, CURLOPT_PREREQDATA, &transfer);

  if (method == "GET") {
    SIDECAR_SETOPT(set, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    SIDECAR_SETOPT(set, CURLOPT_NOBODY, 1L);
  } else if (method != "POST") {
    SIDECAR_SETOPT(set, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (sendsBody) {
    SIDECAR_SETOPT(set, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    if (req.body.size() <= kInlineBodyMax) {
      // libcurl sends a small body with the headers, copying it in any case.
      SIDECAR_SETOPT(set, CURLOPT_COPYPOSTFIELDS, req.body.data());
    } else {
      // A large body is read from the caller's buffer as it goes out: no copy of it.
      transfer.upload = req.body;
      SIDECAR_SETOPT(set, CURLOPT_POST, 1L);
      SIDECAR_SETOPT(set, CURLOPT_READFUNCTION, &onReadBody);
      SIDECAR_SETOPT(set, CURLOPT_READDATA, &transfer);
      SIDECAR_SETOPT(set, CURLOPT_SEEKFUNCTION, &onSeekBody);
      SIDECAR_SETOPT(set, CURLOPT_SEEKDATA, &transfer);
    }
  }
  if (set.refused) return Fail(*set.refused);
  // A cancelled exchange still resolving its host name leaves at once instead of waiting for the
  // lookup (7.87 and later; older ones wait, which only delays the engine).
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  return {};
}

// The reply, or the error, of a transfer the engine has let go of (`transfer.mu` held).
Result<HttpResponse> exchangeOutcome(const HttpRequest& req, const ExchangeLimit& limit, Transfer& transfer) {
  if (transfer.refused || (transfer.resp.truncated && transfer.result == CURLE_WRITE_ERROR)) {
    return std::move(transfer.resp);  // stopped on purpose: byte limit reached, or the caller declined the body
  }
  if (transfer.sinkErr) return std::unexpected(std::move(*transfer.sinkErr));
  if (!transfer.refusedAddress.empty()) {
    return std::unexpected(
        exchangeError(req, StrCat("refused to fetch a result from a local address (", transfer.refusedAddress, ")"),
                      ErrorKind::Other)
            .WithCode(ErrorCode::Service));
  }
  if (!transfer.refusedRedirect.empty()) {
    return std::unexpected(
        exchangeError(req, StrCat("refused a redirect to another origin (", transfer.refusedRedirect, ")"),
                      ErrorKind::Other)
            .WithCode(ErrorCode::Service));
  }
  if (!transfer.result) return std::unexpected(exchangeError(req, transfer.failure, ErrorKind::Other));
  const CURLcode code = *transfer.result;
  CURL* easy = transfer.easy.get();
  if (code == CURLE_OPERATION_TIMEDOUT) {
    Error err = limit.isDeadline ? exchangeError(req, DeadlineExceededError().message, ErrorKind::Timeout)
                                 : exchangeError(req,
                                                 StrCat("timeout after ", durationText(limit.limit), " (",
                                                        causeText(easy, code, transfer.errbuf), ")"),
                                                 ErrorKind::Timeout);
    err.notSent = nothingSent(easy, code);
    return std::unexpected(std::move(err));
  }
  if (code != CURLE_OK) {
    Error err = exchangeError(req, causeText(easy, code, transfer.errbuf), kindOf(code));
    err.notSent = nothingSent(easy, code);
    return std::unexpected(std::move(err));
  }

  if (!transfer.headersDone) {
    // A reply without body: the headers are final now.
    transfer.FixHeadersLocked();
    if (transfer.onHeaders != nullptr && *transfer.onHeaders &&
        !(*transfer.onHeaders)(transfer.resp.status, transfer.resp.headers))
      transfer.refused = true;
  }
  return std::move(transfer.resp);
}

// libcurl that cannot be used fails every exchange with the reason; the log has it once.
Status curlUsable() {
  Status usable = CurlStatus();
  if (!usable) {
    static std::mutex mu;
    static std::string logged;
    std::lock_guard lock(mu);
    if (logged != usable.error().message) {
      logged = usable.error().message;
      log::Error("http: libcurl cannot be used", {{"error", logged}});
    }
  }
  return usable;
}

}  // namespace

Result<HttpResponse> HttpClient::exchange(const Context& ctx, const HttpRequest& req, std::size_t maxBody,
                                          const HeadersFn* onHeaders, const BodySink* sink, bool toWriter) {
  Result<ExchangeLimit> limit = exchangeLimit(ctx, req, timeout);
  if (!limit) return std::unexpected(limit.error());
  if (Status usable = curlUsable(); !usable)
    return std::unexpected(exchangeError(req, usable.error().message, ErrorKind::Other));
  const std::string method = upperMethod(req);
  const bool sendsBody = method == "POST" || !req.body.empty();
  Result<SlistPtr> headerList = buildHeaderList(req, sendsBody);
  if (!headerList) return std::unexpected(headerList.error());

  auto transfer = std::make_shared<Transfer>();
  transfer->easy.reset(curl_easy_init());
  if (!transfer->easy) return std::unexpected(exchangeError(req, "cannot create a transfer handle", ErrorKind::Other));
  transfer->headerList = std::move(*headerList);
  transfer->maxBody = maxBody;
  transfer->toWriter = toWriter;
  if (!toWriter) {
    transfer->onHeaders = onHeaders;
    transfer->sink = sink;
  }
  if (Status ready = setUpHandle(*transfer, req, method, sendsBody, limit->limit); !ready)
    return std::unexpected(exchangeError(req, ready.error().message, ErrorKind::Other));
  transfer->origin = OriginOf(req.url);
  transfer->url = req.url;
  transfer->sameOriginOnly = req.redirects == Redirects::SameOrigin;
  transfer->publicAddressesOnly = req.publicAddressesOnly;
  transfer->viaProxy = std::ranges::any_of(std::initializer_list<const char*>{"http_proxy", "HTTP_PROXY", "https_proxy",
                                                                              "HTTPS_PROXY", "all_proxy", "ALL_PROXY"},
                                           [](const char* name) { return envOrNull(name) != nullptr; });
  transfer->fresh = state->freshNext.exchange(false);
  if (toWriter) {
    Status started = StartOwnedThread(
        kTaskStackBytes, [transfer, onHeaders = *onHeaders, sink = *sink] { runWriter(transfer, onHeaders, sink); });
    if (!started)
      return std::unexpected(exchangeError(req, StrCat("start writer: ", started.error().message), ErrorKind::Other));
  }

  const auto started = Clock::now();
  Engine::Get().Start(transfer);
  std::unique_lock lock(transfer->mu);
  bool complete;
  if (limit->limit > std::chrono::milliseconds::zero()) {
    complete = transfer->changed.wait_until(lock, ctx.Token(), started + limit->limit + kTimeoutGrace,
                                            [&] { return transfer->CompleteLocked(); });
  } else {
    complete = transfer->changed.wait(lock, ctx.Token(), [&] { return transfer->CompleteLocked(); });
  }
  if (complete) return exchangeOutcome(req, *limit, *transfer);

  // Cancelled, or the engine did not end the transfer in time: leave now. The engine and the writer
  // let go of the transfer by themselves; from here on the callbacks touch nothing of the caller's.
  transfer->abandoned = true;
  transfer->writerWake.notify_one();
  lock.unlock();
  Engine::Get().Stop(transfer);
  if (ctx.Token().stop_requested())
    return std::unexpected(exchangeError(req, CancelledError().message, ErrorKind::Cancelled));
  if (limit->isDeadline)
    return std::unexpected(exchangeError(req, DeadlineExceededError().message, ErrorKind::Timeout));
  return std::unexpected(
      exchangeError(req, StrCat("timeout after ", durationText(limit->limit), " (the exchange did not end in time)"),
                    ErrorKind::Timeout));
}

std::string ServiceBaseURL(const char* envName, std::string_view fallback) {
  std::string url(fallback);
  if (const char* v = envOrNull(envName)) url = v;
  if (url.ends_with('/')) url.pop_back();
  return url;
}

}  // namespace sidecar
