/*
 * Exercises the Replicate client from its text helpers up to a whole generation run. The first
 * suites call pure functions on literal JSON and logs. The client suite then sends create, poll
 * and cancel calls to an HTTP server inside the test process, which hands out scripted replies in
 * order and keeps the requests for checking. The run suite adds preferences, a cache folder and a
 * recorder for cancel functions, and follows a job from its parameters through create and poll to
 * text or downloaded files. Poll pauses are set to zero in nearly all of them, so the number of
 * attempts, not time, decides when a poll gives up.
 */
#include "sidecar/providers/replicate/replicate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "fakes/fake_http_server.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/provider_run.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/wait.hpp"
#include "sidecar/base/footprint.hpp"
#include "sidecar/base/preferences.hpp"
#include "sidecar/base/text.hpp"
#include "sidecar/http/http_client.hpp"
#include "sidecar/providers/images.hpp"

namespace sidecar {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;
using ::testing::HasSubstr;
using testing::kMaxTestWait;
using testing::LogCapture;
using ::testing::Not;
using testing::ProgressLog;
using testing::ScopedNoRateWaits;
using ::testing::StartsWith;
using testing::TempDir;

// A cancelled wait ends within milliseconds; this only catches one that waits out a pause or a reply.
constexpr std::chrono::milliseconds kPrompt{2000};
// Polls without pauses, so a test never waits for the service's pace.
const ReplicatePollSettings kFastPolls{.interval = 0ms, .maxAttempts = ReplicatePollSettings::kMaxAttempts};

// Both steps throw, on text that is not JSON and on JSON that is not an object, so a slip in a
// test's literal fails that test instead of passing an empty object on.
json::object obj(std::string_view text) { return json::parse(text).as_object(); }

// A base URL on which nothing listens.
std::string deadBaseURL() {
  // The port is left 0, so bind picks a free one, getsockname reads back which, and close gives it
  // up. As listen is never called, a connection to it is refused at once, with no timeout to wait
  // for.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The socket address holds the port in network byte order; without ntohs the URL would name
  // another port on a little-endian machine.
  return StrCat("http://127.0.0.1:", ntohs(addr.sin_port), "/v1");
}

// ---- Texts ----

TEST(ReplicateTextTest, ParseLogsProgress) {
  // The percentage comes from the first of the last three lines that begins, after blanks, with an
  // integer followed directly by "%" or by "/" and a positive total. If none does, the fallback is
  // returned. The excerpt is those same lines joined by spaces and cut to length.
  struct Case {
    std::string_view name;
    std::string logs;
    std::int64_t fallback;
    std::int64_t wantPercent;
    std::string wantExcerpt;
  };
  const std::string longLine(200, 'x');
  // Where no match is expected the fallback is also the wanted percentage, which shows that it
  // came through. The ratio 29/100 gives 28: the quotient is taken in floating point, where 0.29 *
  // 100 is just under 29, and then truncated. Integer arithmetic, 100 * 29 / 100, would give 29
  // and fail here. In the last row 50 comes from a line beyond the cut, so the figures are read
  // from the lines and not from the excerpt.
  const Case cases[] = {
      {"empty logs", "", 7, 7, ""},
      {"blank logs", "  \n\t ", 7, 7, ""},
      {"progress bar with a ratio on the same line",
       "Loading pipeline\n45%|####      | 45/100 [00:02<00:03]\nstep 3 of 9", 3, 45,
       "Loading pipeline 45%|####      | 45/100 [00:02<00:03] step 3 of 9"},
      {"oldest matching line decides", "10%\n20%", 0, 10, "10% 20%"},
      {"only the last three lines count", "80%\nb\nc\nd", 5, 5, "b c d"},
      {"fourth-last line is dropped, third-last matches", "a\n30%\nc\n60%", 5, 30, "30% c 60%"},
      {"ratio", "12/48 steps", 1, 25, "12/48 steps"},
      {"ratio truncates toward zero", "29/100", 1, 28, "29/100"},
      {"ratio with zero total does not count", "3/0", 4, 4, "3/0"},
      {"ratio with negative total does not count", "12/-4", 4, 4, "12/-4"},
      {"blanks before the second integer are skipped", "12/ 48", 0, 25, "12/ 48"},
      {"blank before the slash breaks the ratio", "12 /48", 6, 6, "12 /48"},
      {"date with dashes matches neither pattern", "2024-05-01 loading weights", 6, 6, "2024-05-01 loading weights"},
      {"above one hundred is kept", "150% done", 0, 150, "150% done"},
      {"leading blanks and a sign", "  -5% (rewinding)", 0, -5, "-5% (rewinding)"},
      {"plus sign", "+7%", 0, 7, "+7%"},
      {"leading no-break space is skipped", "go\n\u00a042%", 0, 42, "go \u00a042%"},
      {"blank before the percent sign breaks the match", "45 %", 9, 9, "45 %"},
      {"decimal percentage matches neither pattern", "45.5%", 9, 9, "45.5%"},
      {"text before the number", "step 45%", 9, 9, "step 45%"},
      {"integer out of range does not count", "99999999999999999999%", 9, 9, "99999999999999999999%"},
      {"carriage returns stay in the excerpt", "10%\r\n20%\r", 0, 10, "10%\r 20%"},
      {"long excerpt is cut at 160 bytes", longLine + "\n50%", 0, 50, std::string(160, 'x') + "…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LogsProgress got = ParseLogsProgress(c.logs, c.fallback);
    EXPECT_EQ(got.percent, c.wantPercent);
    EXPECT_EQ(got.excerpt, c.wantExcerpt);
  }
}

TEST(ReplicateTextTest, LastNonEmptyLine) {
  // The line comes back trimmed, and lines of blanks alone are passed over; logs with nothing else
  // give an empty text. A failed prediction without an error of its own is reported by this line,
  // as PollEndings shows.
  struct Case {
    std::string_view logs;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""},
      {"\n \n\t\n", ""},
      {"  only  ", "only"},
      {"loading\n  ValueError: bad input  \n\t\n", "ValueError: bad input"},
      {"a\n\n   \nb\n \n", "b"},
      {"first\r\nsecond\r\n", "second"},
  };
  for (const Case& c : cases) {
    // Quoted, so that the newlines and tabs that tell these cases apart can be seen in a failure's
    // trace.
    SCOPED_TRACE(GoQuote(c.logs));
    EXPECT_EQ(LastNonEmptyLine(c.logs), c.want);
  }
}

TEST(ReplicateTextTest, TruncateCountsBytesAndAppendsEllipsis) {
  // The limit counts the bytes kept, and the ellipsis, three bytes in UTF-8, comes on top: "abcd"
  // cut at 3 is 6 bytes long. A text of exactly the limit is left as it is. A cut may leave half a
  // character, so the result need not be valid UTF-8.
  struct Case {
    std::string_view s;
    std::size_t n;
    std::string_view want;
  };
  const Case cases[] = {
      {"", 0, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc\u2026"},
      {"abcd", 0, "\u2026"},
      {"\u00e9t\u00e9", 1, "\xC3\u2026"},  // the cut falls inside a character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(GoQuote(c.s));
    EXPECT_EQ(TruncateText(c.s, c.n), c.want);
  }
}

TEST(ReplicateOutputTest, LooksLikeOutputURL) {
  // Only the beginning is judged, after trimming and without regard to case; what follows the
  // scheme is not checked. "file:" counts as a URL here although the run later refuses to fetch
  // it, so such an output is reported as a refused download and not as a text.
  struct Case {
    std::string_view s;
    bool want;
  };
  const Case cases[] = {
      {"https://x/y.png", true},
      {"http://x", true},
      {"file:///tmp/a.png", true},
      {"HTTPS://X/Y.PNG", true},
      {"  https://x  ", true},
      {"\u00a0https://x\n", true},
      {"ftp://x", false},
      {"https:/x", false},
      {"a https://x", false},
      {"", false},
      {"data:image/png;base64,AA", true},  // a file given inline
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(GoQuote(c.s));
    EXPECT_EQ(LooksLikeOutputURL(c.s), c.want);
  }
}

TEST(ReplicateOutputTest, ExtractOutputText) {
  // Takes the output as raw JSON. A string is returned as it is, and the pieces of an array are
  // joined without a separator, so " on " brings its own blanks; a null among them is skipped,
  // while a number makes the whole output unrecognised. Absent output and null give the same
  // error.
  struct Case {
    std::string_view raw;
    std::optional<std::string_view> text;  // else the error
    std::string_view err;
  };
  const std::string longObject = R"({"k":")" + std::string(150, 'v') + R"("})";
  // The object is 158 bytes long (6 before the value, 150 of it, 2 after), so its error quotes the
  // first 120 and an ellipsis. Shorter outputs are quoted whole, in their original spacing.
  const std::string longObjectErr = "unrecognised text output format: " + longObject.substr(0, 120) + "…";
  const Case cases[] = {
      {R"("A cat on a mat.")", "A cat on a mat.", ""},
      {R"(["A cat", " on ", null, "a mat."])", "A cat on a mat.", ""},
      {R"(["  "])", "  ", ""},
      {"", std::nullopt, "output is null — model succeeded but returned no text"},
      {"null", std::nullopt, "output is null — model succeeded but returned no text"},
      {"[]", std::nullopt, "output array is empty"},
      {R"(["see", "https://x/a.png"])", std::nullopt, "output array contains URLs, not text"},
      {R"(" https://x/a.png")", std::nullopt, "output is URL, not text"},
      {R"("")", std::nullopt, R"(unrecognised text output format: "")"},
      {"42", std::nullopt, "unrecognised text output format: 42"},
      {"true", std::nullopt, "unrecognised text output format: true"},
      {R"(["a", 1])", std::nullopt, R"(unrecognised text output format: ["a", 1])"},
      {longObject, std::nullopt, longObjectErr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    Result<std::string> got = ExtractOutputText(c.raw);
    if (c.text) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, *c.text);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().message, c.err);
    }
  }
}

TEST(ReplicateOutputTest, ExtractOutputURLs) {
  struct Case {
    std::string_view raw;
    std::vector<std::string> urls;  // empty: the error
    std::string_view err;
  };
  const Case cases[] = {
      {R"("https://x/a.png")", {"https://x/a.png"}, ""},
      {R"(["https://x/a.png", " HTTP://x/b.webp ", "file:///tmp/c.png"])",
       {"https://x/a.png", " HTTP://x/b.webp ", "file:///tmp/c.png"},
       ""},
      {"", {}, "output is null — model succeeded but returned no URLs"},
      {"null", {}, "output is null — model succeeded but returned no URLs"},
      {"[]", {}, "output array is empty"},
      {R"(["https://x/a.png", "caption"])", {}, "output array contains text, not URLs"},
      {R"(["https://x/a.png", null])", {}, "output array contains text, not URLs"},
      {R"("caption")", {}, R"(unrecognised output format: "caption")"},
      {R"("")", {}, R"(unrecognised output format: "")"},
      {R"({"image": "https://x/a.png"})", {}, R"(unrecognised output format: {"image": "https://x/a.png"})"},
      {"3.5", {}, "unrecognised output format: 3.5"},
      {"false", {}, "unrecognised output format: false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    Result<std::vector<std::string>> got = ExtractOutputURLs(c.raw);
    // An empty list marks the rows that must fail. That loses nothing, because an empty output
    // array is itself an error and not a success without URLs.
    if (!c.urls.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, c.urls);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.err);
    }
  }
}

// ---- The prediction record ----

TEST(ReplicateRecordTest, ReadsMembersAndKeepsOutputAsReceived) {
  // The blanks inside the brackets and the digits of 1.50 must survive, so the output cannot have
  // been parsed and written out again. Members the record does not use, "urls" and a numeric
  // "version", are passed over whatever their kind.
  Result<ReplicateResponse> r = ParseReplicateResponse(R"({
      "id": "p1", "status": "processing", "error": null, "logs": "a\nb",
      "output": [ "https://x/a.png" ,  {"n": 1.50} ],
      "metrics": {"input_token_count": 12, "output_token_count": 0, "predict_time": 1.25},
      "urls": {"get": "https://x"}, "version": 7})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->ID, "p1");
  EXPECT_EQ(r->Status, "processing");
  EXPECT_EQ(r->Error, "");
  EXPECT_EQ(r->Logs, "a\nb");
  EXPECT_EQ(r->Output, R"([ "https://x/a.png" ,  {"n": 1.50} ])");
  EXPECT_EQ(r->Metrics.InputTokenCount, 12);
  EXPECT_EQ(r->Metrics.OutputTokenCount, 0);
}

TEST(ReplicateRecordTest, RawOutputCases) {
  // The reader has to find where the output's text ends without being misled: quotes and brackets
  // inside strings close nothing, a key written with an escape is still "output", and an "output"
  // inside the text of the logs is not a member. A reply that is just null gives an empty record.
  struct Case {
    std::string_view body;
    std::string_view wantOutput;
  };
  const Case cases[] = {
      {R"({"id":"p"})", ""},
      {R"({"output":null})", "null"},
      {R"({"output" : "a \" } ] text" , "id":"p"})", R"("a \" } ] text")"},
      {R"({"output":-1.5e3})", "-1.5e3"},
      {R"({"output":1,"output":[true]})", "[true]"},                         // the last one counts
      {R"({"outp\u0075t":{"a":[1,{"b":"}"}]}})", R"({"a":[1,{"b":"}"}]})"},  // escaped key
      {R"({"logs":"{\"output\":1}","output":false})", "false"},
      {"null", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Result<ReplicateResponse> r = ParseReplicateResponse(c.body);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->Output, c.wantOutput);
    // A reply arrives in pieces that may split it anywhere.
    ReplicateRecordReader reader;
    // One byte per call puts a split at each possible place, also inside an escape, a number or a
    // key. Write must accept every such beginning, and only Finish can tell whether the record is
    // complete.
    for (char ch : c.body) ASSERT_TRUE(reader.Write(std::string_view(&ch, 1)));
    Result<ReplicateResponse> pieces = reader.Finish();
    ASSERT_TRUE(pieces) << pieces.error().message;
    EXPECT_EQ(pieces->Output, c.wantOutput);
  }
}

TEST(ReplicateRecordTest, MemberOfAnotherKindFailsTheWholeReply) {
  // A member of the wrong kind is not skipped or converted: it fails the reply, with the member's
  // path in the error. 18446744073709551615 is 2^64 - 1, a whole number but too large for a signed
  // 64-bit count. The last rows are no complete JSON document, or one with text after it.
  struct Case {
    std::string_view body;
    std::string_view wantErr;  // substring
  };
  const Case cases[] = {
      {R"({"id":"p","error":{"detail":"x"}})", "into error of type string"},
      {R"({"id":5})", "into id of type string"},
      {R"({"status":true})", "into status of type string"},
      {R"({"logs":["a"]})", "into logs of type string"},
      {R"({"metrics":"none"})", "into metrics of type object"},
      {R"({"metrics":{"input_token_count":"12"}})", "into metrics.input_token_count of type int"},
      {R"({"metrics":{"output_token_count":1.5}})", "into metrics.output_token_count of type int"},
      {R"({"metrics":{"input_token_count":18446744073709551615}})", "of type int"},
      {R"(["p"])", "cannot unmarshal array"},
      {R"("p")", "cannot unmarshal string"},
      {"", ""},
      {"{\"id\":\"p\"", ""},
      {R"({"id":"p"} x)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Result<ReplicateResponse> r = ParseReplicateResponse(c.body);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, HasSubstr(c.wantErr));
    // Rows with an empty `wantErr` match any text above, so this is what demands a message from
    // them.
    EXPECT_FALSE(r.error().message.empty());
  }
}

// A null leaves a member at its default, except the output, which keeps the text "null". That text
// is what lets the extraction say later that the model returned nothing.
TEST(ReplicateRecordTest, NullIsAcceptedForEveryMember) {
  Result<ReplicateResponse> r = ParseReplicateResponse(
      R"({"id":null,"status":null,"output":null,"error":null,"logs":null,"metrics":{"input_token_count":null}})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->ID, "");
  EXPECT_EQ(r->Status, "");
  EXPECT_EQ(r->Output, "null");
  EXPECT_EQ(r->Metrics.InputTokenCount, 0);
  EXPECT_TRUE(ParseReplicateResponse(R"({"metrics":null})"));
}

// With both counts zero the result is empty, so a run without figures reports no metrics. As soon
// as one is set both are written, the other as 0. A negative count is passed on unchanged.
TEST(ReplicateRecordTest, ExtractMetrics) {
  ReplicateResponse r;
  EXPECT_TRUE(ExtractReplicateMetrics(r).empty());
  r.Metrics.OutputTokenCount = 9;
  EXPECT_EQ(json::value(ExtractReplicateMetrics(r)), json::parse(R"({"input_tokens":0,"output_tokens":9})"));
  r.Metrics.InputTokenCount = -3;
  EXPECT_EQ(json::value(ExtractReplicateMetrics(r)), json::parse(R"({"input_tokens":-3,"output_tokens":9})"));
}

// ---- Job parameters and the request body ----

TEST(ReplicateJobTest, ParseReplicateJob) {
  // Texts are trimmed, and a model ID that is blank or of another kind counts as missing. The
  // optional members are lenient instead: "isOfficialModel" as the string "true" reads as false
  // and a numeric version as none, without an error.
  struct Case {
    std::string_view params;
    std::string_view err;  // empty: parses
    std::string_view model = "";
    bool official = false;
    std::string_view version = "";
  };
  const Case cases[] = {
      {R"({"modelId":"  owner/m  ","input":{}})", "", "owner/m"},
      {R"({"modelId":"o/m","isOfficialModel":true,"version":" v1 ","input":{}})", "", "o/m", true, "v1"},
      {R"({"modelId":"o/m","isOfficialModel":"true","version":5,"input":{}})", "", "o/m", false, ""},
      {R"({"input":{}})", "params.modelId is required"},
      {R"({"modelId":"   ","input":{}})", "params.modelId is required"},
      {R"({"modelId":7,"input":{}})", "params.modelId is required"},
      {R"({"modelId":"o/m"})", "params.input must be an object"},
      {R"({"modelId":"o/m","input":null})", "params.input must be an object"},
      {R"({"modelId":"o/m","input":[1]})", "params.input must be an object"},
      {R"({"input":"x"})", "params.modelId is required"},  // the model is checked first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    // Held in a variable of its own because the parsed job keeps a pointer into these parameters;
    // they must live as long as the job does.
    const json::object params = obj(c.params);
    Result<ReplicateJob> job = ParseReplicateJob(params);
    if (!c.err.empty()) {
      ASSERT_FALSE(job);
      EXPECT_EQ(job.error().message, c.err);
      continue;
    }
    ASSERT_TRUE(job) << job.error().message;
    EXPECT_EQ(job->ModelID, c.model);
    EXPECT_EQ(job->IsOfficialModel, c.official);
    EXPECT_EQ(job->Version, c.version);
    EXPECT_EQ(job->Input, &params.at("input").get_object());  // the object itself, not a copy
  }
}

// An official model is named in the request's path, so its version is left out even if one is
// given. For other models the version goes into the body, and an empty one is omitted rather than
// sent as "".
TEST(ReplicateJobTest, BodyCarriesInputAndVersionOnlyForCommunityModels) {
  const json::object input = obj(R"({"prompt":"a <cat> & dog","n":2,"x":1.5,"flag":true,"none":null})");
  struct Case {
    bool official;
    std::string version;
    std::string_view want;
  };
  const Case cases[] = {
      {false, "v9", R"({"input":{"flag":true,"n":2,"none":null,"prompt":"a <cat> & dog","x":1.5},"version":"v9"})"},
      {false, "", R"({"input":{"flag":true,"n":2,"none":null,"prompt":"a <cat> & dog","x":1.5}})"},
      {true, "v9", R"({"input":{"flag":true,"n":2,"none":null,"prompt":"a <cat> & dog","x":1.5}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    ReplicateJob job{"o/m", c.official, c.version, &input, ""};
    // Compared as parsed values, so neither the order of the members nor the way "<" and "&" are
    // escaped matters.
    EXPECT_EQ(json::parse(ReplicatePredictionBody(job)), json::parse(c.want));
  }
}

// The sentinel is replaced only where it is the whole string, in objects and arrays at whatever
// depth. The input holds near misses as well: a caption that merely contains it, and the bare data
// prefix.
TEST(ReplicateJobTest, SentinelIsReplacedAtAnyDepthAsWholeStringsOnly) {
  const std::string sentinel(kReplicateImageSentinel);
  const json::object input =
      obj(R"({"image":")" + sentinel + R"(","prompt":"keep","refs":{"list":[1,")" + sentinel + R"(",["x",")" +
          sentinel + R"("]]},"caption":"see )" + sentinel + R"(","other":"data:image/jpeg;base64,"})");
  struct Case {
    std::string_view name;
    std::string b64;
  };
  const Case cases[] = {
      {"plain base64", "QUJD"},
      {"text that needs escaping is escaped", "A\"B\\C\n<&>\u00e9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplicateJob job{"o/m", false, "", &input, c.b64};
    const json::value body = json::parse(ReplicatePredictionBody(job));
    const json::object& sent = body.at("input").as_object();
    // The expected value is the prefix followed by the job's image text. The second row uses
    // characters that JSON must escape, so an image text copied into the body without escaping
    // would break the parse above or change the value.
    const std::string image = std::string(kReplicateImagePrefix) + c.b64;
    EXPECT_EQ(sent.at("image"), json::value(image));
    EXPECT_EQ(sent.at("refs"), json::parse(R"({"list":[1,)" + json::serialize(json::value(image)) + R"(,["x",)" +
                                           json::serialize(json::value(image)) + "]]}"));
    EXPECT_EQ(sent.at("prompt"), "keep");
    EXPECT_EQ(sent.at("caption"), json::value("see " + sentinel));  // not a whole string
    EXPECT_EQ(sent.at("other"), "data:image/jpeg;base64,");
    // The parameters themselves are left as they were.
    EXPECT_EQ(input.at("image"), json::value(sentinel));
  }
  // Without an image nothing is replaced.
  ReplicateJob job{"o/m", false, "", &input, ""};
  // An empty image text means that there is none, and the sentinel then goes out as it stands. It
  // is the run that must stop such a job beforehand, with "missing primary image data".
  EXPECT_EQ(json::parse(ReplicatePredictionBody(job)).at("input"), json::value(input));
}

