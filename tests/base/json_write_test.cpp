/*
 * Checks the exact bytes the JSON writer produces for strings, numbers, integers, objects and
 * deeply nested values. The writer's functions append to a string, so three small helpers give
 * each call an empty one and return what was added. Most expectations are literal text; one test
 * instead parses the output with Boost.JSON and compares it with the input.
 */
#include "sidecar/base/json_write.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "sidecar/base/text.hpp"

namespace sidecar {
namespace {
namespace json = boost::json;

std::string jsonString(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

std::string jsonNumber(double v) {
  std::string out;
  AppendJsonNumber(out, v);
  return out;
}

std::string jsonValue(const json::value& v) {
  std::string out;
  AppendJsonValue(out, v);
  return out;
}

TEST(JsonWriteTest, StringsAreEscapedForHtmlAndScripts) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c/", R"("a\"b\\c/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f", R"("\u0008\u000c")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<script>&amp;</script>", R"("\u003cscript\u003e\u0026amp;\u003c/script\u003e")"},
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       R"("a\u2028b\u2029")"},
      {"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80 \xEF\xBF\xBD",
       "\"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80 \xEF\xBF\xBD\""},
      {"\xFF", R"("\ufffd")"},
      {"a\xE2\x82"
       "b",
       R"("a\ufffd\ufffdb")"},                      // one replacement per byte
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xC0\xAF\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd")"},
      {"0123456789abcdef\xF0\x9F\x98", R"("0123456789abcdef\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(GoQuote(c.in));
    EXPECT_EQ(jsonString(c.in), c.want);
  }
}

// The writer skips plain runs in blocks; a special byte must be caught at every offset of a block.
TEST(JsonWriteTest, SpecialBytesAreFoundAtEveryPosition) {
  // The last pair is the counterpart: valid text outside ASCII that must come through unescaped at
  // every offset.
  const std::pair<std::string_view, std::string_view> escapes[] = {
      {"<", "\\u003c"},    {">", "\\u003e"},
      {"&", "\\u0026"},    {"\"", "\\\""},
      {"\\", "\\\\"},      {"\n", "\\n"},
      {"\x1f", "\\u001f"}, {"\xE2\x80\xA8", "\\u2028"},
      {"\xFF", "\\ufffd"}, {"\xC3\xA9", "\xC3\xA9"},
  };
  for (const auto& [raw, escaped] : escapes) {
    for (std::size_t pos = 0; pos <= 40; ++pos) {
      SCOPED_TRACE(testing::Message() << GoQuote(raw) << " at " << pos);
      // The filler is 40 characters in total whatever the position. At pos 3, for example, 3 stand
      // before the special bytes and 37 after, so the run on either side takes every length from 0
      // to 40.
      std::string in = std::string(pos, 'a') + std::string(raw) + std::string(40 - pos, 'b');
      std::string want = "\"" + std::string(pos, 'a') + std::string(escaped) + std::string(40 - pos, 'b') + "\"";
      EXPECT_EQ(jsonString(in), want);
    }
  }
}

// Takes every ASCII byte, NUL included, plus sequences of two, three and four bytes. Escaping may
// change the spelling, as for "<" or U+2028, but a parser must get the same text back.
TEST(JsonWriteTest, ValidTextReadsBackUnchanged) {
  std::string all;
  for (int c = 0; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  all += "\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80<>&";
  json::error_code ec;
  json::value back = json::parse(jsonString(all), ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(back.as_string(), all);
}

TEST(JsonWriteTest, NumbersAreWrittenInShortestForm) {
  struct Case {
    double in;
    std::string_view want;
  };
  // Plain digits are used from 1e-6 up to below 1e21, and an exponent outside that range, so the
  // rows sit on both sides of each limit. 12345678901234567890 keeps only the 17 digits needed to
  // read the same double back, then zeros. Negative zero keeps its sign, and NaN and the
  // infinities become null because JSON has no number for them.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1, "-1"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {100, "100"},
      {123456.789, "123456.789"},
      {1e20, "100000000000000000000"},
      {12345678901234567890.0, "12345678901234567000"},
      {1e21, "1e+21"},
      {-1.5e21, "-1.5e+21"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-2.5e-7, "-2.5e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(jsonNumber(c.in), c.want);
  }
}

TEST(JsonWriteTest, IntegersAreWrittenExactly) {
  std::string out;
  // The smallest value has no positive counterpart in 64 bits, so a writer that simply negates it
  // would overflow.
  AppendJsonInt(out, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(out, "-9223372036854775808");
  // Above 2^53, where a detour through double could change the last digits. The next value does
  // not fit a signed 64-bit integer.
  EXPECT_EQ(jsonValue(json::value(std::int64_t{123456789012345678})), "123456789012345678");
  EXPECT_EQ(jsonValue(json::value(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(jsonValue(json::value(2.0)), "2");
}

// Order is by byte value, not by alphabet or input: the empty key, then NUL, "B" (0x42), "a",
// "aa", "b", and last the key starting with 0xC3. The object inside the array is sorted too.
TEST(JsonWriteTest, ObjectKeysAreSortedByBytesAtEveryLevel) {
  json::error_code ec;
  json::value v = json::parse(
      R"({"b":1,"\u00e9":null,"a":{"d":[1,{"z":null,"y":true},[]],"c":"x<"},"B":false,"aa":2.5,"":{},"\u0000":0})", ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(jsonValue(v),
            "{\"\":{},\"\\u0000\":0,\"B\":false,\"a\":{\"c\":\"x\\u003c\",\"d\":[1,{\"y\":true,\"z\":null},[]]},"
            "\"aa\":2.5,\"b\":1,\"\xC3\xA9\":null}");
  std::string out;
  AppendJsonObject(out, v.as_object().at("a").as_object());
  EXPECT_EQ(out, R"({"c":"x\u003c","d":[1,{"y":true,"z":null},[]]})");
}

// Wraps an empty object 10000 times, in turn in an array and in an object, and builds the expected
// text alongside. The first two rounds give [{},1] and then {"k":[{},1]}.
TEST(JsonWriteTest, DeepNestingIsWrittenWithoutRecursion) {
  constexpr int kDepth = 10000;
  json::value v = json::object{};
  std::vector<std::string_view> opens;  // innermost first
  std::string closes = "{}";
  for (int i = 0; i < kDepth; ++i) {
    if (i % 2 == 0) {
      json::array a;
      a.push_back(std::move(v));
      // A second element after the nested one makes the writer return to the outer array and carry
      // on there, not just close it.
      a.push_back(1);
      v = std::move(a);
      opens.push_back("[");
      closes += ",1]";
    } else {
      json::object o;
      o.emplace("k", std::move(v));
      v = std::move(o);
      opens.push_back("{\"k\":");
      closes += '}';
    }
  }
  std::string want;
  // The outermost opening was added last but must be written first, hence the reverse walk. The
  // closings already grew from the inside out.
  for (auto it = opens.rbegin(); it != opens.rend(); ++it) want += *it;
  want += closes;
  EXPECT_EQ(jsonValue(v), want);
}

}  // namespace
}  // namespace sidecar
