// Gemini jobs through the built binary, against a fake Gemini service: an image job ending with its
// saved file, a text job ending with its text, failures whose texts and logs keep the key out, and
// a cancel while the call is outstanding.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "fakes/fake_http_server.hpp"
#include "fakes/sidecar_process.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/ws_test_client.hpp"
#include "sidecar/base/json_write.hpp"
#include "sidecar/base/text.hpp"
#include "sidecar/http/http_client.hpp"
#include "sidecar/http/url.hpp"
#include "sidecar/providers/images.hpp"

namespace sidecar::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// Characters that change a URL's meaning when not escaped.
constexpr std::string_view kKey = "gem+e2e&key#x/y";
// A cancelled job ends at once; this only catches one that waits for the reply.
constexpr auto kPrompt = 2s;

// Accepts null so that the overload below can pass on the result of if_contains(). Missing members
// and members of another type both read as "", which lets assertions fail with a readable message
// instead of an exception.
std::string str(const json::value* v) { return v != nullptr && v->is_string() ? std::string(v->get_string()) : ""; }
std::string str(const json::object& o, std::string_view key) { return str(o.if_contains(key)); }

// The fixed seed gives the same bytes on each run, so a failure can be repeated. Each byte is the
// low 8 bits of a generator value, so the data can hold zeros and invalid UTF-8, which text-based
// handling would damage.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

class GeminiE2eTest : public ::testing::Test {
 protected:
  // The fake and the cache folder must exist before the process, whose environment and preferences
  // name them. The base URL ends in "/v1beta/models", the same prefix that path() uses for its
  // routes.
  static void SetUpTestSuite() {
    fake = new FakeHttpServer();
    cache = new TempDir();
    json::object prefs{{"geminiApiKey", kKey}, {"customTempFolder", cache->str()}};
    proc = new SidecarProcess(
        {.prefsJson = json::serialize(prefs), .env = {{"ORVANE_GEMINI_BASE_URL", fake->URL("/v1beta/models")}}});
    ASSERT_TRUE(proc->Start());
  }
  static void TearDownTestSuite() {
    // The process has to end before its log and standard error are read, so that output written
    // during shutdown is searched too. It is deleted after that, because the log path and the
    // captured output are obtained through it.
    proc->Signal(SIGTERM);
    EXPECT_EQ(proc->Wait(), 0);
    // Nothing the process wrote, to its log or to standard error, names the key.
    const std::string written = ReadFile(proc->LogPath()) + proc->Stderr();
    EXPECT_THAT(written, Not(HasSubstr(std::string(kKey))));
    // The key contains characters that escaping rewrites, so a search for the plain spelling would
    // miss a logged URL; both spellings are checked.
    EXPECT_THAT(written, Not(HasSubstr(QueryEscape(kKey))));
    delete proc;
    delete cache;
    delete fake;
  }

  // For example, "gemini-3-flash-preview" gives
  // "/v1beta/models/gemini-3-flash-preview:generateContent".
  static std::string path(std::string_view model) { return StrCat("/v1beta/models/", model, ":generateContent"); }

  // The path is compared without the query, which the fake keeps in a separate field, so the key
  // parameter does not get in the way of a match.
  static std::vector<FakeRequest> requestsTo(std::string_view p) {
    std::vector<FakeRequest> out;
    for (FakeRequest& r : fake->Requests()) {
      if (r.method == "POST" && r.path == p) out.push_back(std::move(r));
    }
    return out;
  }

  static std::vector<std::string> statuses(const std::vector<json::object>& seen, std::string_view id) {
    std::vector<std::string> out;
    for (const json::object& m : seen) {
      if (str(m, "type") == "progress" && str(m, "id") == id) out.push_back(str(m, "status"));
    }
    return out;
  }

