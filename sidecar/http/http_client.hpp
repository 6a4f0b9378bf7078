// The HTTP client every outside call goes through (libcurl underneath).
//
// One HttpClient per purpose, each with its own limit on the whole exchange; safe for concurrent use
// by many jobs. All clients share one transfer thread and one connection cache: an exchange in
// flight costs one socket; at most 2 idle connections are kept per origin, and they are closed after
// 90 s without use (the thread ends with them). Every exchange is bound to a Context: cancelling it
// aborts the exchange at once, at any stage, and the call returns at once whatever the transfer
// thread is doing.
//
// Any HTTP status is a successful exchange. A failed one reads `Get "<url>": <cause>` (`Post`,
// `Delete`) with kind Cancelled ("context canceled"), Timeout ("context deadline exceeded" for the
// context's deadline, "timeout after 90s (...)" for the client's limit) or Network (the cause names
// what failed: name resolution, refused connection, TLS, reset, proxy, refused redirect). A failure
// that provably sent nothing of the request (name lookup, refused connection, TLS handshake, not a
// byte written) has `notSent` set: only such a create may be sent again. A libcurl
// that cannot be used (missing, not loadable, older than 7.85) or that refuses an option the
// exchange relies on fails the exchange with kind Other and the reason. TLS
// peers are verified; redirects are followed for http and https only, at most 10, and within the
// request's origin unless it allows any (a refused one fails with code Service). Proxies come
// from http_proxy/HTTP_PROXY, https_proxy/HTTPS_PROXY and no_proxy/NO_PROXY; loopback is never
// proxied. SSL_CERT_FILE and SSL_CERT_DIR replace the system's trusted certificates when set.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sidecar/base/context.hpp"
#include "sidecar/base/error.hpp"

namespace sidecar {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Where a redirect may lead. A request to a service carries its key, so it keeps to its own origin
// (scheme, host, port): a redirect elsewhere fails the exchange before any request goes there. A
// download carries nothing of the user's and may follow one anywhere.
enum class Redirects { SameOrigin, AnyOrigin };

struct HttpRequest {
  std::string method = "GET";  // GET, POST or DELETE
  std::string url;
  HttpHeaders headers;
  // Request body; sent without copying (a view into it is handed to the transport).
  std::string body;
  Redirects redirects = Redirects::SameOrigin;
  // A service's result: fetched from the internet only. The address connected to (and, through a
  // proxy, the host as written) may not lie in this machine's or its network's space.
  bool publicAddressesOnly = false;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;     // names as received
  std::string body;        // empty when the body went to a sink
  bool truncated = false;  // the body was cut at the byte limit

  // First header with this name, compared without regard to case; empty when absent.
  std::string_view Header(std::string_view name) const;
};

// Receives the body piece by piece; an error stops the exchange and is returned by the call. With
// Stream it runs on the transfer thread shared by every exchange: it must be quick (memory only;
// files go through StreamToWriter) and must not start another exchange.
using BodySink = std::function<Status(std::string_view chunk)>;

// Called once the status line and headers are in, before any body byte reaches the sink. Returning
// false ends the exchange without reading the body (the call then succeeds with that status). Runs
// where the sink runs.
using HeadersFn = std::function<bool(int status, const HttpHeaders& headers)>;

class HttpClient {
 public:
  static constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

  // `timeout` bounds each whole exchange: connecting, redirects, sending and reading the reply.
  explicit HttpClient(std::chrono::milliseconds timeout);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads at most `maxBody` bytes of the reply body into the response; bytes
  // beyond are not read or buffered (`truncated` tells).
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req, std::size_t maxBody = kUnlimited);

  // Sends the request and hands the body to `sink` as it arrives. `onHeaders` may refuse the body.
  // An error from `sink` is returned unchanged. A transport failure is returned in the same shape
  // whether it happened before or during the body; a caller that must tell them apart notes in
  // `onHeaders` that the reply had begun.
  Result<HttpResponse> Stream(const Context& ctx, const HttpRequest& req, const HeadersFn& onHeaders,
                              const BodySink& sink);

  // Like Stream, for sinks that write to the disk: `onHeaders` and `sink` run on a writer thread of
  // this exchange, fed through a bounded buffer (the transfer pauses while it is full), so a slow
  // disk holds up no other exchange. The call returns once the writer has handled the whole body,
  // or at once when cancelled or out of time; the writer may then still be inside a callback and
  // makes no further call after it. The callbacks are copied to the writer and must own (or share)
  // whatever they touch.
  Result<HttpResponse> StreamToWriter(const Context& ctx, const HttpRequest& req, const HeadersFn& onHeaders,
                                      const BodySink& sink);

  // Gives up the idle connections: they are closed at once when no exchange is running (else by the
  // idle sweep), and this client's next exchange opens a connection of its own.
  void CloseIdleConnections();

  std::chrono::milliseconds Timeout() const { return timeout; }

 private:
  struct State;
  Result<HttpResponse> exchange(const Context& ctx, const HttpRequest& req, std::size_t maxBody,
                                const HeadersFn* onHeaders, const BodySink* sink, bool toWriter);

  std::chrono::milliseconds timeout;
  std::unique_ptr<State> state;
};

// An HTTP date in any of the three forms HTTP allows ("Sun, 06 Nov 1994 08:49:37 GMT"...), as read
// by libcurl; nothing for other text. A date past what the clock can hold (2262) is its last moment.
std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view text);

// The base URL of an outside service: the environment variable `envName` when set, else `fallback`;
// without a trailing slash.
std::string ServiceBaseURL(const char* envName, std::string_view fallback);

// Test-only: how long idle connections (and the transfer thread) are kept; 90 s otherwise. The
// built binary reads ORVANE_TEST_HTTP_IDLE_TIMEOUT_MS (milliseconds) for the same purpose.
void SetHttpIdleTimeoutForTesting(std::chrono::milliseconds timeout);

// Process-wide libcurl set-up; call once before any thread starts (the entry point and the tests do).
void HttpGlobalInit();

}  // namespace sidecar