// This check and the replacement in the body must agree on what a sentinel is. If the check were
// narrower, a job without an image would send the marker to the service; if it were wider, a job
// that needs no image would be refused. Keys, other media types and strings with an extra blank do
// not count.
TEST(ReplicateJobTest, ContainsReplicateImageSentinel) {
  const std::string s(kReplicateImageSentinel);
  struct Case {
    std::string json;
    bool want;
  };
  const Case cases[] = {
      {"\"" + s + "\"", true},
      {R"({"a":{"b":[0,")" + s + R"("]}})", true},
      {R"([[[")" + s + R"("]]])", true},
      {"\"x" + s + "\"", false},
      {"\"" + s + " \"", false},
      {R"({"data:image/jpeg;base64,__QV_IMAGE_B64__":1})", false},  // keys do not count
      {R"("data:image/png;base64,__QV_IMAGE_B64__")", false},
      {"null", false},
      {"[1,true,{}]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(ContainsReplicateImageSentinel(json::parse(c.json)), c.want);
  }
}

// The default of 120 attempts in 10 minutes comes to 5 s an attempt. With an interval of 0 the
// minutes are 0, but the attempts are still counted, so the fast tests can tell their limits apart
// by this text.
TEST(ReplicatePollSettingsTest, TimeoutTextCountsAttemptsAndMinutes) {
  EXPECT_EQ(ReplicatePollSettings{}.TimeoutText(), "timed out after 120 poll attempts (10 min)");
  EXPECT_EQ((ReplicatePollSettings{.interval = 0ms, .maxAttempts = 3}.TimeoutText()),
            "timed out after 3 poll attempts (0 min)");
}

// ---- Calls to the service ----

class ReplicateClientTest : public ::testing::Test {
 protected:
  // The order of these members matters, as they are initialised from top to bottom: the base URL
  // needs the running server, `fast` copies the base, and `ctx` refers into `job`.
  FakeHttpServer server;
  const std::string base = server.URL("/v1");
  const ReplicateOptions fast{base, kFastPolls};
  // The job's context and the function that ends it; a test cancels the job by calling
  // `job.second()`.
  std::pair<Context, std::function<void()>> job = Context::WithCancel();
  const Context& ctx = job.first;
  // Holds an underscore and a hyphen, which the scrubbing tests write in encoded forms such as %5F
  // and %2D.
  const std::string key = "r8_secret-key";
  json::object input = obj(R"({"prompt":"hi"})");

  // The job points at the fixture's `input` and does not own it, so a change to `input` also
  // changes jobs already made.
  ReplicateJob jobFor(bool official, std::string version = "") {
    return ReplicateJob{"owner/model", official, std::move(version), &input, ""};
  }
};

TEST_F(ReplicateClientTest, CreateChoosesEndpointAndSendsHeaders) {
  // The two routes answer with different IDs, so the ID returned tells which endpoint was called.
  // They also differ in status, 201 and 200, both of which count as created.
  server.Route("POST", "/v1/predictions",
               [](const FakeRequest&) { return FakeResponse::Json(201, R"({"id":"community","status":"starting"})"); });
  server.Route("POST", "/v1/models/owner/model/predictions", [](const FakeRequest&) {
    return FakeResponse::Json(200, R"({"id":"official","status":"processing"})");
  });

  Result<std::string> community = CreateReplicatePrediction(ctx, jobFor(false, "v1"), key, base);
  ASSERT_TRUE(community) << community.error().message;
  EXPECT_EQ(*community, "community");
  // The version is given here too, to show that it is dropped from the body of an official model's
  // request.
  Result<std::string> official = CreateReplicatePrediction(ctx, jobFor(true, "v1"), key, base);
  ASSERT_TRUE(official) << official.error().message;
  EXPECT_EQ(*official, "official");

  const std::vector<FakeRequest> reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const FakeRequest& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.Header("Authorization"), "Token r8_secret-key");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("Prefer"), "wait=60");
    EXPECT_EQ(r.Header("Cancel-After"), ReplicateCancelAfter());
  }
  EXPECT_EQ(json::parse(reqs[0].body), json::parse(R"({"input":{"prompt":"hi"},"version":"v1"})"));
  EXPECT_EQ(json::parse(reqs[1].body), json::parse(R"({"input":{"prompt":"hi"}})"));
}

