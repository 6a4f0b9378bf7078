/*
 * Takes URLs apart, checks and escapes them, and judges whether two share an origin or whether a
 * host is local. One group of functions runs a hand-written parser: the fragment and query are cut
 * off, then the scheme, authority and path are split in that order, and one shared decoder handles
 * the percent escapes. A second group only scans the text, mostly for "://", and builds no parsed
 * form. Origin comparison and the local-host test parse with Boost.URL instead, and a URL it
 * cannot parse counts as no match. Nothing here keeps state between calls, and failures come back
 * as values whose text quotes the input.
 */
#include "sidecar/http/url.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "sidecar/base/text.hpp"

namespace sidecar {
namespace {

// Only Host changes how text is decoded; Path and Fragment behave alike and tell the reader what
// is being read.
enum class EscapeMode { Path, Host, Fragment };

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a character that isHex accepts: whatever is neither a digit nor a to f is taken for an
// upper-case letter.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Bytes from 0x80 up pass, so a UTF-8 host name needs no escaping. Colon and brackets are in the
// list because the host is checked with its port and IPv6 brackets still on.
bool validHostChar(char c) {
  if (static_cast<unsigned char>(c) >= 0x80 || isAlnum(c)) return true;
  return std::string_view("!$&'()*+,;=:[]<>\"-_.~").find(c) != std::string_view::npos;
}

// Decodes percent escapes. A "%" not followed by two hex digits fails, as does a character a host
// may not hold.
Result<std::string> unescape(std::string_view s, EscapeMode mode) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // The length test comes first, so the two digits are read only when they exist; "%4" at the
      // end of the text fails here.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        std::string_view bad = s.substr(i, 3);
        return Fail(StrCat("invalid URL escape ", GoQuote(bad)));
      }
      // "%2F" gives 2 << 4 | 15 = 47, a slash. The decoded byte is not looked at again, so "%2541"
      // becomes "%41" and stays so.
      const int v = unhex(s[i + 1]) << 4 | unhex(s[i + 2]);
      // In a host, an escape may stand only for a byte from 0x80 up or for the percent sign
      // itself: "%C3" decodes, "%41" is refused.
      if (mode == EscapeMode::Host && v < 0x80 && s.substr(i, 3) != "%25")
        return Fail(StrCat("invalid URL escape ", GoQuote(s.substr(i, 3))));
      out.push_back(static_cast<char>(v));
      // Skips the two digits; the loop's own step passes the percent sign.
      i += 2;
      continue;
    }
    if (mode == EscapeMode::Host && !validHostChar(c))
      return Fail(StrCat("invalid character ", GoQuote(s.substr(i, 1)), " in host name"));
    out.push_back(c);
  }
  return out;
}

// Takes the port with its colon. No port at all and a colon without digits both pass; the size of
// the number is not looked at.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

// The result keeps the brackets and the port: "[::1]:8080" comes back whole, after ":8080" has
// been checked as what follows the last bracket. Without brackets the port starts at the last
// colon.
Result<std::string> parseHost(std::string_view host) {
  if (host.starts_with('[')) {
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) return Fail(StrCat("invalid port ", GoQuote(colonPort), " after host"));
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) return Fail(StrCat("invalid port ", GoQuote(colonPort), " after host"));
  }
  return unescape(host, EscapeMode::Host);
}

bool validUserinfo(std::string_view s) {
  for (char c : s)
    if (!isAlnum(c) && std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) return false;
  return true;
}

// The last "@" ends the user part, so one inside a password does not cut the host short. The host
// is read first, so its error wins when both parts are bad. The user part is checked and then
// dropped.
Result<std::string> parseAuthority(std::string_view authority) {
  const std::size_t at = authority.rfind('@');
  Result<std::string> host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host;
  if (at != std::string_view::npos && !validUserinfo(authority.substr(0, at))) return Fail("net/url: invalid userinfo");
  return host;
}

