// Freepik jobs through the built binary, against a fake Freepik service: an upscale and a generation
// from "generate" to "result", and a cancel while the task is being polled.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>

#include "fakes/fake_http_server.hpp"
#include "fakes/sidecar_process.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/ws_test_client.hpp"
#include "sidecar/base/text.hpp"

namespace sidecar::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

// The suite puts this value in the preferences and later compares it with the x-freepik-api-key
// header the fake received, so a match shows that the key travelled from the preferences file to
// the request.
constexpr std::string_view kKey = "fpk-e2e-key";
// A cancelled job ends at once; this only catches one that sits out a poll pause (5 s) or a reply.
constexpr auto kPrompt = 2s;

// A value of another type reads as an empty string, so a mistyped field fails the comparison at
// the caller instead of throwing. A missing member still throws, because callers fetch it with
// at().
std::string str(const json::value& v) { return v.is_string() ? std::string(v.get_string()) : std::string(); }

class FreepikE2eTest : public ::testing::Test {
 protected:
  // The fake service and the cache folder come first because the process needs both at launch: the
  // folder's path goes into its preferences and the fake's URL into its environment.
  static void SetUpTestSuite() {
    fake = new FakeHttpServer();
    cache = new TempDir();
    json::object prefs{{"freepikApiKey", kKey}, {"customTempFolder", cache->str()}};
    proc = new SidecarProcess(
        {.prefsJson = json::serialize(prefs), .env = {{"ORVANE_FREEPIK_BASE_URL", fake->URL("/v1/ai")}}});
    ASSERT_TRUE(proc->Start());
  }
  static void TearDownTestSuite() {
    // Exit code 0 after SIGTERM is itself a check, that the process shuts down in an orderly way.
    // Waiting comes before the deletes because the process may still be calling the fake or
    // writing to the cache folder until it has ended.
    proc->Signal(SIGTERM);
    EXPECT_EQ(proc->Wait(), 0);
    delete proc;
    delete cache;
    delete fake;
  }

  // A task created as `taskID` that completes at its first poll, so the job never pauses.
  static void ScriptCompletingTask(const std::string& createPath, const std::string& taskID,
                                   const std::string& resultPath) {
    // The create reply names the task, and the poll path is the create path plus that name: "up1"
    // under "/v1/ai/image-upscaler-precision-v2" is polled at
    // "/v1/ai/image-upscaler-precision-v2/up1". A test that scripts one without the other would
    // break the chain.
    fake->Script("POST", createPath, {FakeResponse::Json(200, StrCat(R"({"data":{"task_id":")", taskID, R"("}})"))});
    // The result URL points back at the fake, so the download stays local. The caller must serve a
    // file at resultPath before it sends the job.
    fake->Script("GET", StrCat(createPath, "/", taskID),
                 {FakeResponse::Json(200, StrCat(R"({"data":{"status":"COMPLETED","generated":[")",
                                                 fake->URL(resultPath), R"("]}})"))});
  }

  // Method and path must match exactly, so a create and the polls of its task, whose path is
  // longer, are counted apart.
  std::vector<FakeRequest> RequestsTo(std::string_view method, std::string_view path) const {
    std::vector<FakeRequest> out;
    for (FakeRequest& r : fake->Requests()) {
      if (r.method == method && r.path == path) out.push_back(std::move(r));
    }
    return out;
  }

  // Keeps arrival order, so callers can check the sequence as well as the set. Each progress
  // message must carry a "status", since at() throws without it.
  static std::vector<std::string> Statuses(const std::vector<json::object>& seen) {
    std::vector<std::string> out;
    for (const json::object& m : seen) {
      if (str(m.at("type")) == "progress") out.push_back(str(m.at("status")));
    }
    return out;
  }

  // Static because the suite set-up is static and GoogleTest builds a new fixture object for each
  // test; one process thus serves the whole suite.
  static FakeHttpServer* fake;
  static TempDir* cache;
  static SidecarProcess* proc;
};
FakeHttpServer* FreepikE2eTest::fake = nullptr;
TempDir* FreepikE2eTest::cache = nullptr;
SidecarProcess* FreepikE2eTest::proc = nullptr;