TEST(ReplicateCancelAfterTest, FiresOnlyAfterTheLongestWatch) {
  // The create, then every poll's request and the pause after it.
  const auto longestWatch = kReplicateCreateTimeout + ReplicatePollSettings::kMaxAttempts *
                                                          (ReplicatePollSettings::kInterval + kReplicatePollTimeout);
  const std::string value = ReplicateCancelAfter();
  ASSERT_THAT(value, ::testing::EndsWith("m"));
  // The text is a number of whole minutes and an "m", which is cut off before the conversion. The
  // comparisons below then convert between units, so the bounds hold whatever units the constants
  // have.
  const std::chrono::minutes after(std::stoll(value.substr(0, value.size() - 1)));
  EXPECT_GT(after, longestWatch);
  // Still soon enough to stop a prediction that nobody collects.
  EXPECT_LE(after, longestWatch + 15min);
}

// Each row is one reply to the create and the exact error it must give. 401 and 402 have texts of
// their own, other failures quote the service's body, and a success status still fails if no
// usable ID can be read. The ID becomes part of the poll's path, so "../../account" or "p?x=1"
// would send later requests elsewhere.
TEST_F(ReplicateClientTest, CreateFailures) {
  const std::string body1000(1000, 'e');
  // The padding alone is as long as the largest reply allowed, and the JSON around it pushes the
  // body over. 33554432 in the expected text is 32 * 1024 * 1024. The body is held by a shared
  // pointer, so copies of the reply do not copy 32 MiB each.
  FakeResponse overCap = FakeResponse::Json(201, "");
  overCap.sharedBody =
      std::make_shared<const std::string>(R"({"id":"p","logs":")" + std::string(kReplicateMaxReply, 'l') + R"("})");
  // The connection is reset 5 bytes into the body. The status line has arrived by then and is
  // enough to name a bad key, so the broken body must not turn this into a network error.
  FakeResponse cutAfterStatus = FakeResponse::Json(401, R"({"detail":"Invalid token."})");
  cutAfterStatus.resetAfterBytes = 5;
  struct Case {
    std::string_view name;
    FakeResponse reply;
    std::string want;
    bool prefix = false;  // `want` is the beginning of the text
  };
  const Case cases[] = {
      {"401", FakeResponse::Json(401, R"({"detail":"Invalid token."})"), "invalid Replicate API key (HTTP 401)"},
      {"402", FakeResponse::Json(402, "{}"), "Replicate account has insufficient credits (HTTP 402)"},
      {"500 long body", FakeResponse{500, body1000}, "Replicate API error HTTP 500: " + body1000.substr(0, 200) + "…"},
      {"422 short body", FakeResponse{422, "bad input"}, "Replicate API error HTTP 422: bad input"},
      {"no id", FakeResponse::Json(200, R"({"status":"starting"})"),
       R"(no prediction ID in response: {"status":"starting"})"},
      {"null reply", FakeResponse::Json(201, "null"), "no prediction ID in response: null"},
      {"not JSON", FakeResponse{201, "<html>"}, "parse response: ", true},
      {"id of another kind", FakeResponse::Json(201, R"({"id":42})"),
       "parse response: json: cannot unmarshal number into id of type string"},
      {"reply over 32 MiB", overCap, "parse response: reply larger than 33554432 bytes"},
      {"id that would steer the poll's URL", FakeResponse::Json(201, R"({"id":"../../account"})"),
       "the prediction ID in the response is not one a URL may hold"},
      {"id with a query", FakeResponse::Json(201, R"({"id":"p?x=1"})"),
       "the prediction ID in the response is not one a URL may hold"},
      {"401 cut short after the status line", cutAfterStatus, "invalid Replicate API key (HTTP 401)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.Script("POST", "/v1/predictions", {c.reply});
    Result<std::string> id = CreateReplicatePrediction(ctx, jobFor(false), key, base);
    ASSERT_FALSE(id) << *id;
    if (c.prefix) {
      EXPECT_THAT(id.error().message, StartsWith(c.want));
    } else {
      EXPECT_EQ(id.error().message, c.want);
    }
  }
  // Each case queued one reply, and this shows that each was fetched: no case failed before it
  // reached the service.
  EXPECT_TRUE(server.ScriptsUsedUp());
}

TEST_F(ReplicateClientTest, CreateReadsLargeRepliesWhole) {
  // Far past what a cut at 64 KiB would leave: a record whose logs have grown long.
  const std::string logs(3 << 20, 'l');
  // The ID comes after 3 MiB of logs (3 << 20 is 3,145,728 bytes), so it is found only if the
  // reply is read to its end.
  server.Script("POST", "/v1/predictions",
                {FakeResponse::Json(201, R"({"logs":")" + logs + R"(","id":"late-id","status":"starting"})")});
  Result<std::string> id = CreateReplicatePrediction(ctx, jobFor(false), key, base);
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(*id, "late-id");
}

TEST_F(ReplicateClientTest, CreateSendFailureAndBadModelId) {
  {
    // Nothing answers on this address, so the request fails while connecting. The message names
    // the method and URL, but must not hold the key that was to go out in a header.
    Result<std::string> id = CreateReplicatePrediction(ctx, jobFor(false), key, deadBaseURL());
    ASSERT_FALSE(id);
    EXPECT_THAT(id.error().message, StartsWith(R"(http post: Post ")"));
    EXPECT_THAT(id.error().message, Not(HasSubstr(key)));
    // Left to the dispatcher, which names it from the kind.
    EXPECT_EQ(id.error().code, ErrorCode::None);
    EXPECT_TRUE(id.error().Is(ErrorKind::Network));
  }
  ReplicateJob bad = jobFor(true);
  // A line break cannot stand in a URL. The job is an official one because only then does the
  // model ID become part of the path; the request must be refused while it is built, as the count
  // of zero requests below confirms.
  bad.ModelID = "owner/mo\ndel";
  Result<std::string> id = CreateReplicatePrediction(ctx, bad, key, base);
  ASSERT_FALSE(id);
  EXPECT_THAT(id.error().message, StartsWith("build request: "));
  EXPECT_EQ(id.error().code, ErrorCode::InvalidRequest);
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST_F(ReplicateClientTest, PollReportsProgressUntilSucceeded) {
  // No waiting budget: a refusal ends at once with its own text, as it does once the budget is spent.
  const ScopedNoRateWaits noWaits;

  // Six replies, of which the first five each give a progress message and the last ends the poll.
  // A 201 reads like a 200, an unknown status such as "queued" is passed on, and a 500 uses up an
  // attempt without ending the poll.
  server.Script("GET", "/v1/predictions/p1",
                {FakeResponse::Json(201, R"({"id":"p1","status":"starting"})"),
                 FakeResponse::Json(200, R"({"status":"processing","logs":"load\n12/48 it\ndone?"})"),
                 FakeResponse::Json(200, R"({"status":"processing"})"),
                 FakeResponse::Json(200, R"({"status":"queued"})"), FakeResponse::Json(500, R"({"detail":"internal"})"),
                 FakeResponse::Json(200, R"({"status":"succeeded","output":["a", "b"],
                                             "metrics":{"input_token_count":3,"output_token_count":4}})")});
  ProgressLog progress;
  Result<ReplicatePollResult> r = PollReplicatePrediction(ctx, "p1", key, Clock::now(), progress.Fn(), fast);
  const std::vector<Msg> msgs = progress.All();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Output, R"(["a", "b"])");
  EXPECT_EQ(json::value(r->Metrics), json::parse(R"({"input_tokens":3,"output_tokens":4})"));

  // Without figures in the logs the percentage is 100 * n / 120 for attempt n: 200 / 120 gives 1
  // for the second. There the logs hold 12/48, so 25 replaces it. "starting" without logs gets a
  // fixed text, other statuses an empty one, and the 500 reply, having no record, an empty status.
  struct Want {
    std::string_view status;
    std::int64_t percent;
    std::string_view logs;
  };
  // Fallback percentages of attempts 1 to 5 of 120: 0, 1, 2, 3, 4.
  const Want want[] = {{"starting", 0, "Initialising AI model..."},
                       {"processing", 25, "load 12/48 it done?"},
                       {"processing", 2, ""},
                       {"queued", 3, ""},
                       {"", 4, ""}};
  ASSERT_EQ(msgs.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    const Msg& m = msgs[i];
    EXPECT_EQ(m.Type, "progress");
    EXPECT_EQ(m.ID, "");  // the run sets it
    EXPECT_EQ(m.Status, want[i].status);
    EXPECT_EQ(m.Percent, want[i].percent);
    EXPECT_EQ(m.Logs, want[i].logs);
    EXPECT_EQ(m.Elapsed, "0s");
  }
  for (const FakeRequest& req : server.Requests()) {
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.Header("Authorization"), "Token r8_secret-key");
  }
  EXPECT_TRUE(server.ScriptsUsedUp());
}

// The reason for a failure is taken from the error, then from the last line of the logs that is
// not blank, then from a fixed text. A prediction the service has cancelled ends with the same
// "cancelled" as a job whose own context has ended.
TEST_F(ReplicateClientTest, PollEndings) {
  struct Case {
    std::string_view name;
    std::string reply;
    std::string want;
  };
  const Case cases[] = {
      {"failed with error", R"({"status":"failed","error":"CUDA out of memory","logs":"x"})",
       "replicate: CUDA out of memory"},
      {"failed with logs only", R"({"status":"failed","error":"","logs":"step 1\nValueError: bad input\n\n"})",
       "replicate: ValueError: bad input"},
      {"failed without detail", R"({"status":"failed","logs":" \n "})",
       "replicate: generation failed (no error detail)"},
      {"canceled by the service", R"({"status":"canceled"})", "cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.Script("GET", "/v1/predictions/p1", {FakeResponse::Json(200, c.reply)});
    // The empty progress callback is allowed: the poll then runs without reporting.
    Result<ReplicatePollResult> r = PollReplicatePrediction(ctx, "p1", key, Clock::now(), {}, fast);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.want);
  }
}

TEST_F(ReplicateClientTest, PollGivesUpAfterMaxAttemptsWithFallbackClimbingToNinety) {
  // A route, not a script, because the same reply is needed for all 120 attempts.
  server.Route("GET", "/v1/predictions/p1",
               [](const FakeRequest&) { return FakeResponse::Json(200, R"({"status":"starting"})"); });
  ProgressLog progress;
  Result<ReplicatePollResult> r = PollReplicatePrediction(ctx, "p1", key, Clock::now(), progress.Fn(), fast);
  const std::vector<Msg> msgs = progress.All();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kFastPolls.TimeoutText());
  EXPECT_EQ(r.error().code, ErrorCode::Timeout);
  EXPECT_EQ(server.RequestCount(), 120u);
  ASSERT_EQ(msgs.size(), 120u);
  for (int n = 1; n <= 120; ++n) {
    SCOPED_TRACE(n);
    // The climb reaches 90 at attempt 108 (10800 / 120) and stays there. That leaves the figures
    // above it to the run, which reports 95 while downloading and 100 when complete.
    EXPECT_EQ(msgs[n - 1].Percent, std::min(100 * n / 120, 90));
  }
}

// Three replies in a row yield no record: a dropped connection, a body that is not JSON and one
// over the size limit, though that one says "succeeded". Each costs one attempt, and the fourth
// reply is good. So four attempts are just enough, and three time out on the same replies.
TEST_F(ReplicateClientTest, FailedRequestsAndUnreadableRepliesUseUpAttempts) {
  auto script = [&] {
    FakeResponse dropped;
    dropped.drop = true;
    FakeResponse oversized = FakeResponse::Json(200, "");
    oversized.sharedBody = std::make_shared<const std::string>(R"({"status":"succeeded","output":")" +
                                                               std::string(kReplicateMaxReply, 'o') + R"("})");
    // The last reply closes its connection: a reply dropped on a reused connection would be
    // retried on a new one (as HTTP clients do for a GET), and the drop would not use up an attempt.
    FakeResponse ok = FakeResponse::Json(200, R"({"status":"succeeded","output":"ok"})");
    ok.closeAfter = true;
    server.Script("GET", "/v1/predictions/p1", {dropped, FakeResponse{200, "not json"}, oversized, ok});
  };
  {
    script();
    LogCapture logs;
    Result<ReplicatePollResult> r = PollReplicatePrediction(
        ctx, "p1", key, Clock::now(), {}, ReplicateOptions{base, {.interval = 0ms, .maxAttempts = 4}});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->Output, R"("ok")");
    const auto failed = logs.WithMessage("replicate: poll request failed");
    ASSERT_EQ(failed.size(), 1u);
    // The attempt in the log counts from 0, so this is the first one, whose connection was
    // dropped.
    EXPECT_EQ(failed[0].at("attempt"), 0);
    EXPECT_EQ(failed[0].at("level"), "WARN");
    EXPECT_EQ(logs.Count("replicate: poll parse failed"), 2u);
  }
  {
    script();
    Result<ReplicatePollResult> r = PollReplicatePrediction(
        ctx, "p1", key, Clock::now(), {}, ReplicateOptions{base, {.interval = 0ms, .maxAttempts = 3}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "timed out after 3 poll attempts (0 min)");
  }
}

