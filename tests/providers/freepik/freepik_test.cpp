/*
 * Tests the Freepik provider, from building requests to saving the result, against local fake HTTP
 * servers. Choices and conversions that need no network are checked with tables of cases.
 * Creating, polling and cancelling a task are then driven one by one with scripted replies, and
 * whole jobs run through RunFreepikGeneration. The main fixture points both engines at one server,
 * shortens the pauses and collects progress messages, and the polling fixture builds on it.
 * Scripted replies are used up in order, so checking for leftovers also checks how many requests
 * were made.
 */
#include "sidecar/providers/freepik/freepik.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdlib>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "fakes/fake_http_server.hpp"
#include "fakes/instant_waits.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/provider_run.hpp"
#include "fakes/raw_http.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/wait.hpp"
#include "sidecar/base/preferences.hpp"
#include "sidecar/base/text.hpp"
#include "sidecar/http/http_client.hpp"
#include "sidecar/providers/images.hpp"

namespace sidecar {
namespace {

namespace json = boost::json;
using testing::InstantWaits;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;
using ::testing::HasSubstr;
using testing::kMaxTestWait;
using testing::LogCapture;
using testing::ProgressLog;
using testing::ScopedNoRateWaits;
using ::testing::StartsWith;
using testing::TempDir;

// Distinctive on purpose: tests search errors, logs and progress lines for it, or for its middle
// part, to show that the key does not leak.
constexpr std::string_view kKey = "fpk-SECRET-7f3a";
// A cancelled job ends within milliseconds; this only catches one that waits out a pause or a reply.
constexpr std::chrono::milliseconds kPrompt{1500};

// Uses the throwing parse, so a mistake in a test's own JSON ends that test with an exception
// instead of passing as an empty object.
json::object obj(std::string_view text) { return json::parse(text).as_object(); }

// Takes the members without their braces, as in "status":"CREATED", and wraps them in the data
// object that poll replies carry.
std::string statusReply(std::string_view dataMembers) { return StrCat(R"({"data":{)", dataMembers, "}}"); }

class FreepikTest : public ::testing::Test {
 protected:
  // Both engines get the same base URL, so the path after it tells which one was called. The short
  // pauses matter because some tests run through as many as 180 polls.
  FreepikTest() {
    opts.magnificBaseURL = server.URL("/v1/ai");
    opts.mysticBaseURL = server.URL("/v1/ai");
    opts.pollInterval = 1ms;
    opts.emptyResultPause = 1ms;
    server.ServeFile("/out.png", "png-bytes");
  }

  // A store whose preferences name `key` and a cache folder inside the test's folder.
  std::unique_ptr<PrefsStore> Prefs(std::string_view key = kKey) {
    json::object p;
    p["freepikApiKey"] = key;
    p["customTempFolder"] = CacheDir();
    // Going through the serializer escapes the key, so one containing a line break still gives a
    // valid preferences file.
    dir.Write("preferences.json", json::serialize(p));
    return std::make_unique<PrefsStore>((dir / "preferences.json").string());
  }
  std::string CacheDir() const { return (dir / "cache").string(); }

