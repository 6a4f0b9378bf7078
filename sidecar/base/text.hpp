// Small text helpers shared by every unit: concatenation (there is no <format> on this compiler),
// ASCII case, trimming, and the quoting and UTF-8 decoding that wire texts need.
//
// The peer of the WebSocket protocol and the services' error texts follow Go's formatting rules;
// where a text here must match Go's output byte for byte, the helper says which Go function it
// reproduces. That is the only reason Go names appear in this tree.
#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace sidecar {

namespace detail {
inline void appendOne(std::string& out, std::string_view s) { out.append(s); }
inline void appendOne(std::string& out, const char* s) { out.append(s); }
inline void appendOne(std::string& out, const std::string& s) { out.append(s); }
inline void appendOne(std::string& out, char c) { out.push_back(c); }
template <std::integral T>
  requires(!std::same_as<T, char> && !std::same_as<T, bool>)
void appendOne(std::string& out, T v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}
}  // namespace detail

// StrCat("download [", idx, "]: ", err.message)
template <class... Args>
std::string StrCat(const Args&... args) {
  std::string out;
  (detail::appendOne(out, args), ...);
  return out;
}

// The text in double quotes with Go's %q escaping: \a \b \f \n \r \t \v \\ \", other control and
// non-printable characters as \xNN, \uNNNN or \UNNNNNNNN, invalid UTF-8 bytes as \xNN.
std::string GoQuote(std::string_view s);

// The first UTF-8 sequence of `s`, decoded as Go's utf8.DecodeRuneInString does: an invalid,
// truncated, overlong or surrogate sequence gives {U+FFFD, 1}, so callers step over one byte; an
// empty `s` gives {U+FFFD, 0}. A well-formed U+FFFD gives {U+FFFD, 3}.
struct DecodedRune {
  char32_t rune;
  std::size_t size;
};
DecodedRune DecodeRune(std::string_view s);

constexpr char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char UpperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// `s` with A-Z lowered; every other byte unchanged.
std::string ToLowerASCII(std::string_view s);

// `s` with a-z raised; every other byte unchanged.
std::string ToUpperASCII(std::string_view s);

// Equal when A-Z and a-z are taken as the same letter.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// `needle` stands in `haystack`, A-Z and a-z taken as the same letter.
bool ContainsFoldASCII(std::string_view haystack, std::string_view needle);

// Folds a member name for a case-insensitive match against an ASCII key, as the app's JSON decoder
// does: A-Z to lower case, and the two non-ASCII letters whose simple case fold is an ASCII one
// (KELVIN SIGN U+212A to "k", LATIN SMALL LETTER LONG S U+017F to "s"). Writes into `out` and
// returns the folded length, or std::string_view::npos when the name holds any other non-ASCII
// character or does not fit: such a name matches no ASCII key.
std::size_t FoldKeyName(std::string_view name, char* out, std::size_t capacity);

// What TrimSpace takes for white space: Unicode's (Go's unicode.IsSpace, what the services' and
// the application's texts are trimmed with), or only the ASCII " \t\n\v\f\r", which leaves a
// non-ASCII space such as U+00A0 in place.
enum class SpaceSet { Unicode, Ascii };

// Trims white space at both ends.
std::string_view TrimSpace(std::string_view s, SpaceSet spaces = SpaceSet::Unicode);

}  // namespace sidecar
