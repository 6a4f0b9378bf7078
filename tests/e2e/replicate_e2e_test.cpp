// Replicate jobs through the built binary, against a fake Replicate service: a text job and a file
// job from "generate" to "result", cancels during polling and during the create, and the failures a
// service (or a job's parameters) can cause. Every prediction reaches its final state at the first
// poll, which is sent at once, so no job sits out the 5-second pause between polls.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "fakes/fake_http_server.hpp"
#include "fakes/sidecar_process.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/ws_test_client.hpp"
#include "sidecar/base/text.hpp"
#include "sidecar/providers/replicate/replicate.hpp"

namespace sidecar::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Every request check compares the Authorization header with "Token " plus this key. The sentinel
// stands inside a job's input where the image belongs; the sidecar swaps it for a data URI of the
// real image bytes, so it must never reach the fake service.
constexpr std::string_view kKey = "r8_e2e-secret";
constexpr std::string_view kSentinel = "data:image/jpeg;base64,__QV_IMAGE_B64__";
// A cancelled job ends at once; this only catches one that sits out a poll pause (5 s) or a reply.
constexpr auto kPrompt = 2s;

// A null pointer, an absent key and a value of another type all give "", so a comparison with ""
// also passes when the field is missing. Where absence itself matters, the tests ask contains()
// instead.
std::string str(const json::value* v) { return v != nullptr && v->is_string() ? std::string(v->get_string()) : ""; }
std::string str(const json::object& m, std::string_view key) { return str(m.if_contains(key)); }

// One sidecar, one fake service and one result folder serve the whole suite, while each test opens
// its own connection. Requests of earlier tests therefore stay in the fake's record: a test notes
// RequestCount() before it sends and looks only at later positions. Job ids and scripted paths
// differ from test to test for the same reason.
class ReplicateE2eTest : public ::testing::Test {
 protected:
  // The order matters: the process gets the fake's URL through its environment and the folder
  // through its preferences, so both must exist before it starts.
  static void SetUpTestSuite() {
    fake = new FakeHttpServer();
    cache = new TempDir();
    json::object prefs{{"replicateApiKey", kKey}, {"customTempFolder", cache->str()}};
    proc = new SidecarProcess(
        {.prefsJson = json::serialize(prefs), .env = {{"ORVANE_REPLICATE_BASE_URL", fake->URL("/v1")}}});
    ASSERT_TRUE(proc->Start());
  }
  static void TearDownTestSuite() {
    // The process has to be gone before the folder and the service it uses are deleted. Waiting
    // also checks that it still exits with status 0 after all the jobs, failed and cancelled ones
    // included.
    proc->Signal(SIGTERM);
    EXPECT_EQ(proc->Wait(), 0);
    delete proc;
    delete cache;
    delete fake;
  }

  void SetUp() override { ASSERT_TRUE(client.Connect(proc->Port())); }

  // An official model "e2e/<name>" whose prediction <name> answers its first poll with `pollReply`.
  static void ScriptPrediction(const std::string& name, std::optional<FakeResponse> createReply,
                               std::optional<std::string> pollReply) {
    // The prediction's id is the model's name, which is what makes the poll path below
    // predictable: "caption" is created at /v1/models/e2e/caption/predictions and polled at
    // /v1/predictions/caption.
    if (!createReply) createReply = FakeResponse::Json(201, StrCat(R"({"id":")", name, R"(","status":"starting"})"));
    fake->Script("POST", StrCat("/v1/models/e2e/", name, "/predictions"), {*createReply});
    // Without a poll reply no GET is scripted, which suits jobs that must end at the create. Each
    // script holds a single reply, so ScriptsUsedUp() can show afterwards that the expected
    // requests were really made.
    if (pollReply) fake->Script("GET", StrCat("/v1/predictions/", name), {FakeResponse::Json(200, *pollReply)});
  }

  static std::string Generate(std::string_view id, const json::object& params) {
    json::object m{{"type", "generate"}, {"id", id}, {"provider", "replicate"}, {"params", params}};
    return json::serialize(m);
  }

  static json::object OfficialParams(std::string_view name, std::string_view inputJson = "{}") {
    return json::object{
        {"modelId", StrCat("e2e/", name)}, {"isOfficialModel", true}, {"input", json::parse(inputJson)}};
  }