  // A task that is created as `taskID` and completes at its first poll with /out.png.
  void ScriptTask(std::string_view createPath, std::string_view taskID) {
    // Each reply is scripted once, so a test that finds the scripts used up knows the job created
    // one task and polled it.
    server.Script("POST", std::string(createPath),
                  {FakeResponse::Json(200, StrCat(R"({"data":{"task_id":")", taskID, R"("}})"))});
    // The poll address is the create address, a slash and the task ID, which holds for both
    // engines.
    server.Script("GET", StrCat(createPath, "/", taskID),
                  {FakeResponse::Json(200, statusReply(StrCat(R"("status":"COMPLETED","generated":[")",
                                                              server.URL("/out.png"), R"("])")))});
  }

  // Runs a whole job on the calling thread under the ID job-1, with preferences written afresh for
  // the given key. Without `reg` the job has nowhere to register a remote cancel and must still
  // work. Messages add up in `progress`, so a test that runs several cases clears it between them.
  Result<ProviderResult> Run(const json::object& params, RegisterServerCancelFn reg = nullptr,
                             std::string_view key = kKey) {
    auto prefs = Prefs(key);
    return RunFreepikGeneration(Job{Context(), "job-1", params, *prefs, progress.Fn(), reg}, opts);
  }

  // The path has to match in full, so a task's polls are not counted among the requests to its
  // create address.
  std::vector<FakeRequest> RequestsTo(std::string_view method, std::string_view path) const {
    std::vector<FakeRequest> out;
    for (FakeRequest& r : server.Requests()) {
      if (r.method == method && r.path == path) out.push_back(std::move(r));
    }
    return out;
  }

  FakeHttpServer server;
  // Holds the preferences file and the cache folder, so results saved by one test are not seen by
  // another.
  TempDir dir;
  // Handed to the provider on each call, so a test can change it first, to use another server or
  // to make the pauses long.
  FreepikOptions opts;
  ProgressLog progress;
};

// ---- Choosing the engine ----

TEST(FreepikModeTest, MysticOnlyWhenModeOrModelSaysSo) {
  struct Case {
    std::string_view params;
    std::string_view want;
  };
  // The mode has to equal "mystic" apart from case, while the model only has to contain it. Either
  // is enough: the fourth case says magnific as its mode and still gets mystic from its model.
  const Case cases[] = {
      {R"({"mode":"mystic"})", "mystic"},
      {R"({"mode":"MyStIc"})", "mystic"},
      {R"({"mode":" mystic"})", "magnific"},  // compared untrimmed
      {R"({"mode":"magnific","model":"Freepik Mystic 2.5"})", "mystic"},
      {R"({"model":"MYSTIC"})", "mystic"},
      {R"({"mode":1,"model":["mystic"]})", "magnific"},  // other kinds count as empty
      {R"({"model":"Magnific Precision V2"})", "magnific"},
      {R"({})", "magnific"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    EXPECT_EQ(InferFreepikMode(obj(c.params)), c.want);
  }
}

// ---- Magnific requests ----

TEST_F(FreepikTest, EachMagnificVariantSendsItsPayloadToItsEndpoint) {
  struct Case {
    std::string_view name;
    std::string_view params;  // the image is added as imageData "SU1H"
    std::string_view path;
    std::string_view payload;
  };
  // The precision variants take neither the prompt nor, for v1, a scale, so those members vanish
  // from the payload. Version 1 is looked for before version 2. The default of sharpen differs, 50
  // for v1 and 7 for v2. A variant is written with an underscore and a model with spaces, so a
  // model with an underscore falls back to the classic upscaler.
  const Case cases[] = {
      {"classic defaults", R"({})", "/v1/ai/image-upscaler",
       R"({"image":"SU1H","scale_factor":"2x","engine":"magnific_sparkle","optimized_for":"standard",
           "creativity":0,"hdr":0,"resemblance":0,"fractality":0})"},
      {"classic with every member", R"({"scale":" 4x ","engine":"magnific_illusio","optimizedFor":"portraits_hard",
           "creativity":"3","hdr":2.7,"resemblance":-4,"fractality":"high","prompt":"  sharp eyes "})",
       "/v1/ai/image-upscaler",
       R"({"image":"SU1H","scale_factor":"4x","engine":"magnific_illusio","optimized_for":"portraits_hard",
           "creativity":3,"hdr":2,"resemblance":-4,"fractality":0,"prompt":"sharp eyes"})"},
      {"classic with a blank prompt", R"({"prompt":"   "})", "/v1/ai/image-upscaler",
       R"({"image":"SU1H","scale_factor":"2x","engine":"magnific_sparkle","optimized_for":"standard",
           "creativity":0,"hdr":0,"resemblance":0,"fractality":0})"},
      {"precision v1 by model", R"({"model":"Magnific Precision V1","scale":"4x","prompt":"p"})",
       "/v1/ai/image-upscaler-precision", R"({"image":"SU1H","sharpen":50,"smart_grain":7,"ultra_detail":30})"},
      {"precision v1 wins over v2", R"({"variant":"precision_v2","model":"magnific precision v1","sharpen":9})",
       "/v1/ai/image-upscaler-precision", R"({"image":"SU1H","sharpen":9,"smart_grain":7,"ultra_detail":30})"},
      {"precision v2 by variant", R"({"variant":"  Precision_V2 ","smartGrain":3,"precisionFlavor":"photo"})",
       "/v1/ai/image-upscaler-precision-v2",
       R"({"image":"SU1H","sharpen":7,"smart_grain":3,"ultra_detail":30,"flavor":"photo","scale_factor":2})"},
      {"underscore in the model is not a variant", R"({"model":"Magnific precision_v1"})", "/v1/ai/image-upscaler",
       R"({"image":"SU1H","scale_factor":"2x","engine":"magnific_sparkle","optimized_for":"standard",
           "creativity":0,"hdr":0,"resemblance":0,"fractality":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case starts the request count again, so request 1 is this case's
    // create and request 2 its poll. The image itself still comes from the fixture's server.
    FakeHttpServer fake;
    opts.magnificBaseURL = fake.URL("/v1/ai");
    const std::string taskURL = StrCat(c.path, "/t1");
    // Here the ID is at the top level of the reply, while ScriptTask puts it inside data, so
    // between them the tests run jobs with both shapes.
    fake.Script("POST", std::string(c.path), {FakeResponse::Json(200, R"({"task_id":"t1"})")});
    fake.Script("GET", taskURL,
                {FakeResponse::Json(200, statusReply(StrCat(R"("status":"COMPLETED","generated":[")",
                                                            server.URL("/out.png"), R"("])")))});
    json::object params = obj(c.params);
    params["imageData"] = "SU1H";

    auto result = Run(params);
    ASSERT_TRUE(result) << result.error().message;
    auto create = fake.WaitForRequest(1);
    ASSERT_TRUE(create);
    EXPECT_EQ(create->method, "POST");
    EXPECT_EQ(create->path, c.path);
    EXPECT_EQ(create->Header("x-freepik-api-key"), kKey);
    EXPECT_EQ(create->Header("Content-Type"), "application/json");
    // Compared as parsed values, so neither the order of members nor the line breaks in the table
    // matter.
    EXPECT_EQ(json::parse(create->body), json::parse(c.payload)) << create->body;
    // The poll goes to the endpoint of the same variant, with the task ID appended, and carries
    // the key again.
    auto poll = fake.WaitForRequest(2);
    ASSERT_TRUE(poll);
    EXPECT_EQ(poll->path, taskURL);
    EXPECT_EQ(poll->Header("x-freepik-api-key"), kKey);
    EXPECT_TRUE(fake.ScriptsUsedUp());
  }
}

// The text is trimmed, loses one lower-case x at its end and must then be a whole number. "  16x "
// gives 16, whereas "2xx" leaves "2x" and "4X" keeps its X, so both fall back to 2. A minus sign
// is accepted, so "-3x" gives -3.
TEST(MagnificRequestTest, PrecisionV2ScaleIsAWholeNumberFromTheScaleText) {
  struct Case {
    std::string_view scale;  // JSON value of "scale"; empty: absent
    std::int64_t want;
  };
  const Case cases[] = {{R"("4x")", 4},      {R"("8")", 8},  {"8", 2} /* not a text */,
                        {R"("  16x ")", 16}, {R"("4X")", 2}, {R"("2xx")", 2},
                        {R"("x")", 2},       {R"("")", 2},   {"", 2},
                        {R"("-3x")", -3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scale);
    json::object params = obj(R"({"variant":"precision_v2"})");
    // An empty table entry leaves the member out altogether, which differs from the case whose
    // JSON value is an empty text.
    if (!c.scale.empty()) params["scale"] = json::parse(c.scale);
    MagnificRequest req = BuildMagnificRequest(params, "IMG", "https://x/v1/ai");
    EXPECT_EQ(req.endpoint, "https://x/v1/ai/image-upscaler-precision-v2");
    EXPECT_EQ(json::parse(EncodeFreepikPayload(req.payload)).at("scale_factor"), json::value(c.want));
  }
}

TEST(MagnificRequestTest, ClassicScaleIsSentAsWrittenAndIntegersFollowTheirReadingRule) {
  struct Case {
    std::string_view params;
    std::string_view member;
    std::string_view want;  // JSON
  };
  const Case cases[] = {
      {R"({"scale":"4x"})", "scale_factor", R"("4x")"}, {R"({})", "scale_factor", R"("2x")"},
      {R"({"scale":8})", "scale_factor", R"("2x")"},  // not a text
      {R"({"creativity":"3"})", "creativity", "3"},     {R"({"creativity":2.7})", "creativity", "2"},
      {R"({"creativity":"high"})", "creativity", "0"},  {R"({"creativity":-2.9})", "creativity", "-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    MagnificRequest req = BuildMagnificRequest(obj(c.params), "IMG", "https://x/v1/ai");
    EXPECT_EQ(req.endpoint, "https://x/v1/ai/image-upscaler");
    // The poll base ends with a slash, so the task ID can be appended as it is.
    EXPECT_EQ(req.pollBase, "https://x/v1/ai/image-upscaler/");
    EXPECT_EQ(json::parse(EncodeFreepikPayload(req.payload)).at(c.member), json::parse(c.want));
  }
}

TEST(FreepikPayloadTest, EncodesTextsIntegersAndBooleansAsOneObject) {
  FreepikPayload p;
  p["prompt"] = std::string("a \"quoted\" <b>\n\xe2\x82\xac");
  // Beyond 2^53 in size, so it would lose its last digit if it passed through a double on the way.
  p["n"] = std::int64_t{-9007199254740993};
  p["fixed_generation"] = true;
  p["off"] = false;
  const std::string body = EncodeFreepikPayload(p);
  EXPECT_EQ(json::parse(body), json::parse(R"({"prompt":"a \"quoted\" <b>\n€","n":-9007199254740993,
                                                "fixed_generation":true,"off":false})"));
  EXPECT_EQ(EncodeFreepikPayload({}), "{}");
}

// ---- Mystic requests ----

TEST(MysticRequestTest, AspectRatioFromRatioTextDetectedRatioOrNearestOption) {
  // Sources are tried in turn: the chosen ratio text, trimmed; the detected ratio text, untrimmed;
  // the option nearest to width divided by height; and at last the square. That is why " 9:16"
  // with a size of 16 by 9 ends up as widescreen.
  struct Case {
    std::string_view params;
    std::string_view want;
  };
  // 160 by 100 is 1.6, which is 0.1 from 3:2 and about 0.18 from 16:9, so 3:2 wins. A ratio beyond
  // the options takes the outermost one: 3 becomes 20:9 and one third becomes 9:20. 9 by 8 is
  // 1.125, as far from 1 as from 1.25. Sizes that are zero, negative or given as text are not
  // used.
  const Case cases[] = {
      {R"({"aspectRatio":"16:9"})", "widescreen_16_9"},
      {R"({"aspectRatio":"  16:9 "})", "widescreen_16_9"},
      {R"({"aspectRatio":"4:5"})", "social_post_4_5"},
      {R"({"aspectRatio":"16 : 9"})", "square_1_1"},
      {R"({"aspectRatio":"widescreen_16_9"})", "square_1_1"},
      {R"({"aspectRatio":"widescreen_16_9","detectedAspectRatio":{"ratioString":"2:3"}})", "portrait_2_3"},
      {R"({"aspectRatio":"7:3","detectedAspectRatio":{"ratioString":"9:16"}})", "social_story_9_16"},
      {R"({"detectedAspectRatio":{"ratioString":" 9:16","width":16,"height":9}})", "widescreen_16_9"},
      {R"({"detectedAspectRatio":{"ratioString":"16:10","width":160,"height":100}})", "standard_3_2"},
      {R"({"detectedAspectRatio":{"width":192,"height":108}})", "widescreen_16_9"},
      {R"({"detectedAspectRatio":{"width":108,"height":192}})", "social_story_9_16"},
      {R"({"detectedAspectRatio":{"width":3000,"height":1000}})", "smartphone_horizontal_20_9"},
      {R"({"detectedAspectRatio":{"width":1,"height":3}})", "smartphone_vertical_9_20"},
      {R"({"detectedAspectRatio":{"width":9,"height":8}})", "square_1_1"},  // tie: the earlier option
      {R"({"detectedAspectRatio":{"width":0,"height":100}})", "square_1_1"},
      {R"({"detectedAspectRatio":{"width":100,"height":-1}})", "square_1_1"},
      {R"({"detectedAspectRatio":{"width":"1920","height":"1080"}})", "square_1_1"},
      {R"({"detectedAspectRatio":"16:9"})", "square_1_1"},
      {R"({})", "square_1_1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    EXPECT_EQ(ChooseMysticAspectRatio(obj(c.params)), c.want);
  }
}

// The text member is tried first and the file path second. A reference is optional, so a missing
// file, a folder or a value of another kind gives no value instead of an error.
TEST(MysticRequestTest, ReferenceFromTextOrFile) {
  TempDir dir;
  // The first byte is not valid UTF-8 on its own, so the expected base64 matches only if the file
  // is read as raw bytes.
  const auto file = dir.Write("ref.png", "\x89PNG-bytes");
  const std::string fileB64 = Base64Encode("\x89PNG-bytes");
  struct Case {
    std::string name;
    json::object params;
    std::optional<std::string> want;
  };
  // The prefix of a data URL is cut off only when it has both a MIME type and a comma. Otherwise
  // the text is passed on whole, and plain base64 keeps even its spaces.
  const Case cases[] = {
      {"data URL with a MIME type", {{"b64", "data:image/png;base64,QUJD"}}, "QUJD"},
      {"data URL with an empty MIME type is kept whole", {{"b64", "data:;base64,QUJD"}}, "data:;base64,QUJD"},
      {"data URL without a comma is kept whole", {{"b64", "data:image/png;base64"}}, "data:image/png;base64"},
      {"plain base64 unchanged, untrimmed", {{"b64", " QUJD "}}, " QUJD "},
      {"text wins over the path", {{"b64", "QUJD"}, {"path", file.string()}}, "QUJD"},
      {"path read as base64", {{"path", file.string()}}, fileB64},
      {"path cleaned before reading", {{"path", (dir / "sub" / ".." / "ref.png").string()}}, fileB64},
      {"empty text falls through to the path", {{"b64", ""}, {"path", file.string()}}, fileB64},
      {"missing file: nothing", {{"path", (dir / "gone.png").string()}}, std::nullopt},
      {"folder: nothing", {{"path", dir.str()}}, std::nullopt},
      {"neither", {{"b64", 5}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetOptionalReferenceData(c.params, "b64", "path"), c.want);
  }
  EXPECT_TRUE(std::filesystem::exists(file)) << "a reference file is never removed";
}

TEST(MysticRequestTest, PayloadMembersDefaultsAndPresenceRules) {
  TempDir dir;
  const auto style = dir.Write("style.jpg", "style-bytes");
  struct Case {
    std::string name;
    std::string params;
    std::string payload;
  };
  // The payload's model comes from mysticModel; the member called model plays no part in it, as
  // the second case shows. Structure strength goes out only with a structure reference, and
  // adherence and hdr only with a style reference, each of the two being 50 unless given. A
  // reference file that cannot be found drops the reference and its settings without failing the
  // request. fixed_generation is sent only for a boolean true, not for false or the text "true".
  const Case cases[] = {
      {"defaults", R"({"prompt":" a red fox "})",
       R"({"prompt":"a red fox","resolution":"2k","aspect_ratio":"square_1_1","model":"realism",
           "engine":"automatic","creative_detailing":33})"},
      {"every member",
       StrCat(R"({"prompt":"p","resolution":"4K","aspectRatio":"3:2","mysticModel":"fluid",
           "model":"Freepik Mystic","engine":"magnific_sharpy","creativeDetailing":"80","fixedGeneration":true,
           "structureReferenceBase64":"data:image/png;base64,U1RS","structureStrength":70,
           "styleReference":")",
              style.string(), R"(","adherence":10,"hdr":"20"})"),
       StrCat(R"({"prompt":"p","resolution":"4k","aspect_ratio":"standard_3_2","model":"fluid",
           "engine":"magnific_sharpy","creative_detailing":80,"fixed_generation":true,
           "structure_reference":"U1RS","structure_strength":70,
           "style_reference":")",
              Base64Encode("style-bytes"), R"(","adherence":10,"hdr":20})")},
      {"style reference with defaults", R"({"prompt":"p","styleReferenceBase64":"U1RZ"})",
       R"({"prompt":"p","resolution":"2k","aspect_ratio":"square_1_1","model":"realism","engine":"automatic",
           "creative_detailing":33,"style_reference":"U1RZ","adherence":50,"hdr":50})"},
      {"no references: their settings are not sent, fixedGeneration as text ignored",
       StrCat(R"({"prompt":"p","structureStrength":9,"adherence":9,"hdr":9,"fixedGeneration":"true",
           "structureReference":")",
              (dir / "missing.png").string(), R"("})"),
       R"({"prompt":"p","resolution":"2k","aspect_ratio":"square_1_1","model":"realism","engine":"automatic",
           "creative_detailing":33})"},
      {"fixedGeneration false", R"({"prompt":"p","fixedGeneration":false})",
       R"({"prompt":"p","resolution":"2k","aspect_ratio":"square_1_1","model":"realism","engine":"automatic",
           "creative_detailing":33})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto payload = BuildMysticRequest(obj(c.params));
    ASSERT_TRUE(payload) << payload.error().message;
    // Comparing the complete object also catches a member that should have been left out.
    EXPECT_EQ(json::parse(EncodeFreepikPayload(*payload)), json::parse(c.payload));
  }
}

