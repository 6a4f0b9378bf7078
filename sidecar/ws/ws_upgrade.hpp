// The upgrade of an HTTP request on /ws to a WebSocket connection: the checks of the request
// (method, headers, origin, connection token) and the handshake that makes its client.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "sidecar/ws/count_share.hpp"
#include "sidecar/ws/server_teardown.hpp"

namespace sidecar {

namespace http = boost::beast::http;

class Client;
class Hub;

// The handler of /ws: takes over the socket of an HTTP request that asks for an upgrade; `peer` is
// the address it was accepted from. `track`, when given, learns of every client created (the server
// aborts them when it is destroyed); `load` goes with the connection to its client.
void ServeWS(Hub& hub, ServerSocket socket, const tcp::endpoint& peer, http::request<http::string_body> req,
             std::function<void(const std::shared_ptr<Client>&)> track = {}, ThreadLoadShare load = {});

// Whether a browser origin may open the WebSocket (requests without an Origin header always may).
bool OriginAllowed(std::string_view origin);

// Whether a Host header names this server: 127.0.0.1 or localhost, with `port` or no port.
bool HostAllowed(std::string_view host, unsigned short port);

// Whether an upgrade request presents the connection token: as "Authorization: Bearer <token>" or
// as an entry of Sec-WebSocket-Protocol; `protocol` is the entry that carried it (echoed back as the
// chosen subprotocol), empty when only the header did.
struct TokenCheck {
  bool presented = false;
  std::string protocol;
};
TokenCheck CheckConnectionToken(const http::request<http::string_body>& req, std::string_view token);

// Equality of a presented secret with the expected one, in a time that depends on the lengths only.
bool SameSecret(std::string_view presented, std::string_view expected);

}  // namespace sidecar
