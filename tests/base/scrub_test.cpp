/*
 * Checks that ScrubSecret replaces an API key in a text with "[redacted]", whether the key stands
 * there as it is, encoded for a URL, JSON or HTML, or cut short at the end. One table covers the
 * forms and the texts that must stay unchanged. Two smaller tests cover the overload for Error,
 * which keeps the error's kind, and the log record for keys too short to be replaced.
 */
#include "sidecar/base/scrub.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "fakes/log_capture.hpp"
#include "sidecar/base/text.hpp"
#include "sidecar/http/url.hpp"

namespace sidecar {
namespace {

// A key with every byte that the encodings treat specially: '+', '&', '<', '>', '/', '"', '\' and
// a two-byte character.
constexpr std::string_view kKey = "Ke+y&1<2>/\"\\\xC3\xA9";

// Each occurrence becomes a visible "[redacted]": a message missing a word without a trace
// reads as another message.
TEST(ScrubSecretTest, ReplacesEveryFormAReplyMayGiveTheKey) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string want;
    std::string_view key = kKey;
  };
  // With ten bytes of the key behind these 190 dots, the ellipsis starts after byte 200.
  const std::string filler(190, '.');
  const Case cases[] = {
      {"raw", StrCat("before ", kKey, " after"), "before [redacted] after"},
      {"raw twice", StrCat(kKey, "|", kKey), "[redacted]|[redacted]"},
      {"percent-encoded as a query value", StrCat("?key=", QueryEscape(kKey), "&x=1"), "?key=[redacted]&x=1"},
      {"percent-encoded, lower-case hex", "k=Ke%2by%261%3c2%3e%2f%22%5c%c3%a9;", "k=[redacted];"},
      {"percent-encoded throughout", "<%4B%65%2B%79%26%31%3C%32%3E%2F%22%5C%C3%A9>", "<[redacted]>"},
      {"JSON-escaped as Go writes it", R"({"detail":"bad token Ke+y\u00261\u003c2\u003e/\"\\é"})",
       R"({"detail":"bad token [redacted]"})"},
      {"JSON-escaped with an escaped slash and upper-case hex", R"("Ke+y\u00261\u003C2\u003E\/\"\\\u00e9")",
       R"("[redacted]")"},
      {"JSON-escaped throughout", R"("\u004b\u0065\u002b\u0079\u0026\u0031\u003c\u0032\u003e\u002f\u0022\u005c\u00e9")",
       R"("[redacted]")"},
      {"HTML entities", "<p>Ke+y&amp;1&lt;2&gt;/&quot;\\&#233;</p>", "<p>[redacted]</p>"},
      {"HTML numeric entities", "[Ke+y&#38;1&#x3c;2&#X3E;/&#34;\\\xC3\xA9]", "[[redacted]]"},
      {"forms mixed within one occurrence", "Ke%2By\\u00261&lt;2>/\"\\%C3%A9!", "[redacted]!"},
      {"a blank as '+' or %20", "x=pass+word%21 y=pass%20word!", "x=[redacted] y=[redacted]", "pass word!"},
      {"surrogate pair", R"(t="xx\ud83d\ude00yy")", R"(t="[redacted]")", "xx\xF0\x9F\x98\x80yy"},
      {"cut after ten bytes, before the ellipsis", StrCat(filler, kKey.substr(0, 10), "…"), filler + "[redacted]…"},
      {"cut at the end of the text", StrCat("see ", kKey.substr(0, 5)), "see [redacted]"},
      {"cut inside an encoded form", StrCat(filler, "Ke%2By%261%3", "…"), filler + "[redacted]…"},
      {"cut inside a JSON escape", StrCat(filler, "Ke+y\\u00", "…"), filler + "[redacted]…"},
      {"three bytes are no evidence", "ends with Ke+", "ends with Ke+"},
      {"beginning of the key in mid text stays", StrCat("Ke+y&1 and more"), "Ke+y&1 and more"},
      {"another text with the same beginning stays", StrCat("Ke+y&1<2>/\"\\X"), "Ke+y&1<2>/\"\\X"},
      {"a replacement leaves no key behind", "joined longlongkey1key1", "joined long[redacted]key1", "longkey1"},
      {"nothing to replace", "nothing here", "nothing here"},
      {"empty key leaves the text", "empty key leaves text", "empty key leaves text", ""},
      // Under 8 characters no real key: hiding it would rewrite ordinary words.
      {"a one-letter placeholder", "https://api.example.com/x: could not resolve host",
       "https://api.example.com/x: could not resolve host", "r"},
      {"seven characters", "token abcdefg refused", "token abcdefg refused", "abcdefg"},
      {"eight characters", "token abcdefgh refused", "token [redacted] refused", "abcdefgh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ScrubSecret(c.text, c.key), c.want);
  }
}

TEST(ScrubSecretTest, ErrorKeepsItsKind) {
  // This key has nine characters, so it is over the limit of eight below which a key is left in
  // the text.
  const Error e = ScrubSecret(Error("call: token r8_abcdef", ErrorKind::Network), "r8_abcdef");
  EXPECT_EQ(e.message, "call: token [redacted]");
  EXPECT_TRUE(e.Is(ErrorKind::Network));
}

// A key too short to be real is said once in the log, without the key.
TEST(ScrubSecretTest, APlaceholderKeyIsLoggedOnce) {
  testing::LogCapture logs;
  for (int i = 0; i < 3; ++i) ScrubSecret("could not resolve host", "q");
  // Three calls with the same short key give one record, so a repeated failure does not fill the
  // log.
  EXPECT_EQ(logs.Count("an API key shorter than 8 characters looks like a placeholder; messages keep it"), 1u);
  // Searches for the letter with its quotes, since a bare q could occur in ordinary words of a
  // record.
  for (const std::string& line : logs.Lines()) EXPECT_EQ(line.find("\"q\""), std::string::npos) << line;
}

}  // namespace
}  // namespace sidecar