TEST_F(ReplicateClientTest, PollReadsRepliesWithLongLogsWhole) {
  // A model that prints a line per step: the logs outgrow any small read cap long before the end.
  std::string logs;
  // The doubled backslash puts the two characters \n into the text, which is a line break only
  // once the JSON is decoded; a raw line break inside a JSON string would make the reply invalid.
  // Each line begins with "step", so its ratio is not taken as progress.
  for (int step = 1; step <= 40'000; ++step) logs += StrCat("step ", step, "/40000 loss=0.0123\\n");
  logs += "39996/40000";
  // Guards the test itself: with logs under 1 MiB it would no longer show that long replies are
  // read whole.
  ASSERT_GT(logs.size(), 1u << 20);
  server.Script("GET", "/v1/predictions/p1",
                {FakeResponse::Json(200, R"({"status":"processing","logs":")" + logs + R"("})"),
                 FakeResponse::Json(200, R"({"status":"succeeded","logs":")" + logs + R"(","output":"done"})")});
  ProgressLog progress;
  LogCapture captured;
  Result<ReplicatePollResult> r = PollReplicatePrediction(ctx, "p1", key, Clock::now(), progress.Fn(), fast);
  const std::vector<Msg> msgs = progress.All();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Output, R"("done")");
  ASSERT_EQ(msgs.size(), 1u);
  // 39996/40000 is 99.99 percent, truncated to 99; had the end of the logs been lost, the fallback
  // for the first attempt, 0, would stand here.
  EXPECT_EQ(msgs[0].Percent, 99);  // from the last line: the step lines do not begin with a figure
  EXPECT_EQ(captured.Count("replicate: poll parse failed"), 0u);
}

