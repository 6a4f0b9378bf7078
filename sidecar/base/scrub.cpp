#include "sidecar/base/scrub.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <functional>
#include <vector>

#include "sidecar/base/logger.hpp"

namespace sidecar {
namespace {

// A cut text keeps this many leading bytes of the secret or more only when they are a real
// beginning of it; fewer say nothing about the rest (and ordinary text ends in them by chance).
constexpr std::size_t kMinPartial = 4;
// The longest spelling of one code point: a JSON surrogate pair.
constexpr std::size_t kLongestUnit = 12;
constexpr std::string_view kEllipsis = "…";
// What stands where a key was: a message that lost a word without a trace reads as another one.
constexpr std::string_view kMarker = "[redacted]";
// No service issues a key this short; replacing one would rewrite ordinary words ("r" in "error").
constexpr std::size_t kMinSecret = 8;

// One spelling at a position of the text: `len` bytes of text that stand for `bytes`.
struct Unit {
  std::size_t len = 0;
  std::array<char, 4> bytes{};
  std::size_t n = 0;
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of `digits` hexadecimal digits at text[p], or -1.
long hexAt(std::string_view t, std::size_t p, std::size_t digits) {
  if (p + digits > t.size()) return -1;
  long v = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const int h = hexValue(t[p + i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

bool utf8Unit(char32_t cp, std::size_t len, Unit& u) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  u.len = len;
  if (cp < 0x80) {
    u.bytes[0] = static_cast<char>(cp);
    u.n = 1;
  } else if (cp < 0x800) {
    u.bytes[0] = static_cast<char>(0xC0 | (cp >> 6));
    u.bytes[1] = static_cast<char>(0x80 | (cp & 0x3F));
    u.n = 2;
  } else if (cp < 0x10000) {
    u.bytes[0] = static_cast<char>(0xE0 | (cp >> 12));
    u.bytes[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    u.bytes[2] = static_cast<char>(0x80 | (cp & 0x3F));
    u.n = 3;
  } else {
    u.bytes[0] = static_cast<char>(0xF0 | (cp >> 18));
    u.bytes[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    u.bytes[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    u.bytes[3] = static_cast<char>(0x80 | (cp & 0x3F));
    u.n = 4;
  }
  return true;
}

bool byteUnit(char c, std::size_t len, Unit& u) {
  u.len = len;
  u.bytes[0] = c;
  u.n = 1;
  return true;
}

// "\uXXXX", or a surrogate pair "\uD8xx\uDCxx", at text[p].
bool jsonUnicodeUnit(std::string_view t, std::size_t p, Unit& u) {
  const long hi = hexAt(t, p + 2, 4);
  if (hi < 0) return false;
  if (hi >= 0xD800 && hi <= 0xDBFF) {
    if (p + 8 > t.size() || t[p + 6] != '\\' || t[p + 7] != 'u') return false;
    const long lo = hexAt(t, p + 8, 4);
    if (lo < 0xDC00 || lo > 0xDFFF) return false;
    return utf8Unit(static_cast<char32_t>(0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00)), 12, u);
  }
  return utf8Unit(static_cast<char32_t>(hi), 6, u);
}

bool jsonEscapeUnit(std::string_view t, std::size_t p, Unit& u) {
  if (p + 1 >= t.size()) return false;
  switch (t[p + 1]) {
    case '"':
    case '\\':
    case '/': return byteUnit(t[p + 1], 2, u);
    case 'b': return byteUnit('\b', 2, u);
    case 'f': return byteUnit('\f', 2, u);
    case 'n': return byteUnit('\n', 2, u);
    case 'r': return byteUnit('\r', 2, u);
    case 't': return byteUnit('\t', 2, u);
    case 'u': return jsonUnicodeUnit(t, p, u);
    default: return false;
  }
}

// "&amp;", "&#38;", "&#x26;" and the other entities an HTML error page escapes text with.
bool htmlEntityUnit(std::string_view t, std::size_t p, Unit& u) {
  const std::size_t semi = t.find(';', p + 1);
  if (semi == std::string_view::npos || semi - p > 10) return false;
  const std::string_view name = t.substr(p + 1, semi - p - 1);
  const std::size_t len = semi - p + 1;
  if (name == "amp") return byteUnit('&', len, u);
  if (name == "lt") return byteUnit('<', len, u);
  if (name == "gt") return byteUnit('>', len, u);
  if (name == "quot") return byteUnit('"', len, u);
  if (name == "apos") return byteUnit('\'', len, u);
  if (name.size() < 2 || name[0] != '#') return false;
  char32_t cp = 0;
  const bool hex = name[1] == 'x' || name[1] == 'X';
  const std::string_view digits = name.substr(hex ? 2 : 1);
  if (digits.empty()) return false;
  for (char c : digits) {
    const int d = hex ? hexValue(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (d < 0) return false;
    cp = cp * (hex ? 16 : 10) + static_cast<char32_t>(d);
    if (cp > 0x10FFFF) return false;
  }
  return utf8Unit(cp, len, u);
}

// The spellings that begin at text[p]: the byte itself, and the escape it may begin.
std::size_t unitsAt(std::string_view t, std::size_t p, std::array<Unit, 2>& out) {
  std::size_t n = 0;
  byteUnit(t[p], 1, out[n++]);
  Unit u;
  bool escaped = false;
  switch (t[p]) {
    case '%': {
      const long v = hexAt(t, p + 1, 2);
      escaped = v >= 0 && byteUnit(static_cast<char>(v), 3, u);
      break;
    }
    case '+': escaped = byteUnit(' ', 1, u); break;
    case '\\': escaped = jsonEscapeUnit(t, p, u); break;
    case '&': escaped = htmlEntityUnit(t, p, u); break;
    default: break;
  }
  if (escaped) out[n++] = u;
  return n;
}

bool mayBeginEscape(char c) { return c == '%' || c == '+' || c == '\\' || c == '&'; }

// Whether `rest` (the text from an escape character to the cut) is an escape that the cut left
// unfinished: "%4", "\\u00", "\\ud83d\\ude", "&am", "&#x2".
bool unfinishedEscape(std::string_view rest) {
  auto allOf = [](std::string_view s, auto pred) { return std::all_of(s.begin(), s.end(), pred); };
  auto hex = [](char c) { return hexValue(c) >= 0; };
  switch (rest[0]) {
    case '%': return rest.size() < 3 && allOf(rest.substr(1), hex);
    case '\\': {
      if (rest.size() == 1) return true;
      if (rest.size() >= kLongestUnit || rest[1] != 'u') return false;
      for (std::size_t i = 2; i < rest.size(); ++i) {
        const bool ok = i == 6 ? rest[i] == '\\' : i == 7 ? rest[i] == 'u' : hex(rest[i]);
        if (!ok) return false;
      }
      return true;
    }
    case '&':
      return rest.size() <= 10 && allOf(rest.substr(1), [](char c) {
               return c == '#' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
             });
    default: return false;
  }
}

class Matcher {
 public:
  explicit Matcher(std::string_view secret) : secret(secret), reach(secret.size() + 1) {}

  // Where the occurrence of the secret that starts at text[start] ends (the longest spelling), or
  // `limit` for a beginning of it that the end of the text (or `limit`, where a closing "…" starts)
  // cut off; 0 when there is none.
  std::size_t endOfMatch(std::string_view t, std::size_t start, std::size_t limit) {
    for (auto& r : reach) r.clear();
    reach[0].push_back(start);
    const std::size_t k = secret.size();
    bool cut = false;
    std::array<Unit, 2> units;
    for (std::size_t done = 0; done < k; ++done) {
      for (std::size_t p : reach[done]) {
        if (p >= t.size() || p >= limit) {
          cut = cut || (p >= limit && done >= kMinPartial);
          continue;
        }
        const std::size_t n = unitsAt(t, p, units);
        // An escape that the cut left unfinished may hold the next byte.
        if (n == 1 && done >= kMinPartial && unfinishedEscape(t.substr(p, limit - p))) cut = true;
        for (std::size_t i = 0; i < n; ++i) {
          const Unit& u = units[i];
          if (done + u.n > k || std::memcmp(u.bytes.data(), secret.data() + done, u.n) != 0) continue;
          std::vector<std::size_t>& next = reach[done + u.n];
          if (std::find(next.begin(), next.end(), p + u.len) == next.end()) next.push_back(p + u.len);
        }
      }
    }
    if (!reach[k].empty()) return *std::max_element(reach[k].begin(), reach[k].end());
    return cut ? limit : 0;
  }

 private:
  std::string_view secret;
  std::vector<std::vector<std::size_t>> reach;  // text positions reached after each count of secret bytes
};

// One pass over the text, each occurrence replaced by the marker; false when there was none. One
// pass is enough: the marker keeps apart what stood around an occurrence.
bool scrubOnce(std::string& text, std::string_view secret, Matcher& m) {
  const std::string_view t = text;
  const std::size_t limit = t.ends_with(kEllipsis) ? t.size() - kEllipsis.size() : t.size();
  std::string out;
  bool removed = false;
  std::size_t copied = 0;  // t[copied, i) is still to be copied
  for (std::size_t i = 0; i < t.size();) {
    if (t[i] != secret[0] && !mayBeginEscape(t[i])) {
      ++i;
      continue;
    }
    const std::size_t end = m.endOfMatch(t, i, limit);
    if (end == 0) {
      ++i;
      continue;
    }
    if (!removed) out.reserve(t.size());
    out.append(t.substr(copied, i - copied));
    out.append(kMarker);
    removed = true;
    copied = i = end;
  }
  if (!removed) return false;
  out.append(t.substr(copied));
  text = std::move(out);
  return true;
}

}  // namespace

std::string ScrubSecret(std::string_view text, std::string_view secret) {
  std::string out(text);
  if (secret.empty()) return out;
  if (secret.size() < kMinSecret) {
    // Told once per placeholder (by its hash): not at every message, but again for another one.
    static std::atomic<std::size_t> told{0};
    const std::size_t hash = std::hash<std::string_view>{}(secret) | 1;
    if (told.exchange(hash) != hash)
      log::Error("an API key shorter than 8 characters looks like a placeholder; messages keep it",
                 {{"length", secret.size()}});
    return out;
  }
  Matcher m(secret);
  scrubOnce(out, secret, m);
  return out;
}

Error ScrubSecret(Error err, std::string_view secret) {
  err.message = ScrubSecret(err.message, secret);
  return err;
}

}  // namespace sidecar
