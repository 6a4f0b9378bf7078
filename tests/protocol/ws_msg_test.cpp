/*
 * Checks the JSON form of the sidecar's messages in both directions, plus the echo wrapper.
 * Encoder tests compare whole strings, so member order, escaping and left-out members are all part
 * of what they hold fixed. Decoder tests read a text through a helper that reports a failed decode
 * and hands back an empty message, then compare fields or encode the message again. Refusals go
 * straight to the decoder and are matched by their full error text. Tests share no state, so their
 * order does not matter.
 */
#include "sidecar/protocol/ws_msg.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace sidecar {
namespace {
namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Parsing with an error code marks the test failed on bad JSON and goes on with an empty object.
// Valid JSON that is not an object still throws in as_object, so pass object texts here.
json::object parseObject(std::string_view text) {
  json::error_code ec;
  json::value v = json::parse(text, ec);
  EXPECT_FALSE(ec) << text;
  return ec ? json::object{} : v.as_object();
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
// decode the caller gets an empty Msg, so its own comparisons still run and report too.
Msg decodeOk(std::string_view text) {
  Result<Msg> m = DecodeMsg(text);
  EXPECT_TRUE(m.has_value()) << text << " -> " << (m ? "" : m.error().message);
  return m ? std::move(*m) : Msg{};
}

TEST(WsMsgTest, EncodeWritesEveryFieldInRecordOrder) {
  Msg m;
  m.Detail = "IMAGE_SAFETY";
  m.Code = "content_blocked";
  m.Version = "1.5.0";
  m.Message = "m";
  m.Metrics = parseObject(R"({"predict_time":1.5,"count":3})");
  m.Text = "t";
  m.ThumbnailPaths = {"/t"};
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the exact digits in the output
  // show that sizes are written as integers.
  m.FileSizes = {10, 9007199254740993};
  m.Paths = {"/a", "/b"};
  m.Logs = "l";
  m.Elapsed = "3s";
  m.Percent = -7;
  m.Status = "s";
  m.Params = parseObject(R"({"z":1,"a":"<b>"})");
  m.Provider = "p";
  m.ID = "i";
  m.Type = "result";
  EXPECT_EQ(EncodeMsg(m),
            R"({"type":"result","id":"i","provider":"p","params":{"a":"\u003cb\u003e","z":1},"status":"s",)"
            R"("percent":-7,"elapsed":"3s","logs":"l","paths":["/a","/b"],"fileSizes":[10,9007199254740993],)"
            R"("thumbnailPaths":["/t"],"text":"t","metrics":{"count":3,"predict_time":1.5},"message":"m",)"
            R"("version":"1.5.0","code":"content_blocked","detail":"IMAGE_SAFETY"})");
}

TEST(WsMsgTest, EncodeLeavesOutEmptyFieldsButType) {
  struct Case {
    Msg msg;
    std::string_view want;
  };
  // Percent is set to 0 here and is still missing from the expected text: a zero cannot be told
  // from a percent that was not set.
  Msg progress{.Type = "progress", .ID = "j1", .Status = "starting", .Percent = 0, .Elapsed = "0s"};
  Msg textResult{.Type = "result", .ID = "j1", .Text = "a prompt"};
  // A list counts as empty by its length, not its contents, so the single size 0 is still sent as
  // [0].
  Msg fileResult{.Type = "result", .ID = "j2", .Paths = {"/c/x.png"}, .FileSizes = {0}};
  const Case cases[] = {
      {Msg{}, R"({"type":""})"},
      {Msg{.Type = "pong"}, R"({"type":"pong"})"},
      {progress, R"({"type":"progress","id":"j1","status":"starting","elapsed":"0s"})"},
      {textResult, R"({"type":"result","id":"j1","text":"a prompt"})"},
      {fileResult, R"({"type":"result","id":"j2","paths":["/c/x.png"],"fileSizes":[0]})"},
      {Msg{.Type = "error", .Message = "bad\xFF"}, R"({"type":"error","message":"bad\ufffd"})"},
      {Msg{.Type = "error", .ID = "j", .Message = "m", .Code = "auth"},
       R"({"type":"error","id":"j","message":"m","code":"auth"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(EncodeMsg(c.msg), c.want);
  }
}

// Each known member is spelled here with some mix of cases, and one unknown member is added to
// show that it does no harm. Params and metrics are compared as parsed objects, the rest as plain
// values.
TEST(WsMsgTest, DecodeFillsFieldsWhateverTheCaseOfTheirNames) {
  Msg m = decodeOk(
      R"({"Type":"generate","ID":"j1","PROVIDER":"gemini","pArAmS":{"prompt":"x"},"STATUS":"s",)"
      R"("Percent":42,"elapsed":"1s","Logs":"l","paths":["/a"],"FILESIZES":[7],"thumbnailpaths":["/t"],)"
      R"("TEXT":"t","Metrics":{"n":1},"Message":"m","VERSION":"v","Code":"quota","DETAIL":"NSFW","unknown":1})");
  EXPECT_EQ(m.Type, "generate");
  EXPECT_EQ(m.ID, "j1");
  EXPECT_EQ(m.Provider, "gemini");
  EXPECT_EQ(m.Params, parseObject(R"({"prompt":"x"})"));
  EXPECT_EQ(m.Status, "s");
  EXPECT_EQ(m.Percent, 42);
  EXPECT_EQ(m.Elapsed, "1s");
  EXPECT_EQ(m.Logs, "l");
  EXPECT_THAT(m.Paths, ElementsAre("/a"));
  EXPECT_THAT(m.FileSizes, ElementsAre(7));
  EXPECT_THAT(m.ThumbnailPaths, ElementsAre("/t"));
  EXPECT_EQ(m.Text, "t");
  EXPECT_EQ(m.Metrics, parseObject(R"({"n":1})"));
  EXPECT_EQ(m.Message, "m");
  EXPECT_EQ(m.Version, "v");
  EXPECT_EQ(m.Code, "quota");
  EXPECT_EQ(m.Detail, "NSFW");

  // The long s folds to "s", as in the peer's decoder; an escaped member name is read unescaped.
  EXPECT_EQ(decodeOk("{\"\xC5\xBFtatus\":\"a\",\"\\u0069d\":\"b\"}").Status, "a");
  EXPECT_EQ(decodeOk("{\"\\u0069d\":\"b\"}").ID, "b");
  // The whole name has to match: a shortened, a lengthened and a split spelling of type are all
  // passed over as unknown members.
  EXPECT_EQ(decodeOk(R"({"typ":"x","types":"y","ty pe":"z"})").Type, "");
}

TEST(WsMsgTest, DecodeEdgeCases) {
  // Encoding the decoded message checks all fields at once: since empty ones are dropped,
  // {"type":""} means that nothing was filled in. A bare null counts as an empty message, while
  // other values that are not objects are refused.
  EXPECT_EQ(EncodeMsg(decodeOk("null")), R"({"type":""})");
  EXPECT_EQ(EncodeMsg(decodeOk(" \r\n\t{}\n")), R"({"type":""})");
  EXPECT_EQ(decodeOk(R"({"id":"a"})").Type, "");

  // The last of repeated members wins, however their names are spelled.
  EXPECT_EQ(decodeOk(R"({"type":"a","Type":"b"})").Type, "b");
  EXPECT_EQ(decodeOk(R"({"type":"a","TYPE":"b","type":"c"})").Type, "c");
  EXPECT_THAT(decodeOk(R"({"paths":["a","b"],"Paths":["c"]})").Paths, ElementsAre("c"));
  // null leaves a text or number as it was, and empties a list or an object.
  Msg n = decodeOk(R"({"type":"a","type":null,"percent":5,"percent":null,"paths":["x"],"paths":null,)"
                   R"("params":{"a":1},"params":null})");
  EXPECT_EQ(n.Type, "a");
  EXPECT_EQ(n.Percent, 5);
  EXPECT_TRUE(n.Paths.empty());
  EXPECT_TRUE(n.Params.empty());
  // A repeated object member adds to the earlier one, member by member.
  EXPECT_EQ(decodeOk(R"({"params":{"a":1,"b":2},"params":{"b":3,"c":4}})").Params,
            parseObject(R"({"a":1,"b":3,"c":4})"));
  // A name repeated within a single params object follows the same rule as one repeated across
  // two: the later value, 2, replaces 1.
  EXPECT_EQ(decodeOk(R"({"params":{"a":1,"a":2}})").Params, parseObject(R"({"a":2})"));

  // null inside lists gives empty elements; empty lists stay empty.
  Msg lists = decodeOk(R"({"paths":["a",null],"fileSizes":[1,null,-3],"thumbnailPaths":[]})");
  EXPECT_THAT(lists.Paths, ElementsAre("a", ""));
  // The null keeps its place as 0, so -3 stays at index 2 rather than moving up.
  EXPECT_THAT(lists.FileSizes, ElementsAre(1, 0, -3));
  EXPECT_TRUE(lists.ThumbnailPaths.empty());

  // Both ends of the int64 range are accepted. The numbers one step beyond them are in the table
  // of refused values below.
  EXPECT_EQ(decodeOk(R"({"percent":9223372036854775807})").Percent, INT64_MAX);
  EXPECT_EQ(decodeOk(R"({"percent":-9223372036854775808})").Percent, INT64_MIN);
  EXPECT_EQ(decodeOk(R"({"percent":-0})").Percent, 0);

  // Members that are not fields are skipped whatever they hold.
  EXPECT_EQ(
      decodeOk(R"({"x":{"a":[1,{"b":null}],"c":1.5e999},"y":[[true,"s"]],"z":18446744073709551616,"type":"t"})").Type,
      "t");
}

// Params must come out just as Boost.JSON would read them alone. The value "u" is above the int64
// maximum, so it also covers numbers that fit only an unsigned 64-bit integer.
TEST(WsMsgTest, DecodeKeepsParamsAsDynamicValues) {
  std::string_view params =
      R"({"s":"x\"\u00e9\n","i":7,"big":123456789012345678,"u":18446744073709551615,"f":1.5,"b":true,)"
      R"("z":null,"l":[1,"a",{"k":[]},[null]],"o":{"p":{"q":"r"}},"e":{}})";
  Msg m = decodeOk(std::string(R"({"type":"generate","params":)") + std::string(params) + "}");
  EXPECT_EQ(m.Params, parseObject(params));
  // as_int64 throws if the number was stored as a double, which could not hold these digits
  // exactly.
  EXPECT_EQ(m.Params.at("big").as_int64(), 123456789012345678);
  EXPECT_EQ(m.Params.at("s").as_string(), "x\"\xC3\xA9\n");

  // Fractions are read exactly as the literal says, to the last bit.
  for (std::string_view literal : {"0.1", "0.30000000000000004441", "2.2250738585072011e-308", "7.038531e-26",
                                   "1.00000000000000011102230246251565404236316680908203126", "4.9406564584124654e-324",
                                   "1e-400", "-1e-400", "-0.0", "1.7976931348623157e308"}) {
    SCOPED_TRACE(literal);
    Msg d = decodeOk(std::string(R"({"params":{"v":)") + std::string(literal) + "}}");
    double want = 0;
    auto res = std::from_chars(literal.data(), literal.data() + literal.size(), want);
    // from_chars leaves its result untouched when a value is out of range. The out-of-range
    // literals in this list, 1e-400 and -1e-400, are too small rather than too large, so zero with
    // the literal's sign is the right expectation.
    if (res.ec == std::errc::result_out_of_range) want = literal.front() == '-' ? -0.0 : 0.0;
    double got = d.Params.at("v").as_double();
    // Comparing bytes tells -0.0 from 0.0, which == treats as equal, and allows no rounding
    // difference.
    EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << got << " vs " << want;
  }
}

// An escaped surrogate pair joins into one four-byte character. In the broken input, one U+FFFD
// stands for each bad byte: FF, E2 and 82 give three, though E2 82 is the start of a real
// sequence.
TEST(WsMsgTest, DecodeTextEscapesAndBytes) {
  EXPECT_EQ(decodeOk(R"({"text":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})").Text,
            "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
  // Bytes that are not UTF-8 and unpaired surrogate escapes read as U+FFFD, like the peer's
  // decoder reads them, so decoded texts are valid UTF-8; "\\" stays an escaped backslash.
  EXPECT_EQ(decodeOk("{\"text\":\"a\xFF\xE2\x82\",\"id\":\"\xC3\xA9\xED\xA0\x80\"}").Text,
            "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  // The valid two-byte character is kept, and the three bytes ED A0 80, a surrogate written as if
  // it were UTF-8, become three replacements.
  EXPECT_EQ(decodeOk("{\"id\":\"\xC3\xA9\xED\xA0\x80\"}").ID, "\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  // The repair also reaches inside params, to member names as well as values.
  EXPECT_EQ(decodeOk("{\"params\":{\"k\xFF\":\"v\xFF\"}}").Params,
            parseObject("{\"k\xEF\xBF\xBD\":\"v\xEF\xBF\xBD\"}"));
  Msg m = decodeOk(R"({"type":"\\ud800","id":"\ud800x","text":"\udc00\ud800\ud83d\ude00","logs":"\ud800\ud800"})");
  EXPECT_EQ(m.Type, "\\ud800");
  EXPECT_EQ(m.ID, "\xEF\xBF\xBDx");
  EXPECT_EQ(m.Text, "\xEF\xBF\xBD\xEF\xBF\xBD\xF0\x9F\x98\x80");
  EXPECT_EQ(m.Logs, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Errors name the field in its own spelling, so "Type" is reported as "type", and quote refused
// numbers as they were written. An integer field takes integer literals only: 1.0 and 1e2 are
// refused although their values are whole. Offsets count bytes of the received text from 0, so in
// the case with FF FE the closing brace is at 10, each bad byte counting once.
TEST(WsMsgTest, DecodeRefusesValuesOfTheWrongKindAndBadText) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {R"({"type":1})", R"(cannot decode number into field "type" of type string)"},
      {R"({"Type":true})", R"(cannot decode bool into field "type" of type string)"},
      {R"({"id":{"a":1}})", R"(cannot decode object into field "id" of type string)"},
      {R"({"provider":["x"]})", R"(cannot decode array into field "provider" of type string)"},
      {R"({"params":[1]})", R"(cannot decode array into field "params" of type object)"},
      {R"({"params":"x"})", R"(cannot decode string into field "params" of type object)"},
      {R"({"metrics":1})", R"(cannot decode number into field "metrics" of type object)"},
      {R"({"percent":1.5})", R"(cannot decode number 1.5 into field "percent" of type int64)"},
      {R"({"percent":1.0})", R"(cannot decode number 1.0 into field "percent" of type int64)"},
      {R"({"percent":1e2})", R"(cannot decode number 1e2 into field "percent" of type int64)"},
      {R"({"percent":9223372036854775808})",
       R"(cannot decode number 9223372036854775808 into field "percent" of type int64)"},
      {R"({"percent":-9223372036854775809})",
       R"(cannot decode number -9223372036854775809 into field "percent" of type int64)"},
      {R"({"percent":"5"})", R"(cannot decode string into field "percent" of type int64)"},
      {R"({"paths":"a"})", R"(cannot decode string into field "paths" of type list of strings)"},
      {R"({"paths":{}})", R"(cannot decode object into field "paths" of type list of strings)"},
      {R"({"paths":[1]})", R"(cannot decode number into an element of field "paths" of type string)"},
      {R"({"thumbnailPaths":[["a"]]})",
       R"(cannot decode array into an element of field "thumbnailPaths" of type string)"},
      {R"({"fileSizes":[1,2.5]})", R"(cannot decode number 2.5 into an element of field "fileSizes" of type int64)"},
      {R"({"fileSizes":["1"]})", R"(cannot decode string into an element of field "fileSizes" of type int64)"},
      {R"({"fileSizes":[{}]})", R"(cannot decode object into an element of field "fileSizes" of type int64)"},
      {R"({"params":{"n":1e400}})", "cannot decode number 1e400 into a float64 value: out of range"},
      {"[1]", "cannot decode array into a message: want an object"},
      {R"("ping")", "cannot decode string into a message: want an object"},
      {"1", "cannot decode number into a message: want an object"},
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {R"({"type":"pi)", "unexpected end of JSON input"},
      {R"({"type":"ping"} x)", "invalid character 'x' after top-level value"},
      {R"({}{})", "invalid character '{' after top-level value"},
      {R"({"type" "x"})", "invalid character '\"' at offset 8"},
      {R"({"a":1,})", "invalid character '}' at offset 7"},
      {R"({"a":NaN})", "invalid character 'N' at offset 5"},
      {R"({"a":1 /*c*/})", "invalid character '/' at offset 7"},
      {"{'a':1}", R"(invalid character '\'' at offset 1)"},
      {"{\"a\":\"\x01\"}", R"(invalid character '\x01' at offset 6)"},
      // A lone surrogate does not excuse a syntax error elsewhere.
      {R"({"a":"\ud800",})", "invalid character '}' at offset 14"},
      {"{\"a\":\"\xFF\xFE\",}", "invalid character '}' at offset 10"},
      {"{\"a\":\"\xFF\"}\xFE", "invalid character '\\xfe' after top-level value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<Msg> m = DecodeMsg(c.in);
    // Stops the test at the first text that is wrongly accepted, because a successful result has
    // no error to read in the next line.
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message, c.want);
  }
}

// Fixes the limit from both sides: 10000 open containers decode and encode again, one more is
// refused with an error.
TEST(WsMsgTest, DecodeNestingLimit) {
  const auto nested = [](std::size_t depth) {
    // depth counts every open container, the message object included
    std::string s = R"({"params":)";
    // Starts at 1 because the message object is already open: nested(2) gives {"params":{"a":1}},
    // two objects deep, closed by two braces.
    for (std::size_t i = 1; i < depth; ++i) s += R"({"a":)";
    s += "1";
    for (std::size_t i = 0; i < depth; ++i) s += "}";
    return s;
  };
  Result<Msg> ok = DecodeMsg(nested(10000));
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  std::string encoded = EncodeMsg(*ok);
  // The encoder puts type first, so the expected text is its opening followed by the input without
  // its first brace.
  EXPECT_EQ(encoded, R"({"type":"",)" + nested(10000).substr(1));

  Result<Msg> deep = DecodeMsg(nested(10001));
  ASSERT_FALSE(deep.has_value());
  EXPECT_THAT(deep.error().message, HasSubstr("exceeded max depth"));
}

TEST(WsMsgTest, ResultRoundTrip) {
  Msg m{.Type = "result",
        .ID = "j",
        .Paths = {"/tmp/ai_result_1.png", "/tmp/\xE6\x97\xA5.png"},
        .FileSizes = {1, 2},
        .Text = "a <b> & c\n",
        .Metrics = parseObject(R"({"predict_time":0.1,"tokens":[1,2],"nested":{"x":null}})")};
  Msg back = decodeOk(EncodeMsg(m));
  // Equal encodings alone would not show a field that the encoder drops both times, so the fields
  // are also compared with the originals below.
  EXPECT_EQ(EncodeMsg(back), EncodeMsg(m));
  EXPECT_EQ(back.Paths, m.Paths);
  EXPECT_EQ(back.Metrics, m.Metrics);
  EXPECT_EQ(back.Text, m.Text);
}

// The received text is carried as a string and not interpreted: "null" stays a four-letter text.
// Only escaping and the repair of bytes that are not UTF-8 change how it looks on the wire.
TEST(WsMsgTest, EchoCarriesTheReceivedTextAsOneString) {
  EXPECT_EQ(EncodeEcho(R"({"id":"a"})"), R"({"type":"echo","message":"{\"id\":\"a\"}"})");
  EXPECT_EQ(EncodeEcho("null"), R"({"type":"echo","message":"null"})");
  EXPECT_EQ(EncodeEcho("<\xFF\n"), R"({"type":"echo","message":"\u003c\ufffd\n"})");

  // The trailing space and the closing tag are there to show that reading the echo gives back the
  // same text, untrimmed.
  std::string received = R"({"type":"hello","params":{"x":"</script>"}} )";
  std::string echo = EncodeEcho(received);
  EXPECT_EQ(echo.substr(0, 25), R"({"type":"echo","message":)");
  json::object back = parseObject(echo);
  ASSERT_EQ(back.size(), 2u);
  // Boost.JSON objects keep the order of insertion, so the first entry shows that type was written
  // first.
  EXPECT_EQ(back.begin()->key(), "type");
  EXPECT_EQ(back.at("message").as_string(), received);
}

}  // namespace
}  // namespace sidecar