// A missing prompt, one of blanks and one that is a number are treated alike: the builder returns
// an error and no payload.
TEST(MysticRequestTest, BlankPromptFailsBeforeAnyReferenceIsRead) {
  for (std::string_view params : {R"({})", R"({"prompt":"   "})", R"({"prompt":7})"}) {
    SCOPED_TRACE(params);
    auto payload = BuildMysticRequest(obj(params));
    ASSERT_FALSE(payload);
    EXPECT_EQ(payload.error().message, "Mystic prompt is required");
  }
}

TEST_F(FreepikTest, MysticJobSendsItsPayloadAndPollsTheMysticTaskURL) {
  ScriptTask("/v1/ai/mystic", "m1");
  // The model alone selects the engine here, as there is no mode among the parameters.
  auto result = Run(obj(R"({"model":"mystic","prompt":"a fox","aspectRatio":"9:16","fixedGeneration":true})"));
  ASSERT_TRUE(result) << result.error().message;

  const auto creates = RequestsTo("POST", "/v1/ai/mystic");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].Header("x-freepik-api-key"), kKey);
  EXPECT_EQ(json::parse(creates[0].body),
            json::parse(R"({"prompt":"a fox","resolution":"2k","aspect_ratio":"social_story_9_16","model":"realism",
                            "engine":"automatic","creative_detailing":33,"fixed_generation":true})"));
  EXPECT_EQ(RequestsTo("GET", "/v1/ai/mystic/m1").size(), 1u);
  ASSERT_EQ(result->Files.size(), 1u);
  EXPECT_EQ(testing::ReadFile(result->Files[0].Path), "png-bytes");
  // The size is that of the downloaded bytes: "png-bytes" has 9 characters.
  EXPECT_EQ(result->Files[0].Size, 9);
  EXPECT_TRUE(server.ScriptsUsedUp());

  const auto msgs = progress.All();
  // Starting, submitting and downloading. The task is finished at its first poll, so no message
  // about a running task comes between them.
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[1].Status, "processing");
  EXPECT_EQ(msgs[1].Percent, 10);
  EXPECT_EQ(msgs[1].Logs, "Submitting Mystic generation...");
}

// ---- The provider run ----