  // Sends one generate request and returns its closing message.
  json::object runJob(std::string_view id, std::string_view params, std::vector<json::object>* seen = nullptr) {
    // Each call opens its own connection. The checks are EXPECT, not ASSERT, because a fatal
    // assertion cannot be used in a function that returns a value.
    WsTestClient c;
    EXPECT_TRUE(c.Connect(proc->Port()));
    // The id and params are pasted in unescaped: params must already be valid JSON, and the id
    // must need no escaping.
    c.Send(StrCat(R"({"type":"generate","provider":"gemini","id":")", id, R"(","params":)", params, "}"));
    std::optional<json::object> done = c.ReceiveClosing(id, seen);
    EXPECT_TRUE(done) << "no closing message for " << id;
    // Without a closing message the caller gets an empty object, whose "type" reads as "", so the
    // caller's own ASSERT on the type stops the test.
    return done.value_or(json::object{});
  }

  static FakeHttpServer* fake;
  static TempDir* cache;
  static SidecarProcess* proc;
};
FakeHttpServer* GeminiE2eTest::fake = nullptr;
TempDir* GeminiE2eTest::cache = nullptr;
SidecarProcess* GeminiE2eTest::proc = nullptr;

TEST_F(GeminiE2eTest, ImageJobSendsItsPayloadAndEndsWithTheSavedFile) {
  // 300,000 bytes become 400,000 characters of base64, so the reply is far larger than the small
  // JSON bodies of the other tests.
  const std::string image = randomBytes(300'000, 1);
  std::string reply =
      R"({"candidates":[{"content":{"parts":[{"text":"done"},{"inlineData":{"mimeType":"image/jpeg","data":")";
  reply += Base64Encode(image);
  reply += R"("}}]}}],"usageMetadata":{"promptTokenCount":560,"candidatesTokenCount":1290,"totalTokenCount":1850}})";
  // The handler refers to the local reply string, which must therefore stay alive and unchanged
  // while the call is served; runJob waits for the closing message before this test goes on.
  fake->Route("POST", path("gemini-3.1-flash-image-preview"),
              [&reply](const FakeRequest&) { return FakeResponse::Json(200, reply); });

  std::vector<json::object> seen;
  // Several inputs are translated on the way to the payload checked below: the display name
  // selects the model in the URL, "1k" becomes "1K", 1920 by 1080 reduces to "16:9" (both divided
  // by 120), and the data URL is split into its MIME type and its base64 part.
  json::object done = runJob("img", R"~({"model":"Nano Banana 2 (Gemini)","prompt":"paint it","imageData":"SU1BR0U=",
      "mimeType":"image/png","resolution":"1k","detectedAspectRatio":{"width":1920,"height":1080},"seed":5,
      "temperature":0.5,"referenceFilesBase64":["data:image/webp;base64,UkVG"]})~",
                             &seen);
  ASSERT_EQ(str(done, "type"), "result") << json::serialize(done);
  EXPECT_THAT(statuses(seen, "img"), ElementsAre("starting", "processing", "downloading"));

  ASSERT_TRUE(done.contains("paths") && done.at("paths").is_array());
  const json::array& paths = done.at("paths").as_array();
  ASSERT_EQ(paths.size(), 1u);
  const std::filesystem::path saved(str(&paths[0]));
  EXPECT_EQ(saved.parent_path(), cache->path());
  // The extension follows the reply's image/jpeg, not the image/png of the input.
  EXPECT_THAT(saved.filename().string(), MatchesRegex("gemini_generated_[0-9]+\\.jpg"));
  EXPECT_EQ(ReadFile(saved), image);
  EXPECT_EQ(done.at("fileSizes"), json::parse("[300000]"));
  // The prompt count of 560 becomes input_tokens and the candidates count of 1290 becomes
  // output_tokens; the total of 1850 is not passed on.
  EXPECT_EQ(done.at("metrics"), json::parse(R"({"input_tokens":560,"output_tokens":1290})"));
  // The reply also had a text part, "done", which must not appear in the result of an image job.
  EXPECT_FALSE(done.contains("text"));

  const std::vector<FakeRequest> sent = requestsTo(path("gemini-3.1-flash-image-preview"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
  // The key must be escaped here: a bare "&" would end the parameter and a "#" would start a
  // fragment, cutting the key short.
  EXPECT_EQ(sent[0].query, StrCat("key=", QueryEscape(kKey)));
  json::value payload = json::parse(sent[0].body);
  json::object& config = payload.as_object()["generationConfig"].as_object();
  EXPECT_EQ(config["temperature"].to_number<double>(), 0.5);
  // The temperature was checked as a number just above, whatever its JSON spelling. The config
  // refers into the payload, so erasing it here removes it from the whole-document comparison,
  // whose expected text leaves it out.
  config.erase("temperature");
  // The order of parts matters, since arrays compare in order: prompt, main image, then reference
  // images. The safety settings were not in the request, so the sidecar adds them.
  EXPECT_EQ(payload, json::parse(R"({
      "contents":[{"parts":[{"text":"paint it"},
                            {"inlineData":{"mimeType":"image/png","data":"SU1BR0U="}},
                            {"inlineData":{"mimeType":"image/webp","data":"UkVG"}}]}],
      "generationConfig":{"responseModalities":["TEXT","IMAGE"],
                          "imageConfig":{"imageSize":"1K","aspectRatio":"16:9"},"seed":5},
      "safetySettings":[{"category":"HARM_CATEGORY_HARASSMENT","threshold":"BLOCK_ONLY_HIGH"},
                        {"category":"HARM_CATEGORY_HATE_SPEECH","threshold":"BLOCK_ONLY_HIGH"},
                        {"category":"HARM_CATEGORY_SEXUALLY_EXPLICIT","threshold":"BLOCK_ONLY_HIGH"},
                        {"category":"HARM_CATEGORY_DANGEROUS_CONTENT","threshold":"BLOCK_ONLY_HIGH"}]})"))
      << sent[0].body;
}

TEST_F(GeminiE2eTest, TextJobSendsItsPayloadAndEndsWithTheText) {
  fake->Route("POST", path("gemini-3-flash-preview"), [](const FakeRequest&) {
    return FakeResponse::Json(200, R"({"candidates":[{"content":{"parts":[{"text":"A misty harbour at dawn"}]}}],
                                       "usageMetadata":{"promptTokenCount":300,"candidatesTokenCount":9}})");
  });

  std::vector<json::object> seen;
  json::object done = runJob("txt", R"~({"model":"Gemini 3.1 Flash (Image-to-Prompt)","prompt":"describe",
      "imageBase64":"SU1BR0U=","mimeType":"image/webp","google_search":true})~",
                             &seen);
  ASSERT_EQ(str(done, "type"), "result") << json::serialize(done);
  // A text job has no file to save, so its last status is "complete" where an image job has
  // "downloading".
  EXPECT_THAT(statuses(seen, "txt"), ElementsAre("starting", "processing", "complete"));
  EXPECT_EQ(str(done, "text"), "A misty harbour at dawn");
  EXPECT_EQ(done.at("metrics"), json::parse(R"({"input_tokens":300,"output_tokens":9})"));
  EXPECT_FALSE(done.contains("paths"));
  EXPECT_FALSE(done.contains("fileSizes"));

  const std::vector<FakeRequest> sent = requestsTo(path("gemini-3-flash-preview"));
  ASSERT_EQ(sent.size(), 1u);
  // The text payload spells the image part "inline_data" and "mime_type", unlike the image job's
  // camel case, and google_search turns into a "tools" entry. Comparing the whole document also
  // proves that no generationConfig or safetySettings is sent.
  EXPECT_EQ(json::parse(sent[0].body), json::parse(R"({
      "contents":[{"parts":[{"text":"describe"},{"inline_data":{"mime_type":"image/webp","data":"SU1BR0U="}}]}],
      "tools":[{"googleSearch":{}}]})"))
      << sent[0].body;
}