TEST_F(ReplicateClientTest, RepliesCutShortAreJudgedByTheirStatus) {
  // Builds a reply whose connection is reset after `after` bytes of the body, so the status
  // arrives but the rest does not.
  auto cut = [](int status, std::string body, std::uint64_t after) {
    FakeResponse r = FakeResponse::Json(status, std::move(body));
    r.resetAfterBytes = after;
    return r;
  };
  // Poll: a record cut short does not parse; the next reply is taken.
  server.Script("GET", "/v1/predictions/p1",
                {cut(200, R"({"status":"succeeded","output":"lost"})", 12),
                 FakeResponse::Json(200, R"({"status":"succeeded","output":"ok"})")});
  {
    LogCapture logs;
    Result<ReplicatePollResult> r = PollReplicatePrediction(ctx, "p1", key, Clock::now(), {}, fast);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->Output, R"("ok")");
    const auto failed = logs.WithMessage("replicate: poll parse failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].at("err"), "reply cut short");
    // The status had arrived, so the attempt counts as an unreadable reply and not as a failed
    // request.
    EXPECT_EQ(logs.Count("replicate: poll request failed"), 0u);
  }
  // Cancel: 200 counts as sent whatever became of the body; another status reports what arrived.
  server.Script("POST", "/v1/predictions/p1/cancel",
                {cut(200, R"({"id":"p1","status":"canceled"})", 4), cut(500, "internal error", 8)});
  EXPECT_TRUE(CancelReplicatePrediction(base, "p1", key));
  Status st = CancelReplicatePrediction(base, "p1", key);
  ASSERT_FALSE(st);
  // The reset came after 8 bytes, so only "internal" is left of "internal error", and that much is
  // still quoted.
  EXPECT_EQ(st.error().message, "replicate cancel HTTP 500: internal");
  EXPECT_TRUE(server.ScriptsUsedUp());
}

TEST_F(ReplicateClientTest, KeyQuotedBackByTheServiceIsScrubbed) {
  // The key is 13 bytes long and begins at byte 190, so a cut at 200 would leave "r8_secret-".
  // Scrubbing after the cut would not find the key in that rest; it has to come first.
  const std::string filler(190, '.');
  struct Case {
    std::string_view name;
    std::string body;
  };
  const Case cases[] = {
      {"raw", StrCat(R"({"detail":"token )", key, R"( rejected"})")},
      {"percent-encoded", "bad key=r8%5Fsecret%2Dkey from proxy"},
      {"JSON-escaped", R"({"detail":"token r8_secret\u002dkey rejected"})"},
      {"across the 200-byte cut", filler + key + " and more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.Script("POST", "/v1/predictions", {FakeResponse{500, c.body}});
    // The same body answers the cancel, whose error is put together from the service's text in the
    // same way and must be scrubbed as well.
    server.Script("POST", "/v1/predictions/p1/cancel", {FakeResponse{502, c.body}});
    Result<std::string> id = CreateReplicatePrediction(ctx, jobFor(false), key, base);
    ASSERT_FALSE(id);
    Status st = CancelReplicatePrediction(base, "p1", key);
    ASSERT_FALSE(st);
    for (const std::string& text : {id.error().message, st.error().message}) {
      EXPECT_THAT(text, Not(HasSubstr("secret"))) << text;
      EXPECT_THAT(text, Not(HasSubstr("r8_s"))) << text;
    }
    EXPECT_THAT(id.error().message, StartsWith("Replicate API error HTTP 500: "));
  }
  // The failure reason of a prediction is the service's text too.
  server.Script("GET", "/v1/predictions/p1",
                {FakeResponse::Json(200, StrCat(R"({"status":"failed","error":"auth )", key, R"( expired"})"))});
  Result<ReplicatePollResult> r = PollReplicatePrediction(ctx, "p1", key, Clock::now(), {}, fast);
  ASSERT_FALSE(r);
  // The mark takes the key's place and the words around it stay, so the reason can still be read.
  EXPECT_EQ(r.error().message, "replicate: auth [redacted] expired");
}

TEST_F(ReplicateClientTest, KeyInLogsAndStatusNeverReachesProgressOrErrors) {
  const std::string filler(140, '.');  // the key then straddles the 160-byte cut of the excerpt
  struct Case {
    std::string_view name;
    std::string form;  // the key as the service's text holds it, escaped for the JSON reply
  };
  const Case cases[] = {
      {"raw", key},
      {"percent-encoded", "r8%5Fsecret%2Dkey"},
      {"JSON-escaped", R"(r8_secret\\u002dkey)"},
      {"HTML entity", "r8_secret&#45;key"},
      {"across the excerpt's cut", filler + key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The three replies bring the key to each place where the service's text comes out: the
    // excerpt of the logs, the status, and the error, which is taken from the logs because the
    // failed record has none of its own.
    server.Script(
        "GET", "/v1/predictions/p1",
        {FakeResponse::Json(200, StrCat(R"({"status":"processing","logs":"loading\ntoken )", c.form, R"( ok\n10%"})")),
         FakeResponse::Json(200, StrCat(R"({"status":"queued for )", c.form, R"("})")),
         FakeResponse::Json(200, StrCat(R"({"status":"failed","logs":"auth )", c.form, R"( expired"})"))});
    ProgressLog progress;
    Result<ReplicatePollResult> r = PollReplicatePrediction(ctx, "p1", key, Clock::now(), progress.Fn(), fast);
    const std::vector<Msg> msgs = progress.All();
    ASSERT_FALSE(r);
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].Percent, 10);  // the figures are still read
    EXPECT_THAT(msgs[0].Logs, StartsWith("loading token "));
    EXPECT_THAT(msgs[1].Status, StartsWith("queued for"));
    for (const std::string& text : {msgs[0].Logs, msgs[1].Status, msgs[1].Logs, r.error().message}) {
      EXPECT_THAT(text, Not(HasSubstr("secret"))) << text;
      EXPECT_THAT(text, Not(HasSubstr("r8_s"))) << text;
      // A form only partly recognised would leave the encoded beginning of the key behind, which
      // the two checks above would not notice.
      EXPECT_THAT(text, Not(HasSubstr("r8%5F"))) << text;
    }
  }
}