  // Waits until a request to method+path has arrived, at position `from` (counted from 1) or later.
  static std::optional<FakeRequest> WaitForRequestTo(std::string_view method, std::string_view path, std::size_t from,
                                                     std::chrono::milliseconds timeout = 10s) {
    // One deadline covers the whole search. Each wait gets only the time that is left, so a stream
    // of other requests can't prolong it.
    const auto deadline = Clock::now() + timeout;
    // With 7 requests on record before the job, `from` is 8 and positions 8, 9, ... are examined
    // in turn. A request that doesn't match is passed over, not removed, so a later search from
    // the same position can still find it.
    for (std::size_t n = from;; ++n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return std::nullopt;
      auto req = fake->WaitForRequest(n, left);
      if (!req) return std::nullopt;
      if (req->method == method && req->path == path) return req;
    }
  }

  // Keeps the order of arrival, which lets the tests check progress messages by index.
  static std::vector<json::object> Progress(const std::vector<json::object>& seen, std::string_view id) {
    std::vector<json::object> out;
    for (const json::object& m : seen)
      if (str(m, "type") == "progress" && str(m, "id") == id) out.push_back(m);
    return out;
  }

  // Static because SetUpTestSuite and TearDownTestSuite run without a fixture object; the client
  // is an ordinary member and so is new for each test.
  static FakeHttpServer* fake;
  static TempDir* cache;
  static SidecarProcess* proc;
  WsTestClient client;
};
FakeHttpServer* ReplicateE2eTest::fake = nullptr;
TempDir* ReplicateE2eTest::cache = nullptr;
SidecarProcess* ReplicateE2eTest::proc = nullptr;

TEST_F(ReplicateE2eTest, TextJobWithImageEndsWithTheText) {
  // Text output comes as an array of pieces that are joined without a separator: "A cat" and " on
  // a mat." give "A cat on a mat.", the space being part of the second piece.
  ScriptPrediction("caption", std::nullopt,
                   R"({"status":"succeeded","output":["A cat", " on a mat."],
                       "metrics":{"input_token_count":812,"output_token_count":9,"predict_time":1.5}})");
  // Must be read before the job is sent; afterwards the create might already be counted and before
  // + 1 would skip it.
  const std::size_t before = fake->RequestCount();
  json::object params = OfficialParams("caption", StrCat(R"({"image":")", kSentinel, R"(","prompt":"describe"})"));
  // Already base64, so it is expected to appear unchanged after the data URI prefix in the request
  // body checked below.
  params["imageData"] = "SU1BR0U=";
  client.Send(Generate("t1", params));

  std::vector<json::object> seen;
  auto done = client.ReceiveClosing("t1", &seen);
  ASSERT_TRUE(done);
  ASSERT_EQ(str(*done, "type"), "result") << json::serialize(*done);
  EXPECT_EQ(str(*done, "text"), "A cat on a mat.");
  // The token counts are renamed and predict_time is dropped. The comparison is of the whole
  // object, so an additional metric would fail it.
  EXPECT_EQ(json::value(done->at("metrics")), json::parse(R"({"input_tokens":812,"output_tokens":9})"));
  EXPECT_FALSE(done->contains("paths"));

  const auto progress = Progress(seen, "t1");
  // One message before the create, one once the prediction exists, and one at the end; the
  // succeeded poll adds none of its own. This is an ASSERT because the lines below index into the
  // vector.
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(str(progress[0], "status"), "starting");
  EXPECT_FALSE(progress[0].contains("percent"));  // 0 is left out
  EXPECT_EQ(str(progress[0], "elapsed"), "0s");
  EXPECT_FALSE(progress[0].contains("logs"));
  EXPECT_EQ(str(progress[1], "status"), "starting");
  EXPECT_EQ(progress[1].at("percent"), 2);
  EXPECT_EQ(str(progress[1], "logs"), "Prediction created, waiting for result...");
  EXPECT_EQ(str(progress[2], "status"), "complete");
  EXPECT_EQ(progress[2].at("percent"), 100);
  EXPECT_EQ(str(progress[2], "logs"), "Analysis complete.");

  auto create = WaitForRequestTo("POST", "/v1/models/e2e/caption/predictions", before + 1);
  ASSERT_TRUE(create);
  EXPECT_EQ(create->Header("Authorization"), StrCat("Token ", kKey));
  EXPECT_EQ(create->Header("Content-Type"), "application/json");
  EXPECT_EQ(create->Header("Prefer"), "wait=60");
  // Taken from the sidecar's own function, so a changed limit needs no change here.
  EXPECT_EQ(create->Header("Cancel-After"), ReplicateCancelAfter());
  // An official model is named in the path, so the body holds the input alone. Both sides are
  // parsed first, so neither key order nor spacing matters.
  EXPECT_EQ(json::parse(create->body),
            json::parse(R"({"input":{"image":"data:image/jpeg;base64,SU1BR0U=","prompt":"describe"}})"));
  auto poll = WaitForRequestTo("GET", "/v1/predictions/caption", before + 1);
  ASSERT_TRUE(poll);
  EXPECT_EQ(poll->Header("Authorization"), StrCat("Token ", kKey));
}