TEST_F(GeminiE2eTest, FailuresKeepTheKeyOutOfTheirTexts) {
  // The service quotes the request back, key included, as real services sometimes do.
  fake->Route("POST", path("gemini-3-pro-image-preview"), [](const FakeRequest& r) {
    std::string body = R"({"error":{"code":400,"message":)";
    // The target holds path and query, so the key comes back inside the error text in its escaped
    // form. AppendJsonString adds the quotes and escapes that keep the body valid JSON.
    AppendJsonString(body, StrCat("API key not valid. Please pass a valid API key: ", r.target));
    body += "}}";
    return FakeResponse::Json(400, body);
  });
  // With neither a model nor a mode given, the job goes to the gemini-3-pro-image-preview route
  // set above; "mode":"text" in the second job leads to gemini-3-flash-preview instead.
  json::object apiErr = runJob("bad-key", R"({"imageData":"SU1BR0U="})");
  ASSERT_EQ(str(apiErr, "type"), "error") << json::serialize(apiErr);
  EXPECT_EQ(str(apiErr, "message"),
            "Gemini API error: API key not valid. Please pass a valid API key: "
            "/v1beta/models/gemini-3-pro-image-preview:generateContent?key=[redacted]");

  // The connection ends without a reply: the transport's error quotes the request URL.
  fake->Route("POST", path("gemini-3-flash-preview"), [](const FakeRequest&) { return FakeResponse{.drop = true}; });
  json::object transportErr = runJob("dropped", R"({"mode":"text","imageData":"SU1BR0U="})");
  ASSERT_EQ(str(transportErr, "type"), "error") << json::serialize(transportErr);
  const std::string msg = str(transportErr, "message");
  // Just the beginning is compared, because what follows the last colon is the transport's own
  // description of the failure.
  EXPECT_THAT(msg, StartsWith(StrCat("call Gemini API: Post \"", fake->URL("/v1beta/models"),
                                     "/gemini-3-flash-preview:generateContent?key=[redacted]\": ")));

  // Searches the whole serialized message, so a key in some field other than "message" would be
  // found as well.
  for (const json::object& m : {apiErr, transportErr}) {
    EXPECT_THAT(json::serialize(m), Not(HasSubstr(std::string(kKey))));
    EXPECT_THAT(json::serialize(m), Not(HasSubstr(QueryEscape(kKey))));
  }
}