TEST_F(ReplicateClientTest, FirstPollIsImmediateAndCancelEndsThePause) {
  // Only one reply is queued, as the cancel must keep a second poll from being sent.
  server.Script("GET", "/v1/predictions/p1", {FakeResponse::Json(200, R"({"status":"processing"})")});
  const auto started = Clock::now();
  // The job is cancelled as soon as the first progress message arrives, in the middle of an hour's pause.
  Result<ReplicatePollResult> r = PollReplicatePrediction(
      ctx, "p1", key, started, [&](Msg) { job.second(); },
      ReplicateOptions{base, {.interval = 1h, .maxAttempts = 120}});
  // With an hour between polls, this bound holds only if the first poll is sent without a pause
  // before it and the pause after it ends with the context.
  EXPECT_LT(Clock::now() - started, kPrompt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "cancelled");
  EXPECT_TRUE(server.ScriptsUsedUp());
}

// The context is checked before the first request, so a job cancelled between create and poll does
// not contact the service again from here.
TEST_F(ReplicateClientTest, PollOnEndedContextSendsNothing) {
  job.second();
  Result<ReplicatePollResult> r = PollReplicatePrediction(ctx, "p1", key, Clock::now(), {}, fast);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "cancelled");
  EXPECT_EQ(server.RequestCount(), 0u);
}

// A control character and the malformed escape "%zz" cannot stand in a URL. Since the ID stays the
// same, another attempt could not succeed; the poll returns at once instead of using up its 120
// attempts. The cancel builds its URL from the ID too and refuses likewise.
TEST_F(ReplicateClientTest, BadPredictionIdIsNotRetried) {
  Result<ReplicatePollResult> r = PollReplicatePrediction(ctx, "p\x01", key, Clock::now(), {}, fast);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, StartsWith("build poll request: "));
  Status st = CancelReplicatePrediction(base, "p%zz", key);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message, StartsWith("build cancel request: "));
  EXPECT_EQ(server.RequestCount(), 0u);
}

// The 2xx statuses in the table count as sent, and so does 409, since a prediction that has
// already ended needs no cancel. Others are errors that quote up to 200 bytes of the body; with an
// empty body the text simply ends after the colon.
TEST_F(ReplicateClientTest, CancelStatuses) {
  struct Case {
    int status;
    std::string body;
    std::string_view want;  // empty: sent
  };
  const std::string long300(300, 'z');
  const std::string wantLong = "replicate cancel HTTP 500: " + long300.substr(0, 200) + "…";
  const Case cases[] = {
      {200, "{}", ""},
      {201, "", ""},
      {202, "", ""},
      {204, "", ""},
      {404, "not found", "replicate cancel HTTP 404: not found"},
      {409, "already done", ""},
      {500, long300, wantLong},
      {400, "bad", "replicate cancel HTTP 400: bad"},
      {401, "", "replicate cancel HTTP 401: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    server.Script("POST", "/v1/predictions/p1/cancel", {FakeResponse{c.status, c.body}});
    // Made anew for each case, so the count of one below refers to this cancel alone.
    LogCapture logs;
    Status st = CancelReplicatePrediction(base, "p1", key);
    if (c.want.empty()) {
      ASSERT_TRUE(st) << st.error().message;
      const auto sent = logs.WithMessage("replicate: cancel request sent");
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].at("prediction_id"), "p1");
      EXPECT_EQ(sent[0].at("status_code"), c.status);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message, c.want);
    }
  }
  for (const FakeRequest& r : server.Requests()) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/v1/predictions/p1/cancel");
    EXPECT_EQ(r.Header("Authorization"), "Token r8_secret-key");
    // "Prefer" belongs to the create, which asks the service to hold its reply; a cancel sends
    // neither that header nor a body.
    EXPECT_EQ(r.Header("Prefer"), "");
    EXPECT_EQ(r.body, "");
  }
}

TEST_F(ReplicateClientTest, CancelDoesNotDependOnTheJobAndReportsSendFailures) {
  // The job's context has ended; the cancel has its own.
  job.second();
  server.Script("POST", "/v1/predictions/p1/cancel", {FakeResponse{200, "{}"}});
  EXPECT_TRUE(CancelReplicatePrediction(base, "p1", key));

  Status st = CancelReplicatePrediction(deadBaseURL(), "p1", key);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message, StartsWith(R"(cancel prediction request: Post ")"));
}

// ---- The generation run ----

class ReplicateRunTest : public ReplicateClientTest {
 protected:
  TempDir dir;
  std::filesystem::path cacheDir = dir / "cache";
  // Built by storeWithKey, which writes into `dir` and reads `cacheDir`; both must therefore be
  // declared above it.
  std::unique_ptr<PrefsStore> prefs = storeWithKey(key);
  ProgressLog progress;
  // Every function the run registers, in order. An empty one is how the run withdraws the one
  // before it.
  std::vector<RemoteCancelFn> registered;
  RegisterServerCancelFn registerCancel = [this](RemoteCancelFn fn) { registered.push_back(std::move(fn)); };

  // The preferences file is written before the store is opened on it. It names `cacheDir` as the
  // folder for results but does not create it, so a test can tell from its existence whether a run
  // saved anything there.
  std::unique_ptr<PrefsStore> storeWithKey(const std::string& k) {
    json::object p{{"replicateApiKey", k}, {"customTempFolder", cacheDir.string()}};
    dir.Write("preferences.json", json::serialize(p));
    return std::make_unique<PrefsStore>((dir / "preferences.json").string());
  }

  // A prediction p1 whose first poll answers `pollReply`.
  void predictionAnswers(std::string pollReply) {
    server.Script("POST", "/v1/predictions", {FakeResponse::Json(201, R"({"id":"p1","status":"starting"})")});
    server.Script("GET", "/v1/predictions/p1", {FakeResponse::Json(200, std::move(pollReply))});
  }

  // Runs the whole generation as "job-1" with the fixture's server and fast polls. `params` is
  // borrowed for the length of the call.
  Result<ProviderResult> run(const json::object& params) {
    return RunReplicateGeneration(Job{ctx, "job-1", params, *prefs, progress.Fn(), registerCancel}, fast);
  }
};

TEST_F(ReplicateRunTest, TextOutputGivesTextMetricsAndCompleteProgress) {
  server.Script("POST", "/v1/predictions", {FakeResponse::Json(201, R"({"id":"p1","status":"starting"})")});
  server.Script("GET", "/v1/predictions/p1",
                {FakeResponse::Json(200, R"({"status":"processing","logs":"50%"})"),
                 FakeResponse::Json(200, R"({"status":"succeeded","output":["A cat", " on a mat."],
                                             "metrics":{"input_token_count":10,"output_token_count":5}})")});
  Result<ProviderResult> r = run(obj(R"({"modelId":"o/m","input":{"prompt":"describe"}})"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Text, "A cat on a mat.");
  EXPECT_TRUE(r->Files.empty());
  EXPECT_EQ(json::value(r->Metrics), json::parse(R"({"input_tokens":10,"output_tokens":5})"));

  struct Want {
    std::string_view status;
    std::int64_t percent;
    std::string_view logs;
  };
  // The first message goes out before the create and the second once the prediction exists. The
  // third comes from the poll; the reply that says "succeeded" gives none, and the run adds the
  // last one itself.
  const Want want[] = {{"starting", 0, ""},
                       {"starting", 2, "Prediction created, waiting for result..."},
                       {"processing", 50, "50%"},
                       {"complete", 100, "Analysis complete."}};
  ASSERT_EQ(progress.All().size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(progress.All()[i].Type, "progress");
    // The poll leaves the ID empty, as its own tests show; the run fills it in before a message
    // leaves.
    EXPECT_EQ(progress.All()[i].ID, "job-1");
    EXPECT_EQ(progress.All()[i].Status, want[i].status);
    EXPECT_EQ(progress.All()[i].Percent, want[i].percent);
    EXPECT_EQ(progress.All()[i].Logs, want[i].logs);
    EXPECT_EQ(progress.All()[i].Elapsed, "0s");
  }
  // A text result needs no file, so the cache folder is not even created.
  EXPECT_FALSE(std::filesystem::exists(cacheDir));
}

TEST_F(ReplicateRunTest, UrlOutputIsDownloadedInOrder) {
  server.ServeFile("/files/a.png", "first-file");
  server.ServeFile("/files/b.webp", "second");
  // The list order has to be kept in the result. The two files differ in content, size and
  // extension, so a swap would show in the checks below.
  predictionAnswers(R"({"status":"succeeded","output":[")" + server.URL("/files/a.png") + R"(",")" +
                    server.URL("/files/b.webp") + R"("]})");
  Result<ProviderResult> r = run(obj(R"({"modelId":"o/m","input":{}})"));
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->Files.size(), 2u);
  EXPECT_EQ(testing::ReadFile(r->Files[0].Path), "first-file");
  EXPECT_EQ(r->Files[0].Size, 10);
  EXPECT_EQ(r->Files[1].Size, 6);
  EXPECT_THAT(r->Files[1].Path, ::testing::EndsWith(".webp"));
  EXPECT_EQ(std::filesystem::path(r->Files[0].Path).parent_path(), cacheDir);
  EXPECT_EQ(r->Text, "");
  EXPECT_TRUE(r->Metrics.empty());
  // The two "starting" messages and one for the download. Unlike a text result, this one ends
  // without a "complete" message from the run.
  ASSERT_EQ(progress.All().size(), 3u);
  EXPECT_EQ(progress.All()[2].Status, "downloading");
  EXPECT_EQ(progress.All()[2].Percent, 95);
  EXPECT_EQ(progress.All()[2].Logs, "Downloading 2 result(s)...");
  EXPECT_EQ(progress.All()[2].ID, "job-1");
}