TEST_F(ReplicateE2eTest, FileJobEndsWithTheDownloadedFile) {
  // Without isOfficialModel the job goes to the general path, and the version travels in the body.
  fake->Script("POST", "/v1/predictions", {FakeResponse::Json(201, R"({"id":"file1","status":"starting"})")});
  // Here the output is a single URL string, not an array, and it points back at the fake so that
  // the download stays local.
  fake->Script(
      "GET", "/v1/predictions/file1",
      {FakeResponse::Json(200, StrCat(R"({"status":"succeeded","output":")", fake->URL("/out/file1.png"), R"("})"))});
  fake->ServeFile("/out/file1.png", "result-png-bytes", "image/png");
  TempDir handOffDir;
  // The image is handed over as a file, in a folder apart from the result folder. The job consumes
  // it: the test expects it to be gone at the end.
  const auto handOff = handOffDir.Write("handoff.jpg", "jpeg-bytes");
  const std::size_t before = fake->RequestCount();

  json::object params{{"modelId", "owner/upscaler"},
                      {"version", "v42"},
                      {"imagePath", handOff.string()},
                      {"input", json::parse(StrCat(R"({"img":")", kSentinel, R"(","scale":4})"))}};
  client.Send(Generate("f1", params));
  std::vector<json::object> seen;
  auto done = client.ReceiveClosing("f1", &seen);
  ASSERT_TRUE(done);
  ASSERT_EQ(str(*done, "type"), "result") << json::serialize(*done);

  const auto& paths = done->at("paths").as_array();
  ASSERT_EQ(paths.size(), 1u);
  const std::filesystem::path saved(str(&paths[0]));
  EXPECT_EQ(saved.parent_path(), cache->path());
  EXPECT_EQ(saved.extension(), ".png");
  EXPECT_EQ(ReadFile(saved), "result-png-bytes");
  // "result-png-bytes" is 16 bytes long.
  EXPECT_EQ(done->at("fileSizes").as_array().at(0), 16);
  EXPECT_FALSE(done->contains("text"));
  EXPECT_FALSE(done->contains("metrics"));
  EXPECT_FALSE(std::filesystem::exists(handOff));

  const auto progress = Progress(seen, "f1");
  // A file job's last progress message is the download at 95 percent; no "complete" message
  // follows before the result.
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(str(progress[0], "status"), "starting");
  EXPECT_EQ(str(progress[1], "status"), "starting");
  EXPECT_EQ(str(progress[2], "status"), "downloading");
  EXPECT_EQ(progress[2].at("percent"), 95);
  EXPECT_EQ(str(progress[2], "logs"), "Downloading 1 result(s)...");

  auto create = WaitForRequestTo("POST", "/v1/predictions", before + 1);
  ASSERT_TRUE(create);
  // The image data is the base64 form of the file's content, "jpeg-bytes", put in the sentinel's
  // place; the number beside it passes through as a number.
  EXPECT_EQ(json::parse(create->body),
            json::parse(R"({"input":{"img":"data:image/jpeg;base64,anBlZy1ieXRlcw==","scale":4},"version":"v42"})"));
}

TEST_F(ReplicateE2eTest, CancelDuringPollingEndsAtOnceAndCancelsThePrediction) {
  // The percentage comes from the step count in the logs: 3/12 gives 25. The line break in the
  // logs becomes a space in the progress message.
  ScriptPrediction("slow", std::nullopt, R"({"status":"processing","logs":"loading\n3/12 steps"})");
  fake->Route("POST", "/v1/predictions/slow/cancel", [](const FakeRequest&) { return FakeResponse::Json(200, "{}"); });
  const std::size_t before = fake->RequestCount();
  client.Send(Generate("c1", OfficialParams("slow")));

  // Wait for the first poll's progress; the job then pauses 5 s before the next poll.
  for (;;) {
    // Passes over the "starting" messages that come first. If no message arrives, the ASSERT ends
    // the test instead of looping on.
    auto m = client.ReceiveJson();
    ASSERT_TRUE(m);
    if (str(*m, "status") == "processing") {
      EXPECT_EQ(m->at("percent"), 25);
      EXPECT_EQ(str(*m, "logs"), "loading 3/12 steps");
      break;
    }
  }
  const auto cancelledAt = Clock::now();
  client.Send(R"({"type":"cancel","id":"c1"})");
  auto done = client.ReceiveClosing("c1");
  ASSERT_TRUE(done);
  EXPECT_EQ(str(*done, "type"), "cancelled");
  EXPECT_LT(Clock::now() - cancelledAt, kPrompt);

  // The client may hear "cancelled" before the service gets this request, so the test waits for it
  // and doesn't just look at the record.
  auto cancel = WaitForRequestTo("POST", "/v1/predictions/slow/cancel", before + 1);
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->Header("Authorization"), StrCat("Token ", kKey));
  EXPECT_TRUE(fake->ScriptsUsedUp());  // one poll only
}