TEST_F(GeminiE2eTest, MissingKeyIsReportedWithoutAnyRequest) {
  // The shared process has a key, so this case needs a process of its own. It points at the same
  // fake, which makes a wrongly sent request visible in the request count.
  SidecarProcess noKey(
      {.prefsJson = R"({"geminiApiKey":""})", .env = {{"ORVANE_GEMINI_BASE_URL", fake->URL("/v1beta/models")}}});
  ASSERT_TRUE(noKey.Start());
  const std::size_t before = fake->RequestCount();
  WsTestClient c;
  ASSERT_TRUE(c.Connect(noKey.Port()));
  c.Send(R"({"type":"generate","provider":"gemini","id":"nokey","params":{"imageData":"SU1BR0U="}})");
  std::vector<json::object> seen;
  auto done = c.ReceiveClosing("nokey", &seen);
  ASSERT_TRUE(done);
  EXPECT_EQ(str(*done, "type"), "error");
  EXPECT_EQ(str(*done, "message"), "Google Gemini API key not configured");
  // The missing key is reported before the job announces even "starting".
  EXPECT_TRUE(statuses(seen, "nokey").empty());
  EXPECT_EQ(fake->RequestCount(), before);
}

TEST_F(GeminiE2eTest, CancelWhileTheCallIsOutstandingEndsPromptly) {
  fake->Route("POST", path("gemini-3-flash-preview"), [](const FakeRequest&) { return FakeResponse{.hold = true}; });
  // The fake is shared with the other tests, so the wait below counts from here instead of from
  // zero.
  const std::size_t before = fake->RequestCount();

  WsTestClient c;
  ASSERT_TRUE(c.Connect(proc->Port()));
  c.Send(R"({"type":"generate","provider":"gemini","id":"held","params":{"mode":"text","imageData":"SU1BR0U="}})");
  // The cancel must not be sent before the call has arrived; otherwise it could end the job before
  // there was an outstanding call to interrupt.
  ASSERT_TRUE(fake->WaitForRequest(before + 1)) << "the call never reached the service";

  const auto cancelledAt = std::chrono::steady_clock::now();
  c.Send(R"({"type":"cancel","id":"held"})");
  auto done = c.ReceiveClosing("held");
  ASSERT_TRUE(done);
  EXPECT_EQ(str(*done, "type"), "cancelled") << json::serialize(*done);
  // The held call gets no reply, so a job that waited for one before honouring the cancel would
  // exceed this limit.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, kPrompt);
}

}  // namespace
}  // namespace sidecar::testing