TEST_F(ReplicateRunTest, ADataOutputIsSavedAsAResultFile) {
  server.ServeFile("/files/b.webp", "second");
  // The first file is given inline and the second by address, so the order must hold across both
  // ways of getting one. The inline file takes its extension from the media type, as it has no
  // name to take it from.
  predictionAnswers(R"({"status":"succeeded","output":["data:image/png;base64,Zmlyc3Q=",")" +
                    server.URL("/files/b.webp") + R"("]})");
  Result<ProviderResult> r = run(obj(R"({"modelId":"o/m","input":{}})"));
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->Files.size(), 2u);
  EXPECT_EQ(testing::ReadFile(r->Files[0].Path), "first");
  EXPECT_THAT(r->Files[0].Path, ::testing::EndsWith(".png"));
  EXPECT_EQ(std::filesystem::path(r->Files[0].Path).parent_path(), cacheDir);
  EXPECT_EQ(testing::ReadFile(r->Files[1].Path), "second");
  EXPECT_EQ(r->Text, "");
}

TEST_F(ReplicateRunTest, OutputAndDownloadFailures) {
  struct Case {
    std::string_view name;
    std::string pollReply;
    std::string want;
  };
  // No file is served under this path, so the server answers 404.
  const std::string missing = server.URL("/files/missing.png");
  // The prefix tells which step failed, "extract output" or "download", and [0] is the place of
  // the result in the list. An output that is neither text nor URLs is reported in the words of
  // the URL reader. The file address gets past that reader, which accepts the scheme, and is
  // stopped by the download before any local file is opened as a result.
  const Case cases[] = {
      {"null output", R"({"status":"succeeded","output":null})",
       "extract output: output is null — model succeeded but returned no URLs"},
      {"absent output", R"({"status":"succeeded"})",
       "extract output: output is null — model succeeded but returned no URLs"},
      {"empty list", R"({"status":"succeeded","output":[]})", "extract output: output array is empty"},
      {"URLs and text mixed", R"({"status":"succeeded","output":["https://x/a.png","a caption"]})",
       "extract output: output array contains text, not URLs"},
      {"object", R"({"status":"succeeded","output":{"url":1}})",
       R"(extract output: unrecognised output format: {"url":1})"},
      {"empty string", R"({"status":"succeeded","output":""})", R"(extract output: unrecognised output format: "")"},
      {"download fails", R"({"status":"succeeded","output":")" + missing + R"("})",
       "download: download [0]: download failed: HTTP 404 for " + missing},
      {"poll error passes unchanged", R"({"status":"failed","error":"boom"})", "replicate: boom"},
      {"a file of this machine", R"({"status":"succeeded","output":"file:///etc/passwd"})",
       R"(download: download [0]: refused a result URL of scheme "file": results are fetched over http or https)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    predictionAnswers(c.pollReply);
    Result<ProviderResult> r = run(obj(R"({"modelId":"o/m","input":{}})"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.want);
  }
}

TEST_F(ReplicateRunTest, FailuresBeforeThePrediction) {
  const std::string sentinel(kReplicateImageSentinel);
  struct Case {
    std::string_view name;
    std::string params;
    std::string want;
  };
  // The order of the checks shows in the errors: parameters first, then the image, then the call
  // to the service. An empty "imageData" counts as none, and a sentinel is found inside nested
  // lists too. An unreadable file is an error of its own here because there is no image data to
  // fall back on.
  const Case cases[] = {
      {"bad model", R"({"input":{}})", "bad params: params.modelId is required"},
      {"bad input", R"({"modelId":"o/m","input":"x"})", "bad params: params.input must be an object"},
      {"sentinel without image", R"({"modelId":"o/m","input":{"image":")" + sentinel + R"("}})",
       "missing primary image data"},
      {"sentinel deep without image", R"({"modelId":"o/m","imageData":"","input":{"a":[{"b":")" + sentinel + R"("}]}})",
       "missing primary image data"},
      {"sentinel and unreadable file",
       R"({"modelId":"o/m","imagePath":")" + (dir / "gone" / "nope.jpg").string() + R"(","input":{"image":")" +
           sentinel + R"("}})",
       "read input image \"nope.jpg\": open " + (dir / "gone" / "nope.jpg").string() + ": no such file or directory"},
      {"create error passes unchanged", R"({"modelId":"o/m","input":{}})", "invalid Replicate API key (HTTP 401)"},
  };
  // Answers with 401 as often as asked, so a case that got past its check would fail with the key
  // error instead of its own.
  server.Route("POST", "/v1/predictions", [](const FakeRequest&) { return FakeResponse{401, "{}"}; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ProviderResult> r = run(obj(c.params));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.want);
  }
  // Only the last case reached the service, and no cancel function was registered for it.
  EXPECT_EQ(server.RequestCount(), 1u);
  EXPECT_TRUE(registered.empty());
}

TEST_F(ReplicateRunTest, PrimaryImageSources) {
  const std::string sentinel(kReplicateImageSentinel);
  // The bytes are not valid UTF-8, so the image reaches the service unchanged only if the file is
  // read as binary and then encoded.
  const std::string fileBytes = "\xFF\xD8\xFF-jpeg-bytes";
  const std::string fileB64 = Base64Encode(fileBytes);
  const std::string input =
      R"({"image":")" + sentinel + R"(","prompt":"plain","refs":{"list":[")" + sentinel + R"("]}})";
  struct Case {
    std::string_view name;
    bool writeFile;         // the hand-off file exists
    bool withPath;          // "imagePath" names it
    std::string imageData;  // "" for none
    std::string inputJson;
    std::optional<std::string> wantImage;  // the text the sentinels become; nullopt: input unchanged
  };
  // The file comes before the data, and the data is used when the file is missing. Image data is
  // passed on character by character, blanks included. In the last row the input asks for no
  // image, yet the hand-off file must still be removed, since nothing else here would clean it up.
  const Case cases[] = {
      {"image data", false, false, "QkJC", input, "QkJC"},
      {"file wins over data", true, true, "QkJC", input, fileB64},
      {"missing file falls back to data", false, true, "QkJC", input, "QkJC"},
      {"data taken unchanged", false, false, " Q k= ", input, " Q k= "},
      {"file read and removed without a sentinel", true, true, "", R"({"prompt":"plain"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path handOff = dir / "handoff.jpg";
    if (c.writeFile) dir.Write("handoff.jpg", fileBytes);
    json::object params{{"modelId", "o/m"}, {"input", json::parse(c.inputJson)}};
    // Spelled with "//./" on purpose: the path names the same file in a form that is not
    // normalised, and the file must be read and removed all the same.
    if (c.withPath) params["imagePath"] = (dir.str() + "//./handoff.jpg");
    if (!c.imageData.empty()) params["imageData"] = c.imageData;
    predictionAnswers(R"({"status":"succeeded","output":"ok"})");
    // The server keeps its requests from one case to the next, so this case's create is the one
    // after those already counted.
    const std::size_t before = server.RequestCount();

    Result<ProviderResult> r = run(params);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(std::filesystem::exists(handOff));
    auto create = server.WaitForRequest(before + 1);
    ASSERT_TRUE(create);
    const json::value sent = json::parse(create->body).at("input");
    if (c.wantImage) {
      const std::string image = std::string(kReplicateImagePrefix) + *c.wantImage;
      EXPECT_EQ(sent.at("image"), json::value(image));
      EXPECT_EQ(sent.at("refs").at("list").at(0), json::value(image));
      EXPECT_EQ(sent.at("prompt"), "plain");
    } else {
      EXPECT_EQ(sent, json::parse(c.inputJson));
    }
    // The job's parameters are not changed.
    EXPECT_EQ(params.at("input"), json::parse(c.inputJson));
  }
}

TEST_F(ReplicateRunTest, AHandOffThatIsNoRegularFileIsLeftAloneAndAnotherSourceUsed) {
  // A FIFO is refused rather than read (reading it could wait forever), and not removed: only a
  // regular file is the application's hand-off.
  const std::filesystem::path fifo = dir / "handoff.jpg";
  // Opening a FIFO for reading blocks until a writer appears, and here none ever does: a run that
  // read it would hang instead of failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  json::object params{{"modelId", "o/m"},
                      {"imagePath", fifo.string()},
                      {"imageData", "QkJC"},
                      {"input", json::object{{"image", kReplicateImageSentinel}}}};
  predictionAnswers(R"({"status":"succeeded","output":"ok"})");
  Result<ProviderResult> r = run(params);
  ASSERT_TRUE(r) << r.error().message;
  // Looks at the entry itself without opening it or following a link, so the check cannot block,
  // and a file put in its place would be noticed.
  EXPECT_TRUE(std::filesystem::is_fifo(std::filesystem::symlink_status(fifo)));
  auto create = server.WaitForRequest(1);
  ASSERT_TRUE(create);
  EXPECT_EQ(json::parse(create->body).at("input").at("image"), "data:image/jpeg;base64,QkJC");
}