TEST_F(ReplicateE2eTest, CancelWhileCreatingSendsNoCancelRequest) {
  // The held reply keeps the create open, so the cancel meets a job that has no prediction id yet.
  fake->Route("POST", "/v1/models/e2e/held/predictions", [](const FakeRequest&) {
    FakeResponse r;
    r.hold = true;
    return r;
  });
  const std::size_t before = fake->RequestCount();
  client.Send(Generate("h1", OfficialParams("held")));
  // Without this wait the cancel could overtake the create, and the test would no longer cover a
  // create in flight.
  ASSERT_TRUE(WaitForRequestTo("POST", "/v1/models/e2e/held/predictions", before + 1));

  const auto cancelledAt = Clock::now();
  client.Send(R"({"type":"cancel","id":"h1"})");
  auto done = client.ReceiveClosing("h1");
  ASSERT_TRUE(done);
  EXPECT_EQ(str(*done, "type"), "cancelled");
  EXPECT_LT(Clock::now() - cancelledAt, kPrompt);
  // No prediction id is known, so nothing follows the create.
  EXPECT_FALSE(fake->WaitForRequest(before + 2, 500ms));
}

TEST_F(ReplicateE2eTest, FailuresReachTheClient) {
  // The folder "nowhere" is never made, so opening the file must fail. The expected message holds
  // the full path, which is known only at run time.
  const std::string missingFile = (cache->path() / "nowhere" / "gone.jpg").string();
  const std::string missingURL = fake->URL("/out/missing.png");
  // The name serves as job id, model name and prediction id at once, so it must be unique and fit
  // into a URL path. An empty wantCode or wantDetail also accepts a reply without that field.
  struct Case {
    std::string name;
    std::optional<json::object> params;  // default: the official model e2e/<name> with an empty input
    std::optional<FakeResponse> create;  // default: 201 with the id <name>
    std::optional<std::string> poll;     // default: not polled
    std::string wantType;
    std::string wantCode;
    std::string wantMessage;
    bool prefix = false;
    std::string wantDetail = "";
  };
  // HTTP 401 and 403 map to "auth", 402 to "quota", 422 to "invalid_request" and 503 to "service".
  // A failed prediction reports its error text or, lacking one, the last log line with content:
  // "loading\nValueError: bad input\n" gives "ValueError: bad input". An error naming NSFW becomes
  // "content_blocked" with that word as the detail.
  const std::vector<Case> cases = {
      {"no-model",
       json::object{{"input", json::object{}}},
       {},
       {},
       "error",
       "invalid_request",
       "bad params: params.modelId is required"},
      {"input-text",
       json::object{{"modelId", "e2e/x"}, {"input", "a"}},
       {},
       {},
       "error",
       "invalid_request",
       "bad params: params.input must be an object"},
      {"no-image",
       OfficialParams("no-image", StrCat(R"({"image":")", kSentinel, R"("})")),
       {},
       {},
       "error",
       "invalid_request",
       "missing primary image data"},
      {"unreadable-image",
       json::object{{"modelId", "e2e/x"}, {"imagePath", missingFile}, {"input", json::object{{"i", kSentinel}}}},
       {},
       {},
       "error",
       "invalid_request",
       StrCat("read input image \"gone.jpg\": open ", missingFile, ": no such file or directory")},
      {"http-401",
       {},
       FakeResponse::Json(401, R"({"detail":"Unauthenticated"})"),
       {},
       "error",
       "auth",
       "invalid Replicate API key (HTTP 401)"},
      {"http-402",
       {},
       FakeResponse::Json(402, "{}"),
       {},
       "error",
       "quota",
       "Replicate account has insufficient credits (HTTP 402)"},
      {"http-503",
       {},
       FakeResponse{503, "overloaded"},
       {},
       "error",
       "service",
       "Replicate API error HTTP 503: overloaded"},
      {"no-id",
       {},
       FakeResponse::Json(201, R"({"status":"starting"})"),
       {},
       "error",
       "service",
       R"(no prediction ID in response: {"status":"starting"})"},
      {"not-json", {}, FakeResponse{201, "<html>"}, {}, "error", "service", "parse response: ", true},
      {"failed-error",
       {},
       {},
       R"({"status":"failed","error":"CUDA out of memory"})",
       "error",
       "service",
       "replicate: CUDA out of memory"},
      {"failed-logs",
       {},
       {},
       R"({"status":"failed","logs":"loading\nValueError: bad input\n"})",
       "error",
       "service",
       "replicate: ValueError: bad input"},
      {"failed-bare",
       {},
       {},
       R"({"status":"failed"})",
       "error",
       "service",
       "replicate: generation failed (no error detail)"},
      {"canceled", {}, {}, R"({"status":"canceled"})", "cancelled", "", ""},
      {"output-null",
       {},
       {},
       R"({"status":"succeeded","output":null})",
       "error",
       "service",
       "extract output: output is null — model succeeded but returned no URLs"},
      {"output-empty",
       {},
       {},
       R"({"status":"succeeded","output":[]})",
       "error",
       "service",
       "extract output: output array is empty"},
      {"output-mixed",
       {},
       {},
       R"({"status":"succeeded","output":["https://x/a.png","caption"]})",
       "error",
       "service",
       "extract output: output array contains text, not URLs"},
      {"output-object",
       {},
       {},
       R"({"status":"succeeded","output":{"n":1}})",
       "error",
       "service",
       R"(extract output: unrecognised output format: {"n":1})"},
      {"failed-nsfw",
       {},
       {},
       R"({"status":"failed","error":"NSFW content detected. Try running it again."})",
       "error",
       "content_blocked",
       "replicate: NSFW content detected. Try running it again.",
       false,
       "NSFW"},
      {"http-403",
       {},
       FakeResponse::Json(403, R"({"detail":"forbidden"})"),
       {},
       "error",
       "auth",
       R"(Replicate API error HTTP 403: {"detail":"forbidden"})"},
      {"http-422",
       {},
       FakeResponse::Json(422, R"({"detail":"bad input"})"),
       {},
       "error",
       "invalid_request",
       R"(Replicate API error HTTP 422: {"detail":"bad input"})"},
      {"download-404",
       {},
       {},
       StrCat(R"({"status":"succeeded","output":[")", missingURL, R"("]})"),
       "error",
       "service",
       StrCat("download: download [0]: download failed: HTTP 404 for ", missingURL)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases with their own params fail before anything is sent to the service. A reply scripted
    // for them would stay unused and fail the final check.
    if (!c.params) ScriptPrediction(c.name, c.create, c.poll);
    client.Send(Generate(c.name, c.params ? *c.params : OfficialParams(c.name)));
    auto done = client.ReceiveClosing(c.name);
    ASSERT_TRUE(done);
    EXPECT_EQ(str(*done, "type"), c.wantType) << json::serialize(*done);
    EXPECT_EQ(str(*done, "code"), c.wantCode) << json::serialize(*done);
    EXPECT_EQ(str(*done, "detail"), c.wantDetail) << json::serialize(*done);
    if (c.prefix) {
      // Only the start is fixed, because the rest of the message is the JSON parser's own wording.
      EXPECT_THAT(str(*done, "message"), StartsWith(c.wantMessage));
    } else {
      EXPECT_EQ(str(*done, "message"), c.wantMessage);
    }
  }
  // Shows that each failing job got as far as its case intends, for instance that the prediction
  // was polled and didn't fail earlier with a similar error.
  EXPECT_TRUE(fake->ScriptsUsedUp());
}

// Needs its own process, since the suite's shared one is started with a key in its preferences.
TEST(ReplicateE2eNoKeyTest, JobWithoutKeyIsRefused) {
  FakeHttpServer fake;
  SidecarProcess proc({.prefsJson = "{}", .env = {{"ORVANE_REPLICATE_BASE_URL", fake.URL("/v1")}}});
  ASSERT_TRUE(proc.Start());
  WsTestClient c;
  ASSERT_TRUE(c.Connect(proc.Port()));
  // The params are complete, so the missing key is the only reason to refuse the job.
  c.Send(R"({"type":"generate","id":"k","provider":"replicate","params":{"modelId":"o/m","input":{}}})");
  auto done = c.ReceiveClosing("k");
  ASSERT_TRUE(done);
  EXPECT_EQ(str(*done, "type"), "error");
  EXPECT_EQ(str(*done, "message"), "Replicate API key not configured");
  // The refusal must come before any traffic: not even a create without a key may go out.
  EXPECT_EQ(fake.RequestCount(), 0u);
  proc.Signal(SIGTERM);
  EXPECT_EQ(proc.Wait(), 0);
}

}  // namespace
}  // namespace sidecar::testing