TEST_F(FreepikE2eTest, UpscaleJobEndsWithTheSavedFile) {
  ScriptCompletingTask("/v1/ai/image-upscaler-precision-v2", "up1", "/up1.png");
  fake->ServeFile("/up1.png", "upscaled-bytes", "image/png");

  WsTestClient c;
  ASSERT_TRUE(c.Connect(proc->Port()));
  // The variant picks the precision-v2 endpoint scripted above, and the scale "4x" must reach the
  // service as the number 4.
  c.Send(R"({"type":"generate","id":"up","provider":"freepik",
             "params":{"imageData":"SU1H","variant":"precision_v2","scale":"4x"}})");
  std::vector<json::object> seen;
  auto done = c.ReceiveClosing("up", &seen);
  ASSERT_TRUE(done);
  ASSERT_EQ(str(done->at("type")), "result") << json::serialize(*done);
  // "processing" appears once because the task is complete at its first poll; a longer poll
  // sequence could add entries and break this exact match.
  EXPECT_THAT(Statuses(seen), ElementsAre("starting", "processing", "downloading"));

  const auto& paths = done->at("paths").as_array();
  ASSERT_EQ(paths.size(), 1u);
  const std::filesystem::path saved(str(paths[0]));
  EXPECT_EQ(saved.parent_path(), cache->path());
  EXPECT_EQ(saved.extension(), ".png");
  EXPECT_EQ(ReadFile(saved), "upscaled-bytes");
  // "upscaled-bytes" is 14 bytes long: 8 for the word, 1 for the hyphen and 5 for "bytes".
  EXPECT_EQ(done->at("fileSizes").as_array().at(0), json::value(14));

  const auto creates = RequestsTo("POST", "/v1/ai/image-upscaler-precision-v2");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].Header("x-freepik-api-key"), kKey);
  // Comparing parsed JSON ignores key order and spacing but still fails on an extra or missing
  // field. The request gave no sharpen, smart_grain, ultra_detail or flavor, so these are values
  // the sidecar fills in.
  EXPECT_EQ(json::parse(creates[0].body),
            json::parse(R"({"image":"SU1H","sharpen":7,"smart_grain":7,"ultra_detail":30,"flavor":"sublime",
                            "scale_factor":4})"));
  EXPECT_EQ(RequestsTo("GET", "/v1/ai/image-upscaler-precision-v2/up1").size(), 1u);
}

TEST_F(FreepikE2eTest, GenerationJobEndsWithTheSavedFile) {
  ScriptCompletingTask("/v1/ai/mystic", "gen1", "/gen1.jpg");
  fake->ServeFile("/gen1.jpg", "generated-bytes", "image/jpeg");

  WsTestClient c;
  ASSERT_TRUE(c.Connect(proc->Port()));
  // The model name selects the mystic endpoint and becomes "realism" in the payload, while "16:9"
  // becomes "widescreen_16_9". Resolution, engine and creative_detailing are absent here and must
  // be supplied by the sidecar.
  c.Send(R"({"type":"generate","id":"gen","provider":"freepik",
             "params":{"model":"Mystic 2.5","prompt":"a lighthouse","aspectRatio":"16:9"}})");
  std::vector<json::object> seen;
  auto done = c.ReceiveClosing("gen", &seen);
  ASSERT_TRUE(done);
  ASSERT_EQ(str(done->at("type")), "result") << json::serialize(*done);
  EXPECT_THAT(Statuses(seen), ElementsAre("starting", "processing", "downloading"));
  ASSERT_EQ(done->at("paths").as_array().size(), 1u);
  EXPECT_EQ(ReadFile(str(done->at("paths").as_array()[0])), "generated-bytes");

  const auto creates = RequestsTo("POST", "/v1/ai/mystic");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(json::parse(creates[0].body),
            json::parse(R"({"prompt":"a lighthouse","resolution":"2k","aspect_ratio":"widescreen_16_9",
                            "model":"realism","engine":"automatic","creative_detailing":33})"));
}

