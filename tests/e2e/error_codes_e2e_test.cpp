// What kind of failure each job error is, as the client is told it: the `code` (and a refusal's
// `detail`) of the errors of the Gemini and Freepik providers and of the keys of all three, through
// the built binary against the fake services. Replicate's own failures are in the table of
// replicate_e2e_test, the refused requests of the protocol in that of ws_protocol_test.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "fakes/fake_services.hpp"
#include "fakes/sidecar_process.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/ws_test_client.hpp"
#include "sidecar/base/text.hpp"

namespace sidecar::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::StartsWith;

// Returns "" both for a missing key and for a value that is not a string, so a comparison with ""
// cannot tell an absent field from an empty one.
std::string str(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : "";
}

// The paths the scripted answers take over; every other request gets the fake services' own answer.
constexpr std::string_view kGeminiScripted = "/gemini/v1beta/models/gemini-3.1-flash-image-preview:generateContent";
// Task creation is a POST to this path; the status request goes to the same path with the task id
// added, as in "/t-failed" below.
constexpr std::string_view kMagnific = "/freepik/v1/ai/image-upscaler";
// A bare JSON member without braces or commas, to be spliced into a params object; whoever uses it
// adds the separators.
constexpr std::string_view kImage = R"("imageData":"SU1BR0U=")";

// The order matters: the value is used as an index into the sidecars and the clients, so Right is
// 0, Wrong is 1 and None is 2. A new entry needs a sidecar at the same position and larger arrays.
enum class Keys { Right, Wrong, None };

// One answer, or a series of them, for a method and path of the fake server. It is put in place
// just before the row's request is sent.
struct Scripted {
  std::string method;
  std::string path;
  std::vector<FakeResponse> replies;
  bool everyTime = false;  // answer every request with the first reply (the client may try a dead connection again)
};

// A row of the table: which sidecar to ask, what to send, what the fake service answers and which
// error the client has to receive. Rows without scripts rely on the fake services' own behaviour.
struct Case {
  std::string name;
  Keys keys;
  std::string provider;
  std::string params;  // the params object, as JSON
  std::vector<Scripted> scripts;
  std::string message;  // exact, or the start when it ends with ": "
  std::string code;
  // Rows may leave this out, but it is compared all the same: an error that carries an unexpected
  // detail fails its row.
  std::string detail = "";
};

// The HTTP status and the code inside the JSON are given separately, so they can disagree. The row
// "gemini-error-in-200" uses this: status 200 with code 400 inside still has to come out as
// invalid_request.
FakeResponse geminiError(int status, std::string_view errorJson) {
  return FakeResponse::Json(status, StrCat(R"({"error":)", errorJson, "}"));
}

// Builds the params by plain joining, so the prompt must hold nothing that needs JSON escaping.
// geminiPrompt("x") gives an object with prompt "x" and the image; with text set, "mode":"text"
// goes between them. A prompt such as "[finishReason=SAFETY]" tells the fake service which refusal
// to give.
std::string geminiPrompt(std::string_view prompt, bool text = false) {
  return StrCat(R"({"prompt":")", prompt, R"(",)", text ? R"("mode":"text",)" : "", kImage, "}");
}

// Three sidecars run against the same fake services and differ in their keys, so each row can pick
// a key state without restarting a process.
class ErrorCodesE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The fakes and the folder come first, because the preferences and the environment of the
    // sidecars are made from them.
    fakes = new FakeServices({.replicatePolls = 0, .freepikPolls = 0, .geminiDelay = 0ms});
    cache = new TempDir();
    // Keys that are present but not the ones the fakes accept. This takes a different path from a
    // missing key: the service itself answers with the refusal, while a missing key is reported as
    // "not configured".
    const json::object wrongKeys{{"replicateApiKey", "r8_wrong"},
                                 {"freepikApiKey", "fp-wrong"},
                                 {"geminiApiKey", "gm-wrong"},
                                 {"customTempFolder", cache->str()}};
    sidecars[0] = new SidecarProcess({.prefsJson = fakes->PreferencesJson(cache->str()), .env = fakes->Env()});
    sidecars[1] = new SidecarProcess({.prefsJson = json::serialize(wrongKeys), .env = fakes->Env()});
    // Empty preferences mean no keys. The environment still points to the fakes, as for the other
    // two.
    sidecars[2] = new SidecarProcess({.prefsJson = "{}", .env = fakes->Env()});
    for (SidecarProcess* p : sidecars) ASSERT_TRUE(p->Start());
  }
  static void TearDownTestSuite() {
    // Taken by reference, so that setting p to nullptr clears the array's slot and not a copy. The
    // processes are stopped before the folder and the fake services they use are deleted.
    for (SidecarProcess*& p : sidecars) {
      p->Signal(SIGTERM);
      EXPECT_EQ(p->Wait(), 0);
      delete p;
      p = nullptr;
    }
    delete cache;
    delete fakes;
  }

  static FakeServices* fakes;
  static TempDir* cache;
  static SidecarProcess* sidecars[3];  // by Keys
};
FakeServices* ErrorCodesE2eTest::fakes = nullptr;
TempDir* ErrorCodesE2eTest::cache = nullptr;
SidecarProcess* ErrorCodesE2eTest::sidecars[3] = {};