// The scheme, if the text starts with one, and the rest after its colon.
Result<std::pair<std::string_view, std::string_view>> splitScheme(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme cannot begin with a digit or sign, so the whole text is handed back as having
      // none.
      if (i == 0) return std::pair{std::string_view(), raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      return std::pair{raw.substr(0, i), raw.substr(i + 1)};
    }
    // Any other character before a colon means there is no scheme: "a/b:c" stops at the slash.
    break;
  }
  return std::pair{std::string_view(), raw};
}

Result<ParsedURL> parseURLNoFragment(std::string_view raw) {
  for (char c : raw)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Fail("net/url: invalid control character in URL");
  ParsedURL u;
  auto split = splitScheme(raw);
  if (!split) return std::unexpected(split.error());
  auto [scheme, rest] = *split;
  u.scheme = ToLowerASCII(scheme);
  // The query is dropped before any decoding, so a broken escape in it does not fail the parse.
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) return u;  // opaque ("mailto:x"): no host, no path
    std::string_view segment = rest.substr(0, rest.find('/'));
    // Reached only without a scheme, as with "1a:b", where the colon would make a relative path
    // look like a scheme.
    if (segment.find(':') != std::string_view::npos) return Fail("first path segment in URL cannot contain colon");
  }
  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    Result<std::string> host = parseAuthority(authority);
    if (!host) return std::unexpected(host.error());
    u.host = std::move(*host);
  }
  Result<std::string> path = unescape(rest, EscapeMode::Path);
  if (!path) return std::unexpected(path.error());
  u.path = std::move(*path);
  return u;
}

}  // namespace

Result<ParsedURL> ParseURL(std::string_view raw) {
  const std::size_t hash = raw.find('#');
  // With no "#", `hash` is npos and substr gives the whole text.
  std::string_view noFragment = raw.substr(0, hash);
  Result<ParsedURL> u = parseURLNoFragment(noFragment);
  if (!u) return Fail(StrCat("parse ", GoQuote(noFragment), ": ", u.error().message));
  if (hash != std::string_view::npos) {
    // The fragment is decoded only to find a broken escape and is not part of the result. This
    // error quotes the whole URL, while the one above quotes it without the fragment.
    if (Result<std::string> frag = unescape(raw.substr(hash + 1), EscapeMode::Fragment); !frag)
      return Fail(StrCat("parse ", GoQuote(raw), ": ", frag.error().message));
  }
  return u;
}

// The scheme is tested before the host, so "/x" is reported for its scheme; "mailto:x" has a
// scheme and fails for its host.
Status ValidateRequestURL(std::string_view raw) {
  Result<ParsedURL> u = ParseURL(raw);
  if (!u) return std::unexpected(u.error());
  if (u->scheme.empty()) return Fail(StrCat("unsupported protocol scheme ", GoQuote(u->scheme)));
  if (u->host.empty()) return Fail("http: no Host in request URL");
  return {};
}

Result<std::string> UnescapeURLPath(std::string_view s) { return unescape(s, EscapeMode::Path); }

// Scans the raw text without splitting it, so the query and fragment are held to the same rules as
// the path.
Status CheckURLEscapes(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    if (c < 0x20 || c == 0x7f) return Fail(StrCat("parse ", GoQuote(url), ": invalid control character in URL"));
    if (c == '%' && (i + 2 >= url.size() || !isHex(url[i + 1]) || !isHex(url[i + 2]))) {
      const std::string_view bad = url.substr(i, std::min<std::size_t>(3, url.size() - i));
      return Fail(StrCat("parse ", GoQuote(url), ": invalid URL escape ", GoQuote(bad)));
    }
  }
  return {};
}

Status CheckSendableURL(std::string_view url) {
  const auto fault = [url](std::string_view reason) { return Fail(StrCat("parse ", GoQuote(url), ": ", reason)); };
  for (char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return fault("invalid character in URL");
  }
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return fault("missing protocol scheme");
  const std::string_view scheme = url.substr(0, sep);
  if (scheme != "http" && scheme != "https") return fault(StrCat("unsupported protocol scheme ", GoQuote(scheme)));
  const std::string_view rest = url.substr(sep + 3);
  if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') return fault("missing host");
  return {};
}

std::string QueryEscape(std::string_view s) {
  // Upper-case hex digits and "%20" for a space are Boost.URL's defaults.
  return boost::urls::encode(s, boost::urls::unreserved_chars);
}

