/*
 * Turns an upgrade request into a running WebSocket client, or answers it with an HTTP error and
 * closes the socket. ServeWS runs a fixed series of checks, the first failure deciding the status
 * the peer sees, and takes a slot from the hub once they have passed. The socket then moves into a
 * WebSocket stream whose handshake ends later, so the completion handler owns the stream, the
 * request and the slot until it builds the Client. The other functions judge header values and
 * keep no state.
 */
#include "sidecar/ws/ws_upgrade.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http/write.hpp>

#include "sidecar/base/logger.hpp"
#include "sidecar/base/text.hpp"
#include "sidecar/ws/ws_client.hpp"

namespace sidecar {

namespace {

// Whether a comma-separated header value holds `token`, compared without regard to case.
bool headerHasToken(const http::request<http::string_body>& req, http::field f, std::string_view token) {
  // A field may be repeated on several lines, so the search goes on through them: "Connection:
  // keep-alive" followed by "Connection: Upgrade" holds "upgrade".
  auto [first, last] = req.equal_range(f);
  for (auto field = first; field != last; ++field) {
    std::string_view v = field->value();
    while (!v.empty()) {
      auto comma = v.find(',');
      // Without a comma substr takes the whole rest. "keep-alive, Upgrade" gives "keep-alive",
      // then " Upgrade", whose space is trimmed before the comparison.
      std::string_view part = v.substr(0, comma);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      if (EqualFoldASCII(part, token)) return true;
      // npos + 1 wraps to 0 and would remove nothing, repeating the last part for ever.
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

// A Sec-WebSocket-Key must be the base64 form of 16 bytes: 22 characters and "==".
bool validChallengeKey(std::string_view key) {
  // The length is tested first because substr(22) throws on a shorter key. An absent header reads
  // as an empty value and fails here too.
  if (key.size() != 24 || key.substr(22) != "==") return false;
  return std::all_of(key.begin(), key.begin() + 22,
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/'; });
}

// Answers a refused upgrade with an HTTP error and closes the connection.
void refuseUpgrade(const std::shared_ptr<ServerSocket>& sock, http::status status, std::string text,
                   bool offerVersion) {
  // The write is asynchronous and refers to the response, so the completion handler shares
  // ownership of it and of the socket. The 11 means HTTP/1.1.
  auto res = std::make_shared<http::response<http::string_body>>(status, 11);
  res->set(http::field::content_type, "text/plain; charset=utf-8");
  res->set("X-Content-Type-Options", "nosniff");
  if (offerVersion) res->set(http::field::sec_websocket_version, "13");
  if (status == http::status::unauthorized) res->set(http::field::www_authenticate, "Bearer");
  res->keep_alive(false);
  res->body() = std::move(text) + "\n";
  // Derives Content-Length from the body, so it has to follow the last change to it.
  res->prepare_payload();
  // The result of the write is ignored: sent or not, the connection ends here.
  http::async_write(*sock, *res, [sock, res](beast::error_code, std::size_t) {
    beast::error_code ignored;
    sock->shutdown(tcp::socket::shutdown_send, ignored);
    sock->close(ignored);
  });
}

std::string remoteOf(const tcp::endpoint& ep) { return StrCat(ep.address().to_string(), ":", ep.port()); }

}  // namespace

bool SameSecret(std::string_view presented, std::string_view expected) {
  // An empty expected secret matches nothing, not even an empty presented one. The return also
  // keeps the modulo below from dividing by zero.
  if (expected.empty()) return false;
  // Every presented byte is compared whatever the expected one holds, so the time taken tells
  // nothing about where the first difference lies; the lengths are folded into the result.
  std::size_t diff = presented.size() ^ expected.size();
  // The index wraps, so "abab" against "ab" shows no differing byte; the lengths, 4 ^ 2 = 6, keep
  // `diff` non-zero.
  for (std::size_t i = 0; i < presented.size(); ++i)
    diff |= static_cast<unsigned char>(presented[i]) ^ static_cast<unsigned char>(expected[i % expected.size()]);
  return diff == 0;
}

TokenCheck CheckConnectionToken(const http::request<http::string_body>& req, std::string_view token) {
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
      // SameSecret stands left of the && so that it still runs after a match. The first match is
      // the one kept.
      if (SameSecret(entry, token) && !check.presented) {
        check.presented = true;
        check.protocol = std::string(entry);
      }
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  // This pass sets `presented` alone, so a token found as a subprotocol above is still echoed when
  // the header carries it too.
  auto [aFirst, aLast] = req.equal_range(http::field::authorization);
  for (auto field = aFirst; field != aLast; ++field) {
    const std::string_view v = trim(field->value());
    const auto space = v.find(' ');
    // "bearer  abc" splits at the first space into the scheme, compared without regard to case,
    // and " abc", trimmed below. A value without a space carries no token.
    if (space == std::string_view::npos || !EqualFoldASCII(v.substr(0, space), "Bearer")) continue;
    if (SameSecret(trim(v.substr(space + 1)), token)) check.presented = true;
  }
  return check;
}

bool OriginAllowed(std::string_view origin) {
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
  // An IPv6 address has colons of its own, so its end is the closing bracket: "[::1]:8080" gives
  // the host "[::1]" and leaves ":8080".
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(0, close + 1);
    rest.remove_prefix(close + 1);
  } else {
    auto end = rest.find(':');
    host = rest.substr(0, end);
    // `end` may be npos, so the length actually taken is what gets removed. "localhost/x" stays
    // whole and fails the final comparison.
    rest.remove_prefix(host.size());
  }
  if (!rest.empty()) {
    // Whatever follows the host must be a colon and at least one digit; "localhost:" and "[::1]x"
    // are refused.
    if (rest.front() != ':' || rest.size() == 1) return false;
    rest.remove_prefix(1);
    if (!std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  }
  return EqualFoldASCII(host, "localhost") || host == "127.0.0.1" || host == "[::1]";
}

// For port 8080, "localhost" and "localhost:8080" pass, while "localhost:" and "localhost:08080"
// do not, as the port is compared as text. "[::1]:8080" splits at its first colon and fails as
// well.
bool HostAllowed(std::string_view host, unsigned short port) {
  std::string_view name = host;
  if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    if (host.substr(colon + 1) != std::to_string(port)) return false;
  }
  return name == "127.0.0.1" || EqualFoldASCII(name, "localhost");
}

// The order of the checks shows in the answer: a foreign origin gets 403 before its token is
// looked at, and a bad key is reported to a peer that passed the token check.
void ServeWS(Hub& hub, ServerSocket socket, const tcp::endpoint& peer, http::request<http::string_body> req,
             std::function<void(const std::shared_ptr<Client>&)> track, ThreadLoadShare load) {
  auto sock = std::make_shared<ServerSocket>(std::move(socket));
  // Capturing by reference works because `refuse` is called before this function returns; the
  // asynchronous write takes its own share of `sock`.
  auto refuse = [&](http::status status, std::string text, bool offerVersion = false) {
    log::Error("ws upgrade failed", {{"err", text}});
    refuseUpgrade(sock, status, std::move(text), offerVersion);
  };
  if (req.method() != http::verb::get) {
    return refuse(http::status::method_not_allowed,
                  "websocket: the client is not using the websocket protocol: request method is not GET");
  }
  if (!headerHasToken(req, http::field::connection, "upgrade")) {
    return refuse(
        http::status::bad_request,
        "websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' header");
  }
  if (!headerHasToken(req, http::field::upgrade, "websocket")) {
    return refuse(
        http::status::bad_request,
        "websocket: the client is not using the websocket protocol: 'websocket' token not found in 'Upgrade' header");
  }
  if (!headerHasToken(req, http::field::sec_websocket_version, "13")) {
    return refuse(http::status::bad_request,
                  "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header", true);
  }
  if (auto origin = req.find(http::field::origin); origin != req.end() && !OriginAllowed(origin->value())) {
    return refuse(http::status::forbidden, "websocket: request origin not allowed");
  }
  // With a connection token only a peer presenting it gets in; a browser page cannot set headers,
  // so it may offer the token as a subprotocol, which is then echoed as the one chosen.
  TokenCheck token;
  // With no token configured, `token.protocol` stays empty and no subprotocol is echoed.
  if (!hub.ConnectionToken().empty()) {
    token = CheckConnectionToken(req, hub.ConnectionToken());
    if (!token.presented) return refuse(http::status::unauthorized, "websocket: missing or wrong connection token");
  }
  if (!validChallengeKey(req[http::field::sec_websocket_key])) {
    return refuse(http::status::bad_request,
                  "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of "
                  "16-byte in length");
  }

  // Taken after the last check, so refused requests use up no place. The slot then moves into the
  // accept handler and on to the client; a failed handshake destroys it with the handler.
  auto slot = hub.AdmitConnection();
  if (!slot) return refuse(http::status::service_unavailable, "websocket: too many connections");

  std::string remote = remoteOf(peer);
  // Moves the socket out of `sock`, so `refuse` cannot be used from here on.
  auto ws = std::make_shared<WsStream>(GuardedSocket(std::move(*sock)));
  ws->read_message_max(kMaxMessageSize);
  // Whole messages go out as single frames: far fewer frame headers and wake-ups for big replies.
  ws->auto_fragment(false);
  // A default-constructed permessage_deflate has both roles disabled, so compression offered by
  // the peer is declined.
  ws->set_option(websocket::permessage_deflate{});
  // A browser that offered subprotocols fails the connection when none is chosen. The decorator
  // must be set before the accept that builds the response.
  if (!token.protocol.empty()) {
    ws->set_option(
        websocket::stream_base::decorator([protocol = std::move(token.protocol)](websocket::response_type& res) {
          res.set(http::field::sec_websocket_protocol, protocol);
        }));
  }
  auto reqPtr = std::make_shared<http::request<http::string_body>>(std::move(req));
  // The handler is mutable because it moves its captures on into the client.
  ws->async_accept(*reqPtr, [&hub, ws, reqPtr, remote = std::move(remote), track = std::move(track),
                             load = std::move(load), slot = std::move(slot)](beast::error_code ec) mutable {
    if (ec) {
      log::Error("ws upgrade failed", {{"err", ec.message()}});
      return;
    }
    auto client = std::make_shared<Client>(hub, std::move(*ws), std::move(remote), std::move(load), std::move(slot));
    // Tracking comes before the shutdown test, so a client that is merely being closed is known to
    // the tracker as well.
    if (track) track(client);
    // Shutdown may have begun during the handshake. This client is not in the registry that
    // BeginShutdown reads, so it is closed here.
    if (hub.IsShuttingDown()) {
      client->CloseWith(websocket::close_code::service_restart, "sidecar is shutting down");
      return;
    }
    std::vector<std::string> replay = hub.Register(client);
    log::Info("client connected", {{"remote", client->Remote()}});
    client->Start();
    for (std::string& bytes : replay) client->SendRaw(std::move(bytes));
  });
}

}  // namespace sidecar