TEST_F(FreepikE2eTest, CancelDuringPollingEndsPromptlyAndCancelsTheTask) {
  fake->Route("POST", "/v1/ai/mystic",
              [](const FakeRequest&) { return FakeResponse::Json(200, R"({"data":{"task_id":"slow1"}})"); });
  // Each poll gets the same unfinished answer, so the task cannot complete and the cancel is what
  // ends the job.
  fake->Route("GET", "/v1/ai/mystic/slow1", [](const FakeRequest&) {
    return FakeResponse::Json(200, R"({"data":{"status":"IN_PROGRESS","progress":20}})");
  });
  fake->Route("DELETE", "/v1/ai/mystic/slow1", [](const FakeRequest&) { return FakeResponse{204}; });

  WsTestClient c;
  ASSERT_TRUE(c.Connect(proc->Port()));
  c.Send(R"({"type":"generate","id":"slow","provider":"freepik","params":{"mode":"mystic","prompt":"p"}})");
  // The first poll's progress message: the job now pauses before its next poll.
  for (;;) {
    auto m = c.ReceiveJson();
    ASSERT_TRUE(m);
    ASSERT_EQ(str(m->at("type")), "progress") << json::serialize(*m);
    // Earlier progress messages may have no "percent", and at() would throw on them, hence the
    // contains() test first. The 20 is the progress value in the fake's poll reply.
    if (m->contains("percent") && m->at("percent") == json::value(20)) break;
  }

  // Taken before the cancel is sent, so the measured time covers the whole round trip to the
  // closing message.
  const auto cancelledAt = std::chrono::steady_clock::now();
  c.Send(R"({"type":"cancel","id":"slow"})");
  auto done = c.ReceiveClosing("slow");
  ASSERT_TRUE(done);
  EXPECT_EQ(str(done->at("type")), "cancelled") << json::serialize(*done);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, kPrompt);

  // The remote cancel runs on its own; wait for it to reach the service. (Earlier tests' finished
  // jobs may send DELETEs too: a disconnect right after a result still cancels the job's task.)
  std::optional<FakeRequest> deleted;
  // Walks the fake's requests from the first one on, skipping those that are not this task's
  // DELETE. The 5 s limit applies to each wait, not to the loop as a whole.
  for (std::size_t n = 1; !deleted; ++n) {
    auto r = fake->WaitForRequest(n, 5s);
    ASSERT_TRUE(r) << "no DELETE of the task reached the service";
    if (r->method == "DELETE" && r->path == "/v1/ai/mystic/slow1") deleted = r;
  }
  EXPECT_EQ(deleted->Header("x-freepik-api-key"), kKey);
  // One poll in total: the cancel arrived in the pause after it, and the job must not poll again.
  // The check follows the wait for the DELETE, which gives a stray poll time to show up.
  EXPECT_EQ(RequestsTo("GET", "/v1/ai/mystic/slow1").size(), 1u);
}

TEST_F(FreepikE2eTest, FailedTaskIsReportedAsAnError) {
  // Here "task_id" stands at the top level instead of under "data", so this test also covers the
  // other reply shape. The job names no variant, which leads to the plain upscaler endpoint.
  fake->Script("POST", "/v1/ai/image-upscaler", {FakeResponse::Json(200, R"({"task_id":"bad1"})")});
  fake->Script("GET", "/v1/ai/image-upscaler/bad1",
               {FakeResponse::Json(200, R"({"data":{"status":"FAILED","error":"image too large"}})")});

  WsTestClient c;
  ASSERT_TRUE(c.Connect(proc->Port()));
  c.Send(R"({"type":"generate","id":"bad","provider":"freepik","params":{"imageBase64":"SU1H"}})");
  auto done = c.ReceiveClosing("bad");
  ASSERT_TRUE(done);
  EXPECT_EQ(str(done->at("type")), "error");
  // The service's own error text must survive, behind the sidecar's prefix.
  EXPECT_EQ(str(done->at("message")), "Freepik processing failed: image too large");
}

}  // namespace
}  // namespace sidecar::testing