std::string RedactedURL(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const auto authStart = scheme + 3;
  const auto authEnd = std::min(url.find_first_of("/?#", authStart), url.size());
  const auto at = url.rfind('@', authEnd);
  if (at == std::string_view::npos || at < authStart) return std::string(url);
  const auto colon = url.find(':', authStart);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  return StrCat(url.substr(0, colon + 1), "***", url.substr(at));
}

std::string OriginOf(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  const auto end = std::min(url.find_first_of("/?#", scheme + 3), url.size());
  return ToLowerASCII(url.substr(0, end));
}

bool SameOrigin(std::string_view a, std::string_view b) {
  struct Origin {
    std::string scheme, host;
    std::uint16_t port = 0;
  };
  const auto originOf = [](std::string_view url) -> std::optional<Origin> {
    // The absolute-URI grammar has no fragment, so a URL with "#" does not parse and matches
    // nothing.
    const auto u = boost::urls::parse_absolute_uri(url);
    if (!u || !u->has_authority()) return std::nullopt;
    Origin o{ToLowerASCII(u->scheme()), ToLowerASCII(u->encoded_host()), u->port_number()};
    // Other schemes without a port get 0, so two such URLs can still match each other.
    if (!u->has_port()) o.port = o.scheme == "https" ? 443 : o.scheme == "http" ? 80 : 0;
    return o;
  };
  const auto x = originOf(a);
  const auto y = originOf(b);
  return x && y && x->scheme == y->scheme && x->host == y->host && x->port == y->port;
}

bool IsLocalAddress(std::string_view literal) {
  if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']')
    literal = literal.substr(1, literal.size() - 2);
  // INET6_ADDRSTRLEN counts the closing NUL, so a text this long cannot be an address.
  if (literal.size() >= INET6_ADDRSTRLEN) return false;
  // inet_pton needs a NUL-terminated text, which a view does not promise.
  const std::string text(literal);
  // Takes four bytes in network order. The masks keep only the prefix bits: 172.31 passes, since
  // 31 & 0xf0 is 16, and 172.32 does not; for 100.x the second byte must be 64 to 127.
  const auto local4 = [](const unsigned char* b) {
    return b[0] == 127 || b[0] == 10 || b[0] == 0 || (b[0] == 172 && (b[1] & 0xf0) == 16) ||
           (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254) || (b[0] == 100 && (b[1] & 0xc0) == 64);
  };
  unsigned char b[16];
  if (::inet_pton(AF_INET, text.c_str(), b) == 1) return local4(b);
  if (::inet_pton(AF_INET6, text.c_str(), b) != 1) return false;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(b, b + 12, kMapped)) return local4(b + 12);
  const bool unspecifiedOrLoopback = std::all_of(b, b + 15, [](unsigned char c) { return c == 0; }) && b[15] <= 1;
  // The masks cover fc00::/7 (first byte fc or fd) and fe80::/10 (fe80 to febf).
  return unspecifiedOrLoopback || (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

bool IsSafeServiceID(std::string_view id) {
  constexpr std::size_t kMaxIDLength = 128;
  // all_of is true for an empty text, so emptiness needs its own test.
  return !id.empty() && id.size() <= kMaxIDLength && std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

bool NamesLocalHost(std::string_view url) {
  const auto u = boost::urls::parse_uri_reference(url);
  if (!u || !u->has_authority()) return false;
  const std::string host = ToLowerASCII(u->encoded_host());
  // One closing dot is dropped, so "localhost." counts as "localhost". The dot in the suffix below
  // keeps "mylocalhost" from matching. No name is looked up.
  const std::string_view name = std::string_view(host).substr(0, host.ends_with('.') ? host.size() - 1 : host.size());
  return name == "localhost" || name.ends_with(".localhost") || IsLocalAddress(host);
}

// The result points into the caller's text and must not outlive it.
std::string_view SchemeOf(std::string_view url) {
  const auto scheme = url.find("://");
  return scheme == std::string_view::npos ? std::string_view() : url.substr(0, scheme);
}

}  // namespace sidecar