TEST_F(FreepikTest, MagnificJobReportsProgressRegistersItsCancelAndSavesTheResult) {
  ScriptTask("/v1/ai/image-upscaler", "abc");
  // Keeps what the job hands over for cancelling, in order, so that the test can call it after the
  // job is over.
  std::vector<RemoteCancelFn> registered;
  auto result = Run(obj(R"({"imageData":"SU1H","mimeType":"image/png"})"),
                    [&](RemoteCancelFn fn) { registered.push_back(std::move(fn)); });
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(result->Files.size(), 1u);
  // Searching backwards from position 0 can match only at the beginning, so this checks that the
  // file lies in the cache folder named by the preferences.
  EXPECT_EQ(result->Files[0].Path.rfind(CacheDir(), 0), 0u) << result->Files[0].Path;
  EXPECT_EQ(testing::ReadFile(result->Files[0].Path), "png-bytes");
  // An upscaled image comes with neither text nor metrics, so both stay empty in the result.
  EXPECT_TRUE(result->Text.empty());
  EXPECT_TRUE(result->Metrics.empty());

  const auto msgs = progress.All();
  ASSERT_EQ(msgs.size(), 3u);
  for (const Msg& m : msgs) {
    EXPECT_EQ(m.Type, "progress");
    EXPECT_EQ(m.ID, "job-1");
  }
  EXPECT_EQ(msgs[0].Status, "starting");
  EXPECT_EQ(msgs[0].Percent, 0);
  EXPECT_EQ(msgs[0].Elapsed, "0s");
  EXPECT_EQ(msgs[0].Logs, "");
  EXPECT_EQ(msgs[1].Status, "processing");
  EXPECT_EQ(msgs[1].Percent, 10);
  EXPECT_EQ(msgs[1].Elapsed, "0s");
  EXPECT_EQ(msgs[1].Logs, "Submitting Freepik upscaler request...");
  EXPECT_EQ(msgs[2].Status, "downloading");
  EXPECT_EQ(msgs[2].Percent, 100);
  EXPECT_EQ(msgs[2].Elapsed, "0s");

  // The registered function cancels exactly this task; once the task had completed it was
  // withdrawn, since a cancel then would stop nothing.
  ASSERT_EQ(registered.size(), 2u);
  // An empty function as the second registration is how the job withdraws the first.
  EXPECT_FALSE(registered[1]);
  server.Route("DELETE", "/v1/ai/image-upscaler/abc", [](const FakeRequest&) { return FakeResponse{204}; });
  // Called after Run has returned and its preferences store is gone, so the function must carry
  // the task's address and the key by itself.
  registered[0]();
  const auto deletes = RequestsTo("DELETE", "/v1/ai/image-upscaler/abc");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].Header("x-freepik-api-key"), kKey);
}

