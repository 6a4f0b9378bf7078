/*
 * Checks the text helpers: quoting and decoding UTF-8 as Go does, trimming white space, joining
 * values, and comparing or folding names by ASCII letter case. The tests are independent tables of
 * input and expected result. Many inputs are malformed or sit at the edge of a range, because the
 * helpers have to give a defined result for arbitrary bytes. GoQuote is also used to label cases
 * of other tests, so that unprintable bytes can be read in a failure.
 */
#include "sidecar/base/text.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace sidecar {
namespace {

TEST(TextTest, GoQuoteEscapesLikePercentQ) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"Replicate", R"("Replicate")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},       // a well-formed U+FFFD is printable
      {"\xC2\x85\xC2\xA0", R"("\u0085\u00a0")"},  // C1 control, no-break space
      {"\xC2\xAD", R"("\u00ad")"},                // soft hyphen (format)
      {"a\xE2\x80\x8B"
       "b",
       R"("a\u200bb")"},  // zero-width space
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\xEF\xBB\xBF", R"("\ufeff")"},
      {"\xEE\x80\x80", R"("\ue000")"},          // private use
      {"\xCD\xB8", R"("\u0378")"},              // unassigned
      {"\xE3\x80\x80", R"("\u3000")"},          // ideographic space
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},  // language tag (format)
      {"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},
      {"\xFF", R"("\xff")"},
      {"a\xE2\x82"
       "b",
       R"("a\xe2\x82b")"},                            // truncated sequence: byte by byte
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},          // encoded surrogate
      {"\xC0\xAF", R"("\xc0\xaf")"},                  // overlong
      {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(GoQuote(c.in), c.want);
  }
}

TEST(TextTest, DecodeRuneRejectsWhatGoRejects) {
  struct Case {
    std::string_view in;
    char32_t rune;
    std::size_t size;
  };
  // Size tells apart results that share the rune U+FFFD: 0 for empty input, 1 for an invalid byte,
  // 3 for a real U+FFFD. Since invalid input still has size 1, a loop that advances by size keeps
  // moving.
  const Case cases[] = {
      {"", 0xFFFD, 0},
      {"a", 'a', 1},
      {"\xC3\xA9x", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xEF\xBF\xBD", 0xFFFD, 3},
      {"\xC2", 0xFFFD, 1},
      {"\xC1\xBF", 0xFFFD, 1},
      {"\xE0\x9F\xBF", 0xFFFD, 1},
      {"\xED\xBF\xBF", 0xFFFD, 1},
      {"\xEE\x80", 0xFFFD, 1},
      {"\xF0\x8F\xBF\xBF", 0xFFFD, 1},
      {"\xF4\x90\x80\x80", 0xFFFD, 1},
      {"\xF5\x80\x80\x80", 0xFFFD, 1},
      {"\x80", 0xFFFD, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(GoQuote(c.in));
    DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune);
    EXPECT_EQ(d.size, c.size);
  }
}

TEST(TextTest, TrimSpaceRemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // Trimming at the end has to find whole characters backwards: in F0 E2 80 80 the last three
  // bytes are a space and go, and the broken F0 stays.
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\xC2\x85\xC2\xA0x\xE3\x80\x80", "x"},  // NEL, NBSP, ideographic space
      {"\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\xA8\xE2\x80\xAF\xE2\x81\x9F", "x"},
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero-width space is not white space
      {"\xFF x \xC2", "\xFF x \xC2"},                              // invalid bytes stop the trim
      {" \xE2\x80\x80\xC2", "\xC2"},
      {"\xF0\xE2\x80\x80", "\xF0"},  // the space ends a broken sequence
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(GoQuote(c.in));
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

TEST(TextTest, TrimAsciiSpaceLeavesOtherWhiteSpace) {
  EXPECT_EQ(TrimSpace(" \t\n\v\f\r 42\r\n", SpaceSet::Ascii), "42");
  // The no-break space is white space in the default set but not in the ASCII one, so it stays.
  EXPECT_EQ(TrimSpace("\xC2\xA0"
                      "42 ",
                      SpaceSet::Ascii),
            "\xC2\xA0"
            "42");
  EXPECT_EQ(TrimSpace("   ", SpaceSet::Ascii), "");
}

TEST(TextTest, StrCatJoinsTextAndIntegers) {
  // The char ' ' is joined as a character and not as its number 32, while 3 and -9 are written in
  // decimal.
  EXPECT_EQ(StrCat("download [", 3, "]: ", std::string("x"), ' ', std::int64_t{-9}), "download [3]: x -9");
}

TEST(TextTest, AsciiCaseHelpersTouchOnlyAsciiLetters) {
  EXPECT_EQ(ToLowerASCII("MiXeD-Case_09 \xC3\x89"), "mixed-case_09 \xC3\x89");  // É stays as it is
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // '@' and '`' differ in the same single bit as 'A' and 'a', so a comparison that ignored that
  // bit without checking for letters would wrongly call "a@" and "A`" equal.
  const Case cases[] = {
      {"Content-Type", "content-type", true}, {"HTTP", "http", true}, {"", "", true}, {"http", "https", false},
      {"\xC3\x89", "\xC3\xA9", false},        {"a@", "A`", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.equal);
  }
  EXPECT_TRUE(ContainsFoldASCII("SSL Certificate Problem", "certificate"));
  // Folding covers letter case alone; the blank in "Time out" still has to match.
  EXPECT_FALSE(ContainsFoldASCII("timeout", "Time out"));
}

TEST(TextTest, FoldKeyNameFoldsTheLettersThatReachAscii) {
  struct Case {
    std::string_view name;
    std::string_view want;  // "!" when no ASCII key can match
  };
  const Case cases[] = {
      {"PerCent", "percent"},
      {"\xE2\x84\xAA"
       "ey",
       "key"},                   // KELVIN SIGN
      {"Po\xC5\xBFt", "post"},   // LATIN SMALL LETTER LONG S
      {"caf\xC3\xA9", "!"},      // any other non-ASCII letter
      {"\xE2\x84", "!"},         // a cut sequence
      {"abcdefgh", "abcdefgh"},  // exactly the capacity
      {"abcdefghi", "!"},        // one more
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exactly as long as the longest name that fits: "abcdefgh" fills it with no room for a
    // terminator, so the result is read by its length. The limit applies to the folded name, in
    // which the three-byte Kelvin sign takes one byte.
    char buf[8];
    const std::size_t n = FoldKeyName(c.name, buf, sizeof buf);
    // npos means that no match is possible and no length is given, so it is tested before the
    // buffer is read.
    EXPECT_EQ(n == std::string_view::npos ? std::string_view("!") : std::string_view(buf, n), c.want);
  }
}

}  // namespace
}  // namespace sidecar