// Sends one job per row and checks the closing error. The rows run in order on shared connections
// and a shared fake server, so what a row leaves behind can reach the next ones.
TEST_F(ErrorCodesE2eTest, EveryJobErrorSaysWhatKindItIs) {
  const std::string mag = std::string(kMagnific);
  const std::string magnificParams = StrCat(R"({"scale":"2x",)", kImage, "}");
  // The model named here sends the request to the scripted path, apart from the rows that use
  // geminiPrompt. The raw string needs its own delimiter j, because the text holds a bracket
  // followed by a quote, which would end a plain one.
  const std::string scriptedGemini = StrCat(R"j({"model":"Nano Banana 2 (Gemini)",)j", kImage, "}");
  // A 429 whose violation names a per-day limit. The expected code is quota, since trying again
  // shortly would not help.
  const std::string perDay =
      R"({"code":429,"message":"You exceeded your current quota","status":"RESOURCE_EXHAUSTED","details":[)"
      R"({"@type":"type.googleapis.com/google.rpc.QuotaFailure","violations":[{"quotaId":"GenerateRequestsPerDayPerProjectPerModel-FreeTier"}]}]})";
  // Message and code are checked apart because one does not follow from the other. "failed to
  // extract image data from Gemini response" is content_blocked for SAFETY but service for
  // NO_IMAGE. An HTML body gives a decode error either way, yet the HTTP status still decides the
  // code: 401 is auth and 502 is service. Strings go in the order of the fields of Case, so a
  // swapped message and code would still compile.
  const std::vector<Case> cases = {
      // The keys, for each provider.
      {"gemini-no-key", Keys::None, "gemini", geminiPrompt("x"), {}, "Google Gemini API key not configured", "auth"},
      {"gemini-wrong-key",
       Keys::Wrong,
       "gemini",
       geminiPrompt("x"),
       {},
       "Gemini API error: API key not valid. Please pass a valid API key.",
       "auth"},
      {"freepik-no-key", Keys::None, "freepik", magnificParams, {}, "Freepik API key not configured", "auth"},
      {"freepik-wrong-key",
       Keys::Wrong,
       "freepik",
       R"({"mode":"mystic","prompt":"x"})",
       {},
       "Freepik API error: Invalid API key",
       "auth"},
      {"replicate-no-key",
       Keys::None,
       "replicate",
       R"({"modelId":"demo/m","input":{}})",
       {},
       "Replicate API key not configured",
       "auth"},
      {"replicate-wrong-key",
       Keys::Wrong,
       "replicate",
       R"({"modelId":"demo/m","input":{}})",
       {},
       "invalid Replicate API key (HTTP 401)",
       "auth"},

      // Refusals by a safety filter, as the fake services give them.
      {"gemini-blocked-prompt",
       Keys::Right,
       "gemini",
       geminiPrompt("[blockReason=SAFETY]"),
       {},
       "failed to extract image data from Gemini response",
       "content_blocked",
       "SAFETY"},
      {"gemini-blocked-other",
       Keys::Right,
       "gemini",
       geminiPrompt("[blockReason=PROHIBITED_CONTENT]"),
       {},
       "failed to extract image data from Gemini response",
       "content_blocked",
       "PROHIBITED_CONTENT"},
      {"gemini-safety",
       Keys::Right,
       "gemini",
       geminiPrompt("[finishReason=SAFETY]"),
       {},
       "failed to extract image data from Gemini response",
       "content_blocked",
       "SAFETY"},
      {"gemini-image-safety",
       Keys::Right,
       "gemini",
       geminiPrompt("[finishReason=IMAGE_SAFETY]"),
       {},
       "failed to extract image data from Gemini response",
       "content_blocked",
       "IMAGE_SAFETY"},
      {"gemini-prohibited",
       Keys::Right,
       "gemini",
       geminiPrompt("[finishReason=PROHIBITED_CONTENT]"),
       {},
       "failed to extract image data from Gemini response",
       "content_blocked",
       "PROHIBITED_CONTENT"},
      {"gemini-image-prohibited",
       Keys::Right,
       "gemini",
       geminiPrompt("[finishReason=IMAGE_PROHIBITED_CONTENT]"),
       {},
       "failed to extract image data from Gemini response",
       "content_blocked",
       "IMAGE_PROHIBITED_CONTENT"},
      {"gemini-recitation",
       Keys::Right,
       "gemini",
       geminiPrompt("[finishReason=RECITATION]"),
       {},
       "failed to extract image data from Gemini response",
       "content_blocked",
       "RECITATION"},
      {"gemini-no-image",
       Keys::Right,
       "gemini",
       geminiPrompt("[finishReason=NO_IMAGE]"),
       {},
       "failed to extract image data from Gemini response",
       "service",
       "NO_IMAGE"},
      {"gemini-text-safety",
       Keys::Right,
       "gemini",
       geminiPrompt("[finishReason=SAFETY]", true),
       {},
       "failed to extract text from Gemini response",
       "content_blocked",
       "SAFETY"},
      {"replicate-nsfw",
       Keys::Right,
       "replicate",
       R"({"modelId":"demo/nsfw-diffusion","isOfficialModel":true,"input":{}})",
       {},
       "replicate: NSFW content detected. Try running it again, or try a different prompt.",
       "content_blocked",
       "NSFW"},

      // Parameters.
      {"gemini-no-image-param",
       Keys::Right,
       "gemini",
       R"({"prompt":"x"})",
       {},
       "missing primary image data",
       "invalid_request"},
      {"magnific-no-image",
       Keys::Right,
       "freepik",
       R"({"scale":"2x"})",
       {},
       "missing primary image data",
       "invalid_request"},
      {"mystic-no-prompt",
       Keys::Right,
       "freepik",
       R"({"mode":"mystic"})",
       {},
       "Mystic prompt is required",
       "invalid_request"},

      // Gemini's answers.
      {"gemini-per-day-quota",
       Keys::Right,
       "gemini",
       scriptedGemini,
       {{"POST", std::string(kGeminiScripted), {geminiError(429, perDay)}}},
       "Gemini API error: You exceeded your current quota",
       "quota"},
      {"gemini-403",
       Keys::Right,
       "gemini",
       scriptedGemini,
       {{"POST", std::string(kGeminiScripted), {geminiError(403, R"({"code":403,"message":"denied"})")}}},
       "Gemini API error: denied",
       "auth"},
      {"gemini-404",
       Keys::Right,
       "gemini",
       scriptedGemini,
       {{"POST", std::string(kGeminiScripted), {geminiError(404, R"({"code":404,"message":"no such model"})")}}},
       "Gemini API error: no such model",
       "invalid_request"},
      {"gemini-error-in-200",
       Keys::Right,
       "gemini",
       scriptedGemini,
       {{"POST", std::string(kGeminiScripted), {geminiError(200, R"({"code":400,"message":"bad"})")}}},
       "Gemini API error: bad",
       "invalid_request"},
      {"gemini-500",
       Keys::Right,
       "gemini",
       scriptedGemini,
       {{"POST", std::string(kGeminiScripted), {FakeResponse::Json(500, "{}")}}},
       "Gemini API returned HTTP 500",
       "service"},
      {"gemini-502-html",
       Keys::Right,
       "gemini",
       scriptedGemini,
       {{"POST", std::string(kGeminiScripted), {FakeResponse{502, "<html>bad gateway</html>"}}}},
       "decode Gemini API response: ",
       "service"},
      {"gemini-401-html",
       Keys::Right,
       "gemini",
       scriptedGemini,
       {{"POST", std::string(kGeminiScripted), {FakeResponse{401, "<html>no</html>"}}}},
       "decode Gemini API response: ",
       "auth"},
      {"gemini-bad-base64",
       Keys::Right,
       "gemini",
       scriptedGemini,
       {{"POST",
         std::string(kGeminiScripted),
         {FakeResponse::Json(200, R"({"candidates":[{"content":{"parts":[{"inlineData":{"data":"@@@@"}}]}}]})")}}},
       "decode base64 image: ",
       "service"},
      {"gemini-dropped",
       Keys::Right,
       "gemini",
       scriptedGemini,
       {{"POST", std::string(kGeminiScripted), {FakeResponse{.drop = true}}, true}},
       "call Gemini API: ",
       "network"},

      // Freepik's answers.
      {"magnific-402",
       Keys::Right,
       "freepik",
       magnificParams,
       {{"POST", mag, {FakeResponse::Json(402, R"({"message":"Not enough credits"})")}}},
       "Freepik API error: Not enough credits",
       "quota"},
      {"magnific-400",
       Keys::Right,
       "freepik",
       magnificParams,
       {{"POST", mag, {FakeResponse::Json(400, R"({"message":"Invalid scale"})")}}},
       "Freepik API error: Invalid scale",
       "invalid_request"},
      {"magnific-502-html",
       Keys::Right,
       "freepik",
       magnificParams,
       {{"POST", mag, {FakeResponse{502, "<html>"}}}},
       "decode Freepik response: ",
       "service"},
      {"magnific-no-task-id",
       Keys::Right,
       "freepik",
       magnificParams,
       {{"POST", mag, {FakeResponse::Json(200, R"({"data":{}})")}}},
       "failed to get task ID from Freepik response",
       "service"},
      {"magnific-failed",
       Keys::Right,
       "freepik",
       magnificParams,
       {{"POST", mag, {FakeResponse::Json(200, R"({"data":{"task_id":"t-failed"}})")}},
        {"GET",
         mag + "/t-failed",
         {FakeResponse::Json(200, R"({"data":{"status":"FAILED","error":"image too large"}})")}}},
       "Freepik processing failed: image too large",
       "service"},
  };

  // One connection per sidecar stays open for the whole table, so the rows also show that a failed
  // job leaves the session usable for the next.
  WsTestClient clients[3];
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(clients[i].Connect(sidecars[i]->Port()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The answers have to be in place before the request is sent, or the job could reach the
    // server first and get its default answer.
    for (const Scripted& s : c.scripts) {
      if (s.everyTime) {
        // The reply is copied into the handler, which may be called again for a retry. Nothing
        // here takes the route down afterwards; the dropped-connection row that uses it is the
        // last one on its path.
        fakes->Server().Route(s.method, s.path, [r = s.replies.front()](const FakeRequest&) { return r; });
      } else {
        fakes->Server().Script(s.method, s.path, s.replies);
      }
    }
    WsTestClient& client = clients[static_cast<int>(c.keys)];
    // The name serves as the job id and is joined in unescaped, so it must be unique and free of
    // quotes. The params are already JSON and go in without quotes around them.
    client.Send(StrCat(R"({"type":"generate","id":")", c.name, R"(","provider":")", c.provider, R"(","params":)",
                       c.params, "}"));
    auto done = client.ReceiveClosing(c.name);
    // Has to be an ASSERT, because the lines below dereference done.
    ASSERT_TRUE(done);
    EXPECT_EQ(str(*done, "type"), "error") << json::serialize(*done);
    // Just the ending counts. "decode Gemini API response: " is compared as a start, since the
    // parser's own words follow, while "Gemini API error: denied" has the colon in the middle and
    // must match exactly.
    if (c.message.ends_with(": ")) {
      EXPECT_THAT(str(*done, "message"), StartsWith(c.message));
    } else {
      EXPECT_EQ(str(*done, "message"), c.message);
    }
    EXPECT_EQ(str(*done, "code"), c.code) << json::serialize(*done);
    EXPECT_EQ(str(*done, "detail"), c.detail) << json::serialize(*done);
  }
  // A scripted reply left over means that an expected request never came, for example the status
  // request after the task id in "magnific-failed", even if the error looked right.
  EXPECT_TRUE(fakes->Server().ScriptsUsedUp());
}

}  // namespace
}  // namespace sidecar::testing
