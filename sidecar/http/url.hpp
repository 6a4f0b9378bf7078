// Every reading, checking and escaping of URLs, each with the error texts its callers have always
// given. The texts follow what a Go HTTP client reports for the same URL ("parse \"<url>\": ..."),
// so the parser is this unit's own; Boost.URL does the escaping, where its rules are the same.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sidecar/base/error.hpp"

namespace sidecar {

struct ParsedURL {
  std::string scheme;  // lower case
  std::string host;
  std::string path;  // percent-decoded
};

// Splits a URL the lenient way of the services' own clients. Errors read `parse "<url>": <reason>`
// ("invalid URL escape \"%zz\"", "missing protocol scheme", "net/url: invalid control character in
// URL", ...).
Result<ParsedURL> ParseURL(std::string_view raw);

// A URL a request can be built for: it parses and names a scheme and a host. Which schemes can be
// fetched is the client's business.
Status ValidateRequestURL(std::string_view raw);

// Percent escapes of a path decoded; "invalid URL escape \"%zz\"" for a broken one.
Result<std::string> UnescapeURLPath(std::string_view s);

// Rejects what cannot be sent as a URL at all: control characters (`parse "<url>": invalid control
// character in URL`) and malformed percent escapes (`parse "<url>": invalid URL escape "%zz"`).
Status CheckURLEscapes(std::string_view url);

// Rejects a request URL that cannot be sent: a control character or space, no "://", a scheme
// other than http and https, or no host. Errors read `parse "<url>": <reason>` with the reasons
// "invalid character in URL", "missing protocol scheme", "unsupported protocol scheme \"ftp\"",
// "missing host".
Status CheckSendableURL(std::string_view url);

// Escapes a text for a URL query value (RFC 3986 unreserved characters kept, the rest %XX).
std::string QueryEscape(std::string_view s);

// The URL as error texts show it: a password in the user part is masked.
std::string RedactedURL(std::string_view url);

// scheme://host:port of a URL, lower-cased.
std::string OriginOf(std::string_view url);

// Whether two absolute URLs share scheme, host and port (a missing port is the scheme's own); false
// when either cannot be parsed.
bool SameOrigin(std::string_view a, std::string_view b);

// Whether an address literal (IPv4, or IPv6 with or without brackets) lies in space that reaches
// this machine or its network rather than the internet: loopback, private, shared (100.64/10),
// link-local or unspecified, IPv4-mapped forms included. False for a name or for no address.
bool IsLocalAddress(std::string_view literal);

// Whether a URL's host, as written, is "localhost" (or a name under it) or a local address literal.
bool NamesLocalHost(std::string_view url);

// Whether an id a service gave (a task's, a prediction's) may go into a URL as one path segment:
// 1 to 128 letters, digits, "-" and "_". Anything else ("../", "?", "%2f") could steer a keyed
// request to another path of the service's host.
bool IsSafeServiceID(std::string_view id);

// The scheme as written, or empty when the URL has no "://".
std::string_view SchemeOf(std::string_view url);

}  // namespace sidecar
