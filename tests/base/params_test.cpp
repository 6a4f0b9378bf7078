/*
 * Checks how request parameters are read from a JSON object when a value may be missing or of the
 * wrong kind. Most tests are tables of JSON text, which obj() parses before the accessor under
 * test is called. The accessors differ in strictness: the integer ones also accept integer texts,
 * while the float and bool ones take only their own JSON kind. A value that doesn't fit gives the
 * caller's fallback, or zero where no fallback can be passed.
 */
#include "sidecar/base/params.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <limits>
#include <string>

namespace sidecar {
namespace {

// Parses a JSON object literal; the tests below write their parameters as JSON text, the form in
// which they arrive.
boost::json::object obj(std::string_view json) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(json, ec);
  if (ec || !v.is_object()) ADD_FAILURE() << "bad test JSON: " << json;
  return v.is_object() ? v.as_object() : boost::json::object{};
}

TEST(ParamsTest, StringParamTrimsOrFallsBack) {
  struct Case {
    const char* json;
    const char* fallback;
    const char* want;
  };
  const Case cases[] = {
      {R"({"k":"  abc  "})", "fb", "abc"},
      {R"({"k":"a b"})", "fb", "a b"},                                    // inner white space stays
      {R"({"k":"\t\n\u000b\f\r\u0085\u00a0x\u2003\u3000"})", "fb", "x"},  // Unicode white space
      {R"({"k":"\u200bx"})", "fb", "\u200bx"},                            // zero-width space is not white space
      {R"({"k":"   "})", "fb", "fb"},
      {R"({"k":""})", "fb", "fb"},
      {R"({"k":"\u00a0\u2028"})", "fb", "fb"},
      {R"({"k":5})", "fb", "fb"},
      {R"({"k":true})", "fb", "fb"},
      {R"({"k":null})", "fb", "fb"},
      {R"({"k":["x"]})", "fb", "fb"},
      {R"({"k":{"a":"x"}})", "fb", "fb"},
      {R"({"K":"x"})", "fb", "fb"},                     // names match case-sensitively
      {R"({})", "", ""},                                // the "is it set?" idiom
      {R"({"k":"  "})", "  fallback ", "  fallback "},  // the fallback is returned unchanged
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(StringParam(obj(c.json), "k", c.fallback), c.want);
  }
}

TEST(ParamsTest, IntParamReadsNumbersAndIntegerTexts) {
  struct Case {
    const char* json;
    std::int64_t value;
    bool found;
  };
  // JSON numbers lose their fraction towards zero, so 42.7 gives 42 and -3.9 gives -3. Texts
  // follow a stricter rule: after trimming, an optional single sign and then ASCII digits only,
  // within the signed 64-bit range. So the number 42.7 is found but the text "4.2" is not, and
  // "007" is decimal 7. One past either end of the range is not found, rather than clamped.
  const Case cases[] = {
      {R"({"k":42})", 42, true},
      {R"({"k":42.7})", 42, true},
      {R"({"k":" 42 "})", 42, true},
      {R"({"k":"\u00a042\u3000"})", 42, true},
      {R"({"k":-3.9})", -3, true},
      {R"({"k":"-3"})", -3, true},
      {R"({"k":"+7"})", 7, true},
      {R"({"k":"007"})", 7, true},
      {R"({"k":0})", 0, true},
      {R"({"k":"0"})", 0, true},
      {R"({"k":-0.5})", 0, true},
      {R"({"k":4e2})", 400, true},  // a number in exponent form is still a number
      {R"({"k":"9223372036854775807"})", std::numeric_limits<std::int64_t>::max(), true},
      {R"({"k":"-9223372036854775808"})", std::numeric_limits<std::int64_t>::min(), true},
      {R"({"k":9223372036854775807})", std::numeric_limits<std::int64_t>::max(), true},
      // Not found: texts outside the integer rule, other kinds, missing.
      {R"({"k":"9223372036854775808"})", 0, false},
      {R"({"k":"-9223372036854775809"})", 0, false},
      {R"({"k":"99999999999999999999999"})", 0, false},
      {R"({"k":"4.2"})", 0, false},
      {R"({"k":"42px"})", 0, false},
      {R"({"k":"0x10"})", 0, false},
      {R"({"k":"1e3"})", 0, false},
      {R"({"k":"1 000"})", 0, false},
      {R"({"k":"1_000"})", 0, false},
      {R"({"k":"+-1"})", 0, false},
      {R"({"k":"--1"})", 0, false},
      {R"({"k":"+"})", 0, false},
      {R"({"k":"-"})", 0, false},
      {R"({"k":"١٢"})", 0, false},  // non-ASCII digits
      {R"({"k":""})", 0, false},
      {R"({"k":"  "})", 0, false},
      {R"({"k":true})", 0, false},
      {R"({"k":null})", 0, false},
      {R"({"k":[1]})", 0, false},
      {R"({"k":{"v":1}})", 0, false},
      {R"({})", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    IntParamResult r = IntParam(obj(c.json), "k");
    // The found flag is what separates a real 0 from a missing or unusable value, since value is 0
    // in both cases.
    EXPECT_EQ(r.found, c.found);
    EXPECT_EQ(r.value, c.value);
  }
}

TEST(ParamsTest, IntParamTreatsAllNumberKindsAlike) {
  // Boost.JSON stores these as uint64 and double; the accessors must not care.
  boost::json::object params;
  // The same 18 is stored as unsigned, double and signed, the three number kinds Boost.JSON keeps
  // apart. An accessor that looked at only one of them would miss the others.
  params["u"] = std::uint64_t{18};
  params["d"] = 18.0;
  params["i"] = std::int64_t{18};
  params["big"] = std::numeric_limits<std::uint64_t>::max();
  params["huge"] = 1e300;
  params["tiny"] = -1e300;
  for (const char* key : {"u", "d", "i"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(IntParam(params, key).value, 18);
    EXPECT_EQ(FloatParam(params, key, -1), 18.0);
    EXPECT_EQ(ToInt(params.at(key)), 18);
    EXPECT_EQ(ToFloat(params.at(key)), 18.0);
    EXPECT_EQ(FloatParamFromMap(params, key), 18.0);
  }
  // Beyond the 64-bit range the value saturates instead of being undefined.
  EXPECT_EQ(IntParam(params, "big").value, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(ToInt(params.at("huge")), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(ToInt(params.at("tiny")), std::numeric_limits<std::int64_t>::min());
}

// The fallback 9 is used only when nothing was found, so a stored 0 wins over it. The text "12" is
// read as a number, but true does not count as 1.
TEST(ParamsTest, IntOrUsesFoundValuesIncludingZero) {
  const auto params = obj(R"({"zero":0,"neg":-4,"text":"12","bad":"x","flag":true})");
  EXPECT_EQ(IntOr(params, "zero", 9), 0);
  EXPECT_EQ(IntOr(params, "neg", 9), -4);
  EXPECT_EQ(IntOr(params, "text", 9), 12);
  EXPECT_EQ(IntOr(params, "bad", 9), 9);
  EXPECT_EQ(IntOr(params, "flag", 9), 9);
  EXPECT_EQ(IntOr(params, "missing", 9), 9);
}

TEST(ParamsTest, FloatAndBoolTakeOnlyTheirOwnKind) {
  const auto params = obj(R"({"one":1,"half":0.5,"halfText":"0.5","t":true,"f":false,
                              "tText":"true","fText":"false","zero":0,"nul":null})");
  // The fallback 7 equals none of the stored values, so a result of 7 shows that the value was
  // rejected. Whole numbers are accepted as floats, but the text "0.5" is not, although IntParam
  // does read integer texts.
  EXPECT_EQ(FloatParam(params, "one", 7), 1.0);
  EXPECT_EQ(FloatParam(params, "half", 7), 0.5);
  EXPECT_EQ(FloatParam(params, "halfText", 7), 7);
  EXPECT_EQ(FloatParam(params, "t", 7), 7);
  EXPECT_EQ(FloatParam(params, "nul", 7), 7);
  EXPECT_EQ(FloatParam(params, "missing", 7), 7);

  // For the texts each fallback is the opposite of what the word says: "true" is read with false
  // and "false" with true. Converting the text would therefore show up as a wrong result. The
  // number 0 is not taken as false either.
  EXPECT_TRUE(BoolParam(params, "t", false));
  EXPECT_FALSE(BoolParam(params, "f", true));
  EXPECT_FALSE(BoolParam(params, "tText", false));
  EXPECT_TRUE(BoolParam(params, "fText", true));
  EXPECT_TRUE(BoolParam(params, "zero", true));
  EXPECT_FALSE(BoolParam(params, "nul", false));
  EXPECT_TRUE(BoolParam(params, "missing", true));
}

// These forms have no fallback, so 0 may mean a stored zero, a missing name or a value of another
// kind. The text "1024" gives 0 here, while IntParam would read it as 1024.
TEST(ParamsTest, MapAndValueConversionsGiveZeroForNonNumbers) {
  const auto o = obj(R"({"w":1024,"h":"1024","r":1.75,"n":null,"b":true})");
  EXPECT_EQ(FloatParamFromMap(o, "w"), 1024.0);
  EXPECT_EQ(FloatParamFromMap(o, "r"), 1.75);
  EXPECT_EQ(FloatParamFromMap(o, "h"), 0.0);
  EXPECT_EQ(FloatParamFromMap(o, "n"), 0.0);
  EXPECT_EQ(FloatParamFromMap(o, "missing"), 0.0);
  EXPECT_EQ(ToFloat(o.at("h")), 0.0);
  EXPECT_EQ(ToFloat(o.at("b")), 0.0);
  EXPECT_EQ(ToInt(o.at("r")), 1);
  // Both signs are cut towards zero: rounding down would give -3 for the first, and rounding to
  // nearest would give 3 for the second.
  EXPECT_EQ(ToInt(boost::json::value(-2.9)), -2);
  EXPECT_EQ(ToInt(boost::json::value(2.9)), 2);
  EXPECT_EQ(ToInt(o.at("h")), 0);
  EXPECT_EQ(ToInt(boost::json::value(boost::json::array{1})), 0);
}

TEST(ParamsTest, ToIntFromString) {
  struct Case {
    const char* raw;
    std::int64_t want;
  };
  // 99 appears in no input, so it marks each refused text clearly. White space around the number
  // is trimmed, but "2 x" still has something after the digits. The last value is 2 to the power
  // of 64 and overflows.
  const Case cases[] = {{" 4 ", 4},  {"-12", -12}, {"+3", 3},
                        {"2x", 99},  {"", 99},     {"   ", 99},
                        {"4.0", 99}, {"2 x", 99},  {"18446744073709551616", 99}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(ToIntFromString(c.raw, 99), c.want);
  }
}

// ContainsString compares whole elements exactly: a prefix, an extra space or different case does
// not match, and an empty list does not contain even the empty string.
TEST(ParamsTest, SmallHelpers) {
  const std::vector<std::string> ratios = {"16:9", "1:1"};
  EXPECT_TRUE(ContainsString(ratios, "16:9"));
  EXPECT_FALSE(ContainsString(ratios, "16:9 "));
  EXPECT_FALSE(ContainsString(ratios, "16:"));
  EXPECT_FALSE(ContainsString(std::vector<std::string>{}, ""));
  // Shows that a braced list can be passed directly, without naming a vector first.
  EXPECT_TRUE(ContainsString({"a", "b"}, "b"));
  EXPECT_FALSE(ContainsString({"a", "b"}, "B"));

  EXPECT_EQ(AbsFloat(-2.5), 2.5);
  EXPECT_EQ(AbsFloat(2.5), 2.5);
  EXPECT_EQ(AbsFloat(0), 0);
  EXPECT_EQ(MinInt(3, 5), 3);
  EXPECT_EQ(MinInt(5, 3), 3);
  EXPECT_EQ(MinInt(-1, -1), -1);
}

}  // namespace
}  // namespace sidecar