TEST_F(ReplicateRunTest, RegisteredCancelStopsThePrediction) {
  predictionAnswers(R"({"status":"succeeded","output":"ok"})");
  server.Route("POST", "/v1/predictions/p1/cancel", [](const FakeRequest&) { return FakeResponse{200, "{}"}; });
  ASSERT_TRUE(run(obj(R"({"modelId":"o/m","input":{}})")));
  // Registered once the prediction existed, and withdrawn once it had succeeded.
  ASSERT_EQ(registered.size(), 2u);
  // The second registration is an empty function: a finished prediction needs no cancel, so a
  // later disconnect finds nothing to call.
  EXPECT_FALSE(registered[1]);
  EXPECT_EQ(server.RequestCount(), 2u);  // create and poll; nothing cancelled yet

  // Started after the run (as a disconnect would), twice.
  registered[0]();
  registered[0]();
  // Requests 1 and 2 were the create and the poll. A fourth exists only if both calls sent a
  // cancel, so the function can be used more than once and after the run has returned.
  auto cancel = server.WaitForRequest(4);
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->method, "POST");
  EXPECT_EQ(cancel->path, "/v1/predictions/p1/cancel");
  EXPECT_EQ(cancel->Header("Authorization"), "Token r8_secret-key");

  // Without a registration callback the run goes on all the same.
  predictionAnswers(R"({"status":"succeeded","output":"ok"})");
  // A null callback in place of `registerCancel`: the run must test it before calling, since
  // calling an empty std::function throws.
  Result<ProviderResult> r = RunReplicateGeneration(
      Job{ctx, "job-2", obj(R"({"modelId":"o/m","input":{}})"), *prefs, progress.Fn(), nullptr}, fast);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Text, "ok");
}

TEST_F(ReplicateRunTest, PredictionIsCancelledWhenThePollBudgetRunsOut) {
  server.Script("POST", "/v1/predictions", {FakeResponse::Json(201, R"({"id":"p1","status":"starting"})")});
  server.Route("GET", "/v1/predictions/p1",
               [](const FakeRequest&) { return FakeResponse::Json(200, R"({"status":"processing"})"); });
  server.Script("POST", "/v1/predictions/p1/cancel", {FakeResponse::Json(200, "{}")});
  const ReplicatePollSettings three{.interval = 0ms, .maxAttempts = 3};
  Result<ProviderResult> r = RunReplicateGeneration(
      Job{ctx, "job-1", obj(R"({"modelId":"o/m","input":{}})"), *prefs, progress.Fn(), registerCancel}, {base, three});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, three.TimeoutText());
  // Nobody will collect the prediction: it is stopped at once, not left to the service's backstop.
  const std::vector<FakeRequest> reqs = server.Requests();
  // One create, three polls and one cancel. The cancel is last because only the end of the
  // attempts brings it about.
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs.back().method, "POST");
  EXPECT_EQ(reqs.back().path, "/v1/predictions/p1/cancel");
  EXPECT_TRUE(server.ScriptsUsedUp());
}

// Runs `fn` on a thread with a job's stack (kTaskStackBytes), whose memory is marked beforehand, and
// returns how many bytes of it were reached: the depth of the run's deepest call. A guard page
// below the stack turns an overflow into a crash, as on a job thread.
std::size_t stackReachedBy(std::function<void()> fn) {
  // The mark must not be zero: fresh anonymous memory is zeroed, and zeros are also a common thing
  // for code to store, which would pass for untouched stack.
  constexpr unsigned char kMark = 0xA5;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t size = kTaskStackBytes;
  // One page more than the stack, at the low end. It is made inaccessible next, so a stack that
  // grows past its size hits it instead of other memory.
  void* mem = ::mmap(nullptr, page + size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // Without memory the function does not run, and the whole size is reported as reached.
  if (mem == MAP_FAILED) return size;
  ::mprotect(mem, page, PROT_NONE);
  auto* stack = static_cast<unsigned char*>(mem) + page;
  // Has to be done before the thread starts: afterwards it would overwrite frames in use, and the
  // count would mean nothing.
  std::memset(stack, kMark, size);
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setstack(&attr, stack, size);
  pthread_t thread;
  // A C thread takes a plain function pointer, so the lambda captures nothing and gets `fn` by
  // address. The address stays valid because the thread is joined before this function returns.
  const int started = ::pthread_create(
      &thread, &attr,
      [](void* f) -> void* {
        (*static_cast<std::function<void()>*>(f))();
        return nullptr;
      },
      &fn);
  ::pthread_attr_destroy(&attr);
  std::size_t untouched = size;
  if (started == 0) {
    ::pthread_join(thread, nullptr);
    // The stack grows downwards, so the lowest bytes are the last to be reached. Marks still whole
    // from the bottom up are counted: with 700 of 1000 bytes intact, 300 were reached. Stack that
    // is skipped over by a large frame still counts as reached if something below it was written.
    untouched = 0;
    while (untouched < size && stack[untouched] == kMark) ++untouched;
  }
  ::munmap(mem, page + size);
  return size - untouched;
}

TEST_F(ReplicateRunTest, InputNestedAsDeepAsAMessageMayBeIsSentWholeOnAJobsStack) {
  json::parse_options deep;
  // Boost's parser stops at 32 levels unless told otherwise, far short of what this test builds.
  deep.max_depth = 10'000;
  // A run with `input` as its input text, on a job's stack: the stack it reached, and what the
  // service received as "input".
  auto runWith = [&](const std::string& input) {
    // Parsed here and not inside the measured function, so the stack the parser needs is not
    // counted as the run's.
    const json::object params = json::parse(StrCat(R"({"modelId":"o/m","input":)", input, "}"), {}, deep).as_object();
    const std::size_t before = server.Requests().size();
    predictionAnswers(R"({"status":"succeeded","output":"described"})");
    // Filled in by the other thread, and read only after stackReachedBy has joined it. It stays
    // empty if that thread could not be started.
    std::optional<Result<ProviderResult>> r;
    const std::size_t reached = stackReachedBy([&] { r = run(params); });
    EXPECT_TRUE(r && *r) << (r ? r->error().message : "no result");
    if (r && *r) {
      EXPECT_EQ((*r)->Text, "described");
    }
    const std::vector<FakeRequest> reqs = server.Requests();
    std::string sent;
    // The create is the first request after those counted before the run. If it is missing, `sent`
    // stays empty and the caller's comparison fails, rather than this code reading past the list.
    if (reqs.size() > before && reqs[before].method == "POST") {
      json::error_code ec;
      const json::value body = json::parse(reqs[before].body, ec, {}, deep);
      // As text: Boost's comparison of values takes time quadratic in the depth.
      if (!ec && body.is_object() && body.as_object().contains("input")) sent = json::serialize(body.at("input"));
    }
    return std::pair{reached, sent};
  };
  const std::string flat = R"({"deep":"leaf","prompt":"p"})";
  // The baseline: what a run takes of the stack with hardly any nesting, measured in the same way.
  const auto [flatReached, flatSent] = runWith(flat);
  EXPECT_EQ(flatSent, flat);

  // The message decoder admits 10,000 levels; the job's parameters and envelope take a few.
  constexpr int kDepth = 9'000;
  struct Case {
    std::string_view name;
    std::string_view open;
    std::string_view close;
  };
  // Objects and arrays are tried apart, as code that walks JSON handles them on separate paths,
  // and either could take stack for each level.
  const Case cases[] = {{"objects", R"({"a":)", "}"}, {"arrays", "[", "]"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string nested;
    for (int i = 0; i < kDepth; ++i) nested += c.open;
    nested += R"("leaf")";
    for (int i = 0; i < kDepth; ++i) nested += c.close;
    const std::string input = StrCat(R"({"deep":)", nested, R"(,"prompt":"p"})");
    // The margin allowed below is 64 KiB. Over 9,000 levels even 8 bytes for each level would come
    // to 72,000 bytes and exceed it, so a recursive step anywhere in the run shows up.
    const auto [reached, sent] = runWith(input);
    // Compared as a condition, so that a failure prints the two lengths and not the texts, which
    // for the objects run to over 54,000 bytes (6 for each of 9,000 levels).
    EXPECT_TRUE(sent == input) << "sent " << sent.size() << " bytes of " << input.size();
    // Nothing on the way takes stack per level: the run reaches as deep as with a flat input.
    EXPECT_LT(reached, flatReached + 64 * 1024) << "flat input: " << flatReached;
  }
}

TEST_F(ReplicateRunTest, KeyNeverReachesLogsOrErrors) {
  // Captures from the debug level up, so the most detailed lines are searched for the key as well.
  LogCapture logs(log::Level::Debug);
  server.Script("POST", "/v1/predictions", {FakeResponse::Json(201, R"({"id":"p1"})")});
  // The unreadable reply makes the poll log a failure before the second reply ends it, which adds
  // one more kind of line to the search below.
  server.Script("GET", "/v1/predictions/p1",
                {FakeResponse{200, "garbage"}, FakeResponse::Json(200, R"({"status":"failed","error":"x"})")});
  server.Script("POST", "/v1/predictions/p1/cancel", {FakeResponse{500, "nope"}});
  Result<ProviderResult> r = run(obj(R"({"modelId":"o/m","input":{}})"));
  ASSERT_FALSE(r);
  // Only the registration made after the create: a prediction that failed is not withdrawn as a
  // successful one is, so the function can still be called here.
  ASSERT_EQ(registered.size(), 1u);
  registered[0]();  // fails with 500: logged
  EXPECT_EQ(logs.Count("replicate: cancel request failed"), 1u);
  const auto start = logs.WithMessage("replicate job start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].at("model_id"), "o/m");
  EXPECT_EQ(start[0].at("has_input"), true);
  EXPECT_EQ(start[0].at("has_image_path"), false);
  const auto creating = logs.WithMessage("replicate: creating prediction");
  ASSERT_EQ(creating.size(), 1u);
  EXPECT_EQ(creating[0].at("official"), false);
  EXPECT_EQ(logs.Count("replicate: prediction created"), 1u);
  for (const std::string& line : logs.Lines()) EXPECT_THAT(line, Not(HasSubstr(key)));
  EXPECT_THAT(r.error().message, Not(HasSubstr(key)));
}

}  // namespace
}  // namespace sidecar