TEST_F(FreepikTest, JobsThatCannotStartFailBeforeAnyRequest) {
  struct Case {
    std::string name;
    std::string params;
    std::string key;
    std::string wantErr;
    std::size_t wantMessages;  // only "starting" once the key was found
  };
  // The "starting" message goes out before the parameters are checked, so each of these jobs
  // reports one message and then its error.
  const Case cases[] = {
      {"no primary image", R"({"scale":"2x"})", std::string(kKey), "missing primary image data", 1},
      {"bad referenceFile", R"({"referenceFile":"data:image/png"})", std::string(kKey),
       "invalid referenceFile data URL", 1},
      {"blank prompt", R"({"mode":"mystic","prompt":"  "})", std::string(kKey), "Mystic prompt is required", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgressLog log;
    auto prefs = Prefs(c.key);
    auto result = RunFreepikGeneration(Job{Context(), "job-1", obj(c.params), *prefs, log.Fn(), nullptr}, opts);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.wantErr);
    const auto msgs = log.All();
    ASSERT_EQ(msgs.size(), c.wantMessages);
    if (!msgs.empty()) {
      EXPECT_EQ(msgs[0].Status, "starting");
    }
  }
  // Checked after the loop, so it covers all the cases together: bad parameters are found before
  // anything is sent.
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST_F(FreepikTest, FailedDownloadIsReportedWithItsContext) {
  server.Script("POST", "/v1/ai/image-upscaler", {FakeResponse::Json(200, R"({"task_id":"d1"})")});
  // The server has nothing at this path. The task therefore completes normally and the job fails
  // only when fetching its result.
  const std::string missing = server.URL("/missing.png");
  server.Script(
      "GET", "/v1/ai/image-upscaler/d1",
      {FakeResponse::Json(200, statusReply(StrCat(R"("status":"COMPLETED","generated":[")", missing, R"("])")))});
  auto result = Run(obj(R"({"imageBase64":"SU1H"})"));
  ASSERT_FALSE(result);
  // The [0] is the position of the failed address in the task's list of results.
  EXPECT_EQ(result.error().message, StrCat("download: download [0]: download failed: HTTP 404 for ", missing));
}

// ---- Creating tasks ----

TEST_F(FreepikTest, CreateReplyIsReadForTheTaskIDOrTheErrorText) {
  struct Case {
    std::string name;
    FakeResponse reply;
    std::string want;  // "id:<task id>" or the error text
  };
  // On a good status the ID is taken from the top level first and from data second, and it must be
  // a non-empty text. On an error status an ID is ignored, and the text comes from message, then
  // error, then the same two inside data. An ID goes into the poll address, so one with slashes or
  // a percent sign is refused.
  const Case cases[] = {
      {"top-level id", FakeResponse::Json(200, R"({"task_id":"t0","data":{"task_id":"t1"}})"), "id:t0"},
      {"id inside data", FakeResponse::Json(200, R"({"data":{"task_id":"t1"}})"), "id:t1"},
      {"empty top-level id falls back to data", FakeResponse::Json(200, R"({"task_id":"","data":{"task_id":"t2"}})"),
       "id:t2"},
      {"numeric id", FakeResponse::Json(200, R"({"task_id":42})"), "failed to get task ID from Freepik response"},
      {"no id", FakeResponse::Json(201, R"({"data":[]})"), "failed to get task ID from Freepik response"},
      {"null reply", FakeResponse::Json(200, "null"), "failed to get task ID from Freepik response"},
      {"message", FakeResponse::Json(400, R"({"message":"Invalid prompt","error":"e"})"),
       "Freepik API error: Invalid prompt"},
      {"empty message, then error", FakeResponse::Json(401, R"({"message":"","error":"bad key"})"),
       "Freepik API error: bad key"},
      {"text inside data", FakeResponse::Json(422, R"({"message":5,"data":{"message":"","error":"too big"}})"),
       "Freepik API error: too big"},
      {"no text", FakeResponse::Json(500, R"({"data":"x"})"), "Freepik API error: unknown Freepik error"},
      {"null error reply", FakeResponse::Json(500, "null"), "Freepik API error: unknown Freepik error"},
      {"id on an error status", FakeResponse::Json(400, R"({"task_id":"t9"})"),
       "Freepik API error: unknown Freepik error"},
      {"id that would steer the poll's URL", FakeResponse::Json(200, R"({"task_id":"../../../v2/account"})"),
       "the task ID in the Freepik response is not one a URL may hold"},
      {"id with an escape", FakeResponse::Json(200, R"({"task_id":"t%2F1"})"),
       "the task ID in the Freepik response is not one a URL may hold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.Script("POST", "/v1/ai/image-upscaler", {c.reply});
    auto id = PostFreepikTask(Context(), server.URL("/v1/ai/image-upscaler"), std::string(kKey), {{"image", "x"}});
    // Folds success and failure into one text, so that a single column of the table can state
    // either outcome.
    EXPECT_EQ(id ? "id:" + *id : id.error().message, c.want);
  }
}

// HTML, an array, cut-off JSON and an empty body all count as unreadable, even with status 502, so
// the error speaks of decoding and not of an API error. A bare null is different: the test above
// has it read as an empty reply.
TEST_F(FreepikTest, CreateReplyThatIsNotAJsonObjectFailsToDecodeWhateverTheStatus) {
  for (const FakeResponse& reply : {FakeResponse{502, "<html>Bad Gateway</html>"}, FakeResponse::Json(200, "[1,2]"),
                                    FakeResponse::Json(200, R"({"task_id":)"), FakeResponse{200, ""}}) {
    SCOPED_TRACE(reply.body);
    server.Script("POST", "/v1/ai/image-upscaler", {reply});
    auto id = PostFreepikTask(Context(), server.URL("/v1/ai/image-upscaler"), std::string(kKey), {{"image", "x"}});
    ASSERT_FALSE(id);
    EXPECT_THAT(id.error().message, StartsWith("decode Freepik response: "));
    EXPECT_THAT(id.error().message, ::testing::Not(HasSubstr("Freepik API error")));
  }
}

TEST_F(FreepikTest, MysticCreateIsSentAgainOnlyWhenTheServiceDidNotTakeIt) {
  struct Case {
    std::string name;
    std::vector<FakeResponse> replies;
    std::string want;            // "id:<task id>" or the beginning of the error text
    std::size_t mayHaveStarted;  // warnings that the service may have started the task
  };
  FakeResponse drop;
  // The server reads the request and closes the connection without a reply, so the client cannot
  // know whether a task was started.
  drop.drop = true;
  FakeResponse tooMany = FakeResponse::Json(429, R"({"message":"Rate limit exceeded"})");
  tooMany.headers = {{"Retry-After", "0"}};
  FakeResponse busy = FakeResponse::Json(503, R"({"message":"Service Unavailable"})");
  // The header makes the difference for a 503: with it the create is sent again, here after no
  // wait, and without it, as in the last case, the first reply stands.
  busy.headers = {{"Retry-After", "0"}};
  const Case cases[] = {
      {"refused for now", {tooMany, FakeResponse::Json(200, R"({"data":{"task_id":"r1"}})")}, "id:r1", 0},
      {"unavailable, with a wait", {busy, FakeResponse::Json(200, R"({"task_id":"r2"})")}, "id:r2", 0},
      // The request was read whole: the service may have started a task, so it is never sent twice.
      {"dropped after the request", {drop}, "call Freepik API: Post ", 1},
      {"gateway timeout",
       {FakeResponse::Json(504, R"({"message":"Gateway Timeout"})")},
       "Freepik API error: Gateway Timeout",
       0},
      {"unavailable, no wait given", {FakeResponse{503, ""}}, "decode Freepik response: ", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer fake;
    fake.Script("POST", "/v1/ai/mystic", c.replies);
    LogCapture logs;
    auto id = PostFreepikTask(Context(), fake.URL("/v1/ai/mystic"), std::string(kKey),
                              {{"prompt", "p"}, {"creative_detailing", std::int64_t{33}}});
    EXPECT_THAT(id ? "id:" + *id : id.error().message, StartsWith(c.want));
    EXPECT_TRUE(fake.ScriptsUsedUp());
    const auto reqs = fake.Requests();
    // One request per scripted reply: two where the create was sent again, one where it was not.
    ASSERT_EQ(reqs.size(), c.replies.size());
    for (const FakeRequest& r : reqs) {
      // A create that is sent again must carry the same payload and key as the first.
      EXPECT_EQ(json::parse(r.body), json::parse(R"({"prompt":"p","creative_detailing":33})"));
      EXPECT_EQ(r.Header("x-freepik-api-key"), kKey);
    }
    // This record belongs to creates that never left the machine. Sending again after a 429 or 503
    // is a separate path and does not write it.
    EXPECT_EQ(logs.Count("freepik: retrying transient create failure"), 0u);
    EXPECT_EQ(logs.Count("freepik: create failed after the request may have reached the service; the service may "
                         "have started the task, so it is not sent again"),
              c.mayHaveStarted);
  }
}

TEST_F(FreepikTest, CreatesThatAreNotRetried) {
  struct Case {
    std::string name;
    std::string path;
    FakeResponse reply;
    std::string wantPrefix;
  };
  FakeResponse drop;
  drop.drop = true;
  // Both engines are covered, since the rule against sending again does not depend on the address.
  // A reply without a task ID is final as well: it came with status 200, so a task may already
  // exist.
  const Case cases[] = {
      {"mystic bad request", "/v1/ai/mystic", FakeResponse::Json(400, R"({"message":"Invalid prompt"})"),
       "Freepik API error: Invalid prompt"},
      {"mystic without task id", "/v1/ai/mystic", FakeResponse::Json(200, R"({})"),
       "failed to get task ID from Freepik response"},
      {"magnific dropped connection", "/v1/ai/image-upscaler", drop, "call Freepik API: "},
      {"magnific gateway timeout", "/v1/ai/image-upscaler-precision",
       FakeResponse::Json(504, R"({"message":"Gateway Timeout"})"), "Freepik API error: Gateway Timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer fake;
    fake.Script("POST", c.path, {c.reply});
    LogCapture logs;
    auto id = PostFreepikTask(Context(), fake.URL(c.path), std::string(kKey), {{"image", "x"}});
    ASSERT_FALSE(id);
    EXPECT_THAT(id.error().message, StartsWith(c.wantPrefix));
    // A second create would raise this count, whatever the error text says.
    EXPECT_EQ(fake.RequestCount(), 1u);
    EXPECT_EQ(logs.Count("freepik: retrying transient create failure"), 0u);
  }
}

TEST(FreepikCreateTest, RefusedConnectionIsTriedAgainByBothEngines) {
  // Nothing listens on the port, so the connection is refused before the request leaves. Sending
  // it again therefore cannot start a second task.
  const std::string base = StrCat("http://127.0.0.1:", testing::ClosedPort(), "/v1/ai");
  for (std::string_view path : {"/mystic", "/image-upscaler"}) {
    SCOPED_TRACE(path);
    // Counts the pauses between tries instead of sleeping through them, which keeps the test
    // short.
    InstantWaits waits;
    LogCapture logs;
    auto id = PostFreepikTask(Context(), StrCat(base, path), std::string(kKey), {{"image", "x"}});
    ASSERT_FALSE(id);
    EXPECT_THAT(id.error().message, StartsWith("call Freepik API: "));
    EXPECT_THAT(id.error().message, HasSubstr("refused"));
    // With each try refused, the create uses up its allowance: one log record and one pause for
    // each resend, and then the last error is returned.
    EXPECT_EQ(logs.Count("freepik: retrying transient create failure"), static_cast<std::size_t>(kRateNotSentResends));
    EXPECT_EQ(waits.waits, kRateNotSentResends);
  }
}

TEST(FreepikCreateTest, RetryDecision) {
  const auto [live, cancel] = Context::WithCancel();
  const auto [ended, endIt] = Context::WithCancel();
  // Ends the second context before the table is used, so its case shows that an ended job does not
  // try again even when nothing was sent.
  endIt();
  struct Case {
    std::string name;
    std::string endpoint;
    Error err;
    const Context* ctx;
    bool want;
  };
  const std::string mystic = "https://api.example/v1/ai/mystic";
  Error unsent("call Freepik API: Post \"u\": connection refused", ErrorKind::Network);
  // This flag decides, not the wording. The table holds an error whose text speaks of a reset
  // connection, and it is not retried because the flag is unset.
  unsent.notSent = true;
  // The table keeps pointers to the two contexts, which must outlive it. An error that may have
  // come after the request left is refused, since another try could start a second task.
  const Case cases[] = {
      {"nothing left", mystic, unsent, &live, true},
      {"magnific, nothing left", "https://api.example/v1/ai/image-upscaler", unsent, &live, true},
      {"may have left", mystic, Error("call Freepik API: Post \"u\": empty reply from server", ErrorKind::Network),
       &live, false},
      {"time limit", mystic, Error("call Freepik API: Post \"u\": timeout after 1m30s", ErrorKind::Timeout), &live,
       false},
      {"transient words in a reply", mystic, Error("Freepik API error: Connection Reset by peer"), &live, false},
      {"context ended", mystic, unsent, &ended, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ShouldRetryFreepikCreate(c.endpoint, c.err, *c.ctx), c.want);
  }
  cancel();
}

// ---- Reading poll replies ----

TEST(FreepikPollParseTest, ProgressValues) {
  struct Case {
    std::string_view raw;
    std::optional<std::int64_t> want;
  };
  // For a text, one percent sign at the very end is removed first and blanks are trimmed after
  // that. So "45 %" gives 45, while "45% " does not end in the sign, keeps it and is refused.
  // Numbers behave as if one half were added and the rest cut toward zero: 39.5 gives 40, 39.4
  // gives 39 and -2.7 gives -2. Negative values pass, since limiting the range is left to the
  // poll.
  const Case cases[] = {
      {R"("45%")", 45},
      {R"("45 %")", 45},
      {R"(" 45 ")", 45},
      {R"("45% ")", std::nullopt},
      {R"("45%%")", std::nullopt},
      {R"("%")", std::nullopt},
      {R"("")", std::nullopt},
      {R"("4.5")", std::nullopt},
      {"39.5", 40},
      {"39.4", 39},
      {"-2.7", -2},
      {"30", 30},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
      {R"("-7%")", -7},
      // Boost.JSON reads this as NaN, whose conversion to an integer is undefined.
      {"0e400", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(CoerceProgress(json::parse(c.raw)), c.want);
  }
}

TEST(FreepikPollParseTest, Replies) {
  struct Case {
    std::string name;
    std::string reply;
    // Filled in the table in the order status, addresses, message, empty completion, whether there
    // is progress, and its value.
    FreepikPollResult want;
  };
  // For a running task the message is logs, then message, then a line made from the progress. For
  // a failed one it is error, then message, then "unknown error", and a completed one has none. In
  // the list of mixed shapes a plain text counts as an address and an object gives url before
  // image_url. Empty texts and other kinds are skipped, which leaves U, V, X and Y.
  const Case cases[] = {
      {"progress line from the value",
       R"({"data":{"status":"IN_PROGRESS","progress":30}})",
       {"IN_PROGRESS", {}, "progress: 30%", false, true, 30}},
      {"logs before message",
       R"({"data":{"status":"IN_PROGRESS","logs":"step 2","message":"m","progress":"7%"}})",
       {"IN_PROGRESS", {}, "step 2", false, true, 7}},
      {"message when logs empty",
       R"({"data":{"status":"CREATED","logs":"","message":"queued"}})",
       {"CREATED", {}, "queued", false, false, 0}},
      {"top level when data is not an object",
       R"({"data":[1],"status":"IN_PROGRESS","message":"top"})",
       {"IN_PROGRESS", {}, "top", false, false, 0}},
      {"status of another kind", R"({"data":{"status":5,"message":"x"}})", {"", {}, "x", false, false, 0}},
      {"failure text: error first",
       R"({"data":{"status":"FAILED","error":"nsfw","message":"m"}})",
       {"FAILED", {}, "nsfw", false, false, 0}},
      {"failure text: message",
       R"({"data":{"status":"ERROR","error":"","message":"m"}})",
       {"ERROR", {}, "m", false, false, 0}},
      {"failure without text",
       R"({"data":{"status":"FAILED","progress":50}})",
       {"FAILED", {}, "unknown error", false, true, 50}},
      {"urls of every shape",
       R"({"data":{"status":"COMPLETED","generated":["", 3, {"image_url":"U"},
          {"url":"V","image_url":"W"}, {"url":"","image_url":"X"}, {"url":1}, "Y"]}})",
       {"COMPLETED", {"U", "V", "X", "Y"}, "", false, false, 0}},
      {"completed without urls",
       R"({"data":{"status":"COMPLETED","generated":[""],"message":"done"}})",
       {"COMPLETED", {}, "", true, false, 0}},
      {"generated not a list",
       R"({"data":{"status":"COMPLETED","generated":"U"}})",
       {"COMPLETED", {}, "", true, false, 0}},
      {"lower-case completed is a running status",
       R"({"data":{"status":"completed","generated":["U"]}})",
       {"completed", {}, "", false, false, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsing needs neither server nor context, so the status rules are checked here apart from
    // the retries and pauses of the poll.
    const FreepikPollResult got = ParseFreepikPollResponse(obj(c.reply));
    EXPECT_EQ(got.Status, c.want.Status);
    EXPECT_EQ(got.URLs, c.want.URLs);
    EXPECT_EQ(got.Message, c.want.Message);
    EXPECT_EQ(got.RetryEmpty, c.want.RetryEmpty);
    EXPECT_EQ(got.HasProgress, c.want.HasProgress);
    EXPECT_EQ(got.Progress, c.want.Progress);
  }
}

// ---- Polling ----

class FreepikPollTest : public FreepikTest {
 protected:
  static constexpr std::string_view kTaskPath = "/v1/ai/image-upscaler/t1";

  // `mystic` changes the number of attempts, 120 instead of 180, but not the address, which stays
  // the upscaler's. Polls with no context of their own run under a fresh one that nobody cancels.
  Result<std::vector<std::string>> Poll(bool mystic = false, const Context& ctx = Context()) {
    return PollFreepikTask(ctx, std::string(kKey), server.URL(kTaskPath), mystic, progress.Fn(), "job-1", opts);
  }
  static FakeResponse Reply(std::string_view dataMembers, int status = 200) {
    return FakeResponse::Json(status, statusReply(dataMembers));
  }
};

TEST_F(FreepikPollTest, ProgressValuesAreClampedAndTheLineFollowsTheReply) {
  // Reported values are held between 5 and 95, so 0 shows as 5 and 100 as 95, while the text line
  // still gives the service's own number. The lower limit does not apply to estimates from the
  // poll index: the fifth poll gives 5/180 of 100, cut to 2. The percent may therefore fall from
  // one message to the next.
  server.Script("GET", std::string(kTaskPath),
                {Reply(R"("status":"IN_PROGRESS","progress":0)"), Reply(R"("status":"IN_PROGRESS","progress":"45 %")"),
                 Reply(R"("status":"IN_PROGRESS","progress":39.5,"logs":"upscaling")"),
                 Reply(R"("status":"IN_PROGRESS","progress":100)"), Reply(R"("status":"CREATED")"),
                 Reply(R"("status":"IN_PROGRESS","message":"queued")"),
                 Reply(R"("status":"COMPLETED","generated":["https://cdn/x.png"])")});
  auto urls = Poll();
  ASSERT_TRUE(urls) << urls.error().message;
  EXPECT_THAT(*urls, ElementsAre("https://cdn/x.png"));
  EXPECT_TRUE(server.ScriptsUsedUp());

  const auto msgs = progress.All();
  // Six running replies and the final one, which gives the "downloading" message with 100 percent.
  ASSERT_EQ(msgs.size(), 7u);
  struct Want {
    std::string_view status;
    std::int64_t percent;
    std::string_view logs;
  };
  // Without a value the percent follows the poll index: (i+1)/180 of 100, truncated.
  const Want want[] = {{"processing", 5, "progress: 0%"},
                       {"processing", 45, "progress: 45%"},
                       {"processing", 40, "upscaling"},
                       {"processing", 95, "progress: 100%"},
                       {"processing", 2, ""},
                       {"processing", 3, "queued"},
                       {"downloading", 100, ""}};
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(msgs[i].Type, "progress");
    EXPECT_EQ(msgs[i].ID, "job-1");
    EXPECT_EQ(msgs[i].Status, want[i].status);
    EXPECT_EQ(msgs[i].Percent, want[i].percent);
    EXPECT_EQ(msgs[i].Logs, want[i].logs);
    // With pauses of 1 ms the seven polls end within the first second.
    EXPECT_EQ(msgs[i].Elapsed, "0s");
  }
  for (const FakeRequest& r : server.Requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.Header("x-freepik-api-key"), kKey);
  }
}

TEST_F(FreepikPollTest, RunningStatusesUseEveryAttemptThenTimeOut) {
  // Lower-case "completed" is not final; percents without values run 0, ..., 94, 95 and stay there.
  server.Route("GET", std::string(kTaskPath),
               [](const FakeRequest&) { return Reply(R"("status":"completed","generated":["U"])"); });
  struct Case {
    bool mystic;
    std::size_t attempts;
    std::size_t first95;  // poll number (from 1) that first shows 95
  };
  // The estimate is the poll number over the limit: 114/120 and 171/180 are both exactly 95
  // percent. One poll earlier, 113/120 and 170/180 are just over 94 and are cut to 94.
  for (const Case c : {Case{true, 120, 114}, Case{false, 180, 171}}) {
    SCOPED_TRACE(c.attempts);
    progress.Clear();
    // The server keeps counting across the two cases, so the requests of this one are found by
    // subtraction.
    const std::size_t before = server.RequestCount();
    auto urls = Poll(c.mystic);
    ASSERT_FALSE(urls);
    EXPECT_EQ(urls.error().message, "Freepik processing timed out");
    // The code is checked as well as the text, since callers can tell a timeout from other
    // failures by it.
    EXPECT_EQ(urls.error().code, ErrorCode::Timeout);
    EXPECT_EQ(server.RequestCount() - before, c.attempts);
    const auto percents = progress.Percents("processing");
    ASSERT_EQ(percents.size(), c.attempts);
    EXPECT_EQ(percents.front(), 0);
    // Poll numbers start at 1 and the list at 0, so this is the poll just before the first 95.
    EXPECT_EQ(percents[c.first95 - 2], 94);
    EXPECT_EQ(percents[c.first95 - 1], 95);
    EXPECT_EQ(percents.back(), 95);
  }
}

TEST_F(FreepikPollTest, FailedExchangesAndUnreadableRepliesAreRetriedWithinTheLimit) {
  FakeResponse drop;
  drop.drop = true;
  // The dropped connection is the first attempt and gives no message. The 502 takes no attempt,
  // and null is then the second, hence 2/180 of 100, cut to 1.
  server.Script("GET", std::string(kTaskPath),
                {drop, FakeResponse{502, "<html>bad gateway</html>"}, FakeResponse::Json(200, "null"),
                 Reply(R"("status":"COMPLETED","generated":[{"url":"https://cdn/a.png"},"https://cdn/b.png"])")});
  auto urls = Poll();
  ASSERT_TRUE(urls) << urls.error().message;
  EXPECT_THAT(*urls, ElementsAre("https://cdn/a.png", "https://cdn/b.png"));
  EXPECT_TRUE(server.ScriptsUsedUp());
  // The 502 is waited out, told with the percent the job had, and spends no attempt; otherwise only
  // the decodable running reply (null reads as an empty object) gives a progress message.
  EXPECT_THAT(progress.Percents("processing"), ElementsAre(10, 1));  // second attempt: 2/180 of 100
  EXPECT_THAT(progress.All().front().Logs, StartsWith("Freepik is unavailable; trying again in "));
}

TEST_F(FreepikPollTest, AReplyPastItsBoundEndsThePollNotHeld) {
  FakeResponse endless = FakeResponse::Json(200, "");
  // One byte more than 4 MiB, the smallest reply that must be refused. The server produces the
  // bytes itself, so the test need not hold them.
  endless.generatedSize = (std::size_t{4} << 20) + 1;
  // A route answers as often as it is asked, unlike a script, so the single request counted below
  // shows that the poll itself stopped.
  server.Route("GET", std::string(kTaskPath), [&](const FakeRequest&) { return endless; });
  auto urls = Poll();
  ASSERT_FALSE(urls);
  EXPECT_EQ(urls.error().code, ErrorCode::Service);
  EXPECT_EQ(urls.error().message, "poll Freepik task: the Freepik reply is larger than the 4 MiB a reply may be");
  EXPECT_EQ(server.RequestCount(), 1u) << "not asked again";
}

TEST_F(FreepikPollTest, FailedTaskEndsThePoll) {
  // No waiting budget: a refusal ends at once with its own text, as it does once the budget is spent.
  const ScopedNoRateWaits noWaits;

  struct Case {
    FakeResponse reply;
    std::string want;
  };
  // The last case has status 500 and its members at the top level. The body says the task failed,
  // and that ends the poll with the task's own text.
  const Case cases[] = {
      {Reply(R"("status":"FAILED","error":"content policy")"), "Freepik processing failed: content policy"},
      {Reply(R"("status":"ERROR")"), "Freepik processing failed: unknown error"},
      {FakeResponse::Json(500, R"({"status":"FAILED","message":"top level"})"), "Freepik processing failed: top level"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    progress.Clear();
    server.Script("GET", std::string(kTaskPath), {Reply(R"("status":"IN_PROGRESS")"), c.reply});
    auto urls = Poll();
    ASSERT_FALSE(urls);
    EXPECT_EQ(urls.error().message, c.want);
    // The one message comes from the running reply before the failure. The failure itself is
    // returned as the error and not sent as progress.
    EXPECT_EQ(progress.All().size(), 1u);
    EXPECT_TRUE(server.ScriptsUsedUp());
  }
}

TEST_F(FreepikPollTest, RefusedPollFailsAtOnceWithTheRefusalsCode) {
  struct Case {
    int status;
    std::string body;
    std::string wantMessage;
    ErrorCode wantCode;
    bool taskEnded;  // whether the record may go
  };
  // A refused key says nothing about the task, so after 401 or 403 the task does not count as
  // ended, while a 404 means there is none. A body that cannot be read, as with the 403, leaves
  // the status as the error text.
  const Case cases[] = {
      {401, R"({"message":"Invalid API key"})", "poll Freepik task: Freepik API error: Invalid API key",
       ErrorCode::Auth, false},
      {403, "<html>forbidden</html>", "poll Freepik task: Freepik API error: HTTP 403", ErrorCode::Auth, false},
      {404, R"({"message":"Task not found"})", "poll Freepik task: Freepik API error: Task not found",
       ErrorCode::InvalidRequest, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    server.Script("GET", std::string(kTaskPath), {FakeResponse::Json(c.status, c.body)});
    auto urls = Poll();
    ASSERT_FALSE(urls);
    EXPECT_EQ(urls.error().message, c.wantMessage);
    EXPECT_EQ(urls.error().code, c.wantCode);
    // The decision takes the error and a context. The one given here is not cancelled, so the
    // result depends on the error alone.
    EXPECT_EQ(FreepikPollEndedTask(urls.error(), Context()), c.taskEnded);
    // Asked once, not for the ten minutes of the attempts.
    EXPECT_TRUE(server.ScriptsUsedUp());
  }
}

TEST_F(FreepikPollTest, CompletedWithoutURLIsToleratedSevenTimes) {
  const FakeResponse empty = Reply(R"("status":"COMPLETED","generated":[])");
  const FakeResponse running = Reply(R"("status":"IN_PROGRESS","progress":50)");
  const FakeResponse done = Reply(R"("status":"COMPLETED","generated":["https://cdn/r.png"])");
  struct Case {
    std::string name;
    std::vector<FakeResponse> replies;
    std::string want;  // "ok" or the error
    std::size_t wantProcessing;
  };
  // In the last case the empty replies come as 3, 2 and 3 with running ones between them. The
  // count goes on to 8 and ends the poll, just as eight in a row do.
  const Case cases[] = {
      {"seven empty, then the URL", {empty, empty, empty, empty, empty, empty, empty, done}, "ok", 0},
      {"eighth empty ends the poll",
       {empty, empty, empty, empty, empty, empty, empty, empty},
       "Freepik task completed but result URL was never populated",
       0},
      {"running replies do not reset the count",
       {empty, empty, empty, running, empty, empty, running, empty, empty, empty},
       "Freepik task completed but result URL was never populated",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    progress.Clear();
    server.Script("GET", std::string(kTaskPath), c.replies);
    auto urls = Poll();
    EXPECT_EQ(urls ? "ok" : urls.error().message, c.want);
    // The finished task stays recorded, for the next start to fetch its result.
    if (!urls) {
      EXPECT_FALSE(FreepikPollEndedTask(urls.error(), Context()));
    }
    // A poll that gave up too early would leave replies unused, so this fixes the exact reply at
    // which it ends.
    EXPECT_TRUE(server.ScriptsUsedUp());
    // Replies without URL send no progress message.
    EXPECT_EQ(progress.Percents("processing").size(), c.wantProcessing);
  }
}

TEST_F(FreepikPollTest, EmptyCompletedRepliesCountAsAttempts) {
  // 120 Mystic attempts: 7 empty completions plus 113 running replies, then the limit.
  std::vector<FakeResponse> replies(7, Reply(R"("status":"COMPLETED")"));
  // Growing the list to 120 keeps the seven empty completions in front and adds 113 running
  // replies after them.
  replies.resize(120, Reply(R"("status":"IN_PROGRESS")"));
  server.Script("GET", std::string(kTaskPath), replies);
  auto urls = Poll(true);
  ASSERT_FALSE(urls);
  EXPECT_EQ(urls.error().message, "Freepik processing timed out");
  EXPECT_TRUE(server.ScriptsUsedUp());
  // The first running reply is the eighth poll: 8/120 of 100.
  EXPECT_EQ(progress.Percents("processing").front(), 6);
}

TEST_F(FreepikPollTest, CancelEndsThePollPromptlyWhereverItWaits) {
  struct Case {
    std::string name;
    FakeResponse reply;
  };
  FakeResponse held;
  // The server takes the request and sends no answer, so the poll is still waiting for the reply
  // when the cancel comes.
  held.hold = true;
  const Case cases[] = {
      {"during the exchange", held},
      {"during the pause", Reply(R"("status":"IN_PROGRESS")")},
      {"during the pause after an empty completion", Reply(R"("status":"COMPLETED")")},
  };
  // Pauses this long cannot end by themselves within the limits below, so a poll that returns in
  // time must have been woken by the cancel.
  opts.pollInterval = 10min;
  opts.emptyResultPause = 10min;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer fake;
    fake.Route("GET", std::string(kTaskPath), [&](const FakeRequest&) { return c.reply; });
    auto [ctx, cancel] = Context::WithCancel();
    // Runs the poll on another thread, so that this one can cancel it while it waits.
    auto polled = std::async(std::launch::async, [&, ctx = ctx] {
      return PollFreepikTask(ctx, std::string(kKey), fake.URL(kTaskPath), true, progress.Fn(), "job-1", opts);
    });
    // Waits until the server has the first request, so the cancel meets a poll under way and not
    // one that has yet to start.
    ASSERT_TRUE(fake.WaitForRequest(1));
    const auto cancelledAt = Clock::now();
    cancel();
    ASSERT_EQ(polled.wait_for(kMaxTestWait), std::future_status::ready);
    EXPECT_LT(Clock::now() - cancelledAt, kPrompt);
    auto urls = polled.get();
    ASSERT_FALSE(urls);
    EXPECT_EQ(urls.error().message, "cancelled");
    EXPECT_TRUE(urls.error().Is(ErrorKind::Cancelled));
    // After the cancel no further poll is sent, in whichever of the three waits it arrived.
    EXPECT_EQ(fake.RequestCount(), 1u);
  }
}

TEST_F(FreepikPollTest, MalformedTaskURLEndsThePollAtOnce) {
  // %zz is not a valid escape, so no request can be built from the address. Trying again could not
  // help, and the poll ends without using its attempts.
  auto urls = PollFreepikTask(Context(), std::string(kKey), server.URL("/v1/ai/mystic/t%zz"), true, progress.Fn(),
                              "job-1", opts);
  ASSERT_FALSE(urls);
  EXPECT_THAT(urls.error().message, StartsWith("build Freepik poll request: "));
  EXPECT_EQ(server.RequestCount(), 0u);
}

// ---- Cancelling tasks ----

TEST_F(FreepikTest, CancelAcceptsTheStatusesOfAnEndedTask) {
  struct Case {
    int status;
    std::string want;  // "" for success
  };
  // The accepted statuses are a fixed set, not the whole 2xx range: 201 is a failure, while 409
  // counts as success. A 404 is reported as an error.
  const Case cases[] = {{200, ""},
                        {202, ""},
                        {204, ""},
                        {404, "freepik cancel HTTP 404"},
                        {409, ""},
                        {201, "freepik cancel HTTP 201"},
                        {401, "freepik cancel HTTP 401"},
                        {500, "freepik cancel HTTP 500"}};
  const std::string taskURL = server.URL("/v1/ai/mystic/c1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    server.Script("DELETE", "/v1/ai/mystic/c1", {FakeResponse::Json(c.status, R"({"message":"whatever"})")});
    LogCapture logs;
    Status s = CancelFreepikTask(taskURL, std::string(kKey));
    EXPECT_EQ(s ? "" : s.error().message, c.want);
    // The record of a sent cancel is written only for an accepted status, so a refused one must
    // leave none.
    const auto sent = logs.WithMessage("freepik: cancel request sent");
    ASSERT_EQ(sent.size(), c.want.empty() ? 1u : 0u);
    if (!sent.empty()) {
      EXPECT_EQ(sent[0].at("task_url"), json::value(taskURL));
      EXPECT_EQ(sent[0].at("status_code"), json::value(c.status));
    }
  }
  for (const FakeRequest& r : server.Requests()) {
    EXPECT_EQ(r.method, "DELETE");
    EXPECT_EQ(r.path, "/v1/ai/mystic/c1");
    EXPECT_EQ(r.Header("x-freepik-api-key"), kKey);
    // A cancel needs only the task's address and the key in the header, so its body stays empty.
    EXPECT_TRUE(r.body.empty());
  }
}

TEST_F(FreepikTest, RemoteCancelLogsItsFailureWithoutTheKey) {
  LogCapture logs;
  const std::string refused = StrCat("http://127.0.0.1:", testing::ClosedPort(), "/v1/ai/mystic/z1");
  // The function is built and called at once. It returns nothing, so its failures can be seen only
  // in the log. This first one fails with no reply at all, the second below with status 500.
  FreepikRemoteCancel(refused, std::string(kKey), "z1")();
  server.Script("DELETE", "/v1/ai/mystic/z2", {FakeResponse{500}});
  FreepikRemoteCancel(server.URL("/v1/ai/mystic/z2"), std::string(kKey), "z2")();

  const auto failed = logs.WithMessage("freepik: cancel request failed");
  ASSERT_EQ(failed.size(), 2u);
  // The task ID given when the function was built is what ties a log record to its task.
  EXPECT_EQ(failed[0].at("task_id"), "z1");
  EXPECT_THAT(std::string(failed[0].at("err").as_string()), StartsWith("Freepik cancel request: "));
  EXPECT_EQ(failed[0].at("level"), "WARN");
  EXPECT_EQ(failed[1].at("task_id"), "z2");
  EXPECT_EQ(failed[1].at("err"), "freepik cancel HTTP 500");
  for (const std::string& line : logs.Lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr(kKey)));
}

TEST_F(FreepikTest, KeyQuotedBackByTheServiceIsScrubbed) {
  struct Case {
    const char* name;
    FakeResponse create;
    std::vector<FakeResponse> polls;
    std::string wantErr;
  };
  const std::string raw(kKey);
  const Case cases[] = {
      {"create error, raw",
       FakeResponse::Json(401, StrCat(R"({"message":"key )", raw, R"( is invalid"})")),
       {},
       "Freepik API error: key [redacted] is invalid"},
      {"create error, JSON-escaped",
       FakeResponse::Json(403, R"({"error":"key fpk\u002dSECRET\u002d7f3a denied"})"),
       {},
       "Freepik API error: key [redacted] denied"},
      {"task failed",
       FakeResponse::Json(200, R"({"data":{"task_id":"t1"}})"),
       {FakeResponse::Json(200, statusReply(StrCat(R"("status":"PROCESSING","logs":"as )", raw, R"("})"))),
        FakeResponse::Json(200, statusReply(StrCat(R"("status":"FAILED","error":"quota of )", raw, R"("})")))},
       "Freepik processing failed: quota of [redacted]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    progress.Clear();
    // Captures from the debug level up, so the more detailed records are searched for the key as
    // well.
    LogCapture logs(log::Level::Debug);
    server.Script("POST", "/v1/ai/mystic", {c.create});
    if (!c.polls.empty()) server.Script("GET", "/v1/ai/mystic/t1", c.polls);
    auto result = Run(obj(R"({"mode":"mystic","prompt":"p"})"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.wantErr);
    // Looks for the middle part of the key alone, which would also find a key that was only partly
    // replaced.
    for (const Msg& m : progress.All()) EXPECT_THAT(m.Logs, ::testing::Not(HasSubstr("SECRET")));
    for (const std::string& line : logs.Lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("SECRET")));
  }
}

TEST_F(FreepikTest, KeyAppearsInNoErrorOrLogRecord) {
  LogCapture logs;
  FakeResponse tooMany = FakeResponse::Json(429, R"({"message":"Rate limit exceeded"})");
  tooMany.headers = {{"Retry-After", "0"}};
  // The create is first refused with a 429 and sent again, then fails with a 401, so the log
  // covers both the resend and the final failure.
  server.Script("POST", "/v1/ai/mystic", {tooMany, FakeResponse::Json(401, R"({"message":"Invalid API key"})")});
  auto result = Run(obj(R"({"mode":"mystic","prompt":"p"})"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Freepik API error: Invalid API key");
  EXPECT_EQ(server.Requests().size(), 2u);
  for (const std::string& line : logs.Lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr(kKey)));

  // A key that cannot travel in a header is refused by name, not echoed.
  auto bad = Run(obj(R"({"imageData":"SU1H"})"), nullptr, "bad\nkey-material");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message, StartsWith("call Freepik API: "));
  EXPECT_THAT(bad.error().message, ::testing::Not(HasSubstr("key-material")));
}

}  // namespace
}  // namespace sidecar
