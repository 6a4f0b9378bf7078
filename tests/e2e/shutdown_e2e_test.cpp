// Stopping the built binary while clients misbehave: none of them may hold up the exit. And the
// partial result files of downloads: none is left after a clean exit, and those a dead sidecar left
// are removed at start.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "fakes/fake_http_server.hpp"
#include "fakes/raw_http.hpp"
#include "fakes/sidecar_process.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/wait.hpp"
#include "fakes/ws_test_client.hpp"
#include "sidecar/base/text.hpp"

namespace sidecar::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Names of the temporary files in `dir`.
std::vector<std::string> tempFiles(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".tmp") names.push_back(e.path().filename().string());
  }
  return names;
}

// A sidecar whose Replicate service is `fake` and whose results go to `cache`.
SidecarOptions replicateInto(const FakeHttpServer& fake, const TempDir& cache) {
  json::object prefs{{"replicateApiKey", "r8_key"}, {"customTempFolder", cache.str()}};
  return {.prefsJson = json::serialize(prefs), .env = {{"ORVANE_REPLICATE_BASE_URL", fake.URL("/v1")}}};
}

TEST(ShutdownE2eTest, SigtermExitsPromptlyWhateverTheClientsDo) {
  SidecarProcess p;
  ASSERT_TRUE(p.Start());
  // A client that never answers a close frame, one that never reads at all, one whose socket is
  // full of echoes it does not read, and a local process that sends half a request and stops.
  const int halfRequest = RawConnect(p.Port());
  ASSERT_GE(halfRequest, 0);
  ASSERT_TRUE(RawSendAll(halfRequest, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  const int silent = RawWsOpen(p.Port());
  const int deaf = RawWsOpen(p.Port(), false);
  const int flooded = RawWsOpen(p.Port());
  ASSERT_GE(silent, 0);
  ASSERT_GE(deaf, 0);
  ASSERT_GE(flooded, 0);
  const std::string frame = RawWsFrame(R"({"type":"x","d":")" + std::string(512 * 1024, '<') + R"("})");
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(RawSendAll(flooded, frame));
  }
  // And the desktop application, which answers.
  WsTestClient app;
  ASSERT_TRUE(app.Connect(p.Port()));
  app.Send(R"({"type":"ping"})");
  EXPECT_EQ(app.Receive(), R"({"type":"pong"})");

  const auto t0 = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  EXPECT_EQ(app.Receive(), R"({"type":"shutting_down","message":"sidecar is shutting down: signal: terminated"})");
  EXPECT_FALSE(app.Receive());
  EXPECT_EQ(app.CloseCode(), 1001);
  EXPECT_EQ(p.Wait(10s), 0);
  // The pause after the broadcast and a short settle for the closing handshakes; a wait for the
  // peers' answers would take the whole close deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  for (int fd : {silent, deaf, flooded, halfRequest}) ::close(fd);
}

TEST(ShutdownE2eTest, DownloadInProgressLeavesNoPartialFile) {
  struct Case {
    std::string_view name;
    bool jobEndedFirst;  // the job failed at its other download and returned; this one went on
  };
  const Case cases[] = {{"download of a running job", false}, {"download that outlived its failed job", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer fake;
    TempDir cache;
    // A result whose body stops after its first bytes until the test ends.
    auto gate = std::make_shared<FakeGate>();
    fake.Route("GET", "/out/slow.png", [gate](const FakeRequest&) {
      return FakeResponse{.status = 200, .generatedSize = 1 << 20, .gate = gate, .gateAfterBytes = 4096};
    });
    std::string output = StrCat(R"([")", fake.URL("/out/slow.png"), R"("])");
    if (c.jobEndedFirst) output = StrCat(R"([")", fake.URL("/out/missing.png"), R"(",)", output.substr(1));
    fake.Script("POST", "/v1/predictions", {FakeResponse::Json(201, R"({"id":"p1","status":"starting"})")});
    fake.Script("GET", "/v1/predictions/p1",
                {FakeResponse::Json(200, StrCat(R"({"status":"succeeded","output":)", output, "}"))});

    SidecarProcess p(replicateInto(fake, cache));
    ASSERT_TRUE(p.Start());
    WsTestClient app;
    ASSERT_TRUE(app.Connect(p.Port()));
    app.Send(R"({"type":"generate","id":"j","provider":"replicate","params":{"modelId":"o/m","input":{}}})");
    if (c.jobEndedFirst) {
      auto done = app.ReceiveClosing("j");
      ASSERT_TRUE(done);
      ASSERT_EQ(done->at("type"), "error") << json::serialize(*done);
    }
    ASSERT_TRUE(WaitUntil([&] { return tempFiles(cache.path()).size() == 1; })) << "no download under way";

    const auto t0 = std::chrono::steady_clock::now();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(10s), 0);
    // The download is stopped, not waited for until its time limit.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_EQ(tempFiles(cache.path()), std::vector<std::string>{});
    gate->Open();
  }
}

TEST(ShutdownE2eTest, PartialFilesOfADeadSidecarAreRemovedAtStart) {
  FakeHttpServer fake;
  TempDir cache;
  TempDir elsewhere;
  const auto stale = cache.Write("ai_result_1765800000000.png.tmp", "partial");
  // Names that are not the pattern of a download's temporary file, a finished result, a symbolic
  // link with a matching name (to a file with one too), and a file that a live writer holds.
  const std::vector<std::filesystem::path> kept = {cache.Write("ai_result_1765800000000.png", "finished"),
                                                   cache.Write("ai_result_x.tmp", "other"),
                                                   cache.Write("ai_result_1765800000000.bmp.tmp", "other"),
                                                   cache.Write("gemini_generated_1.png.tmp", "other"),
                                                   cache.Write("notes.tmp", "user's"),
                                                   elsewhere.Write("ai_result_1765800000001.jpg.tmp", "target")};
  const auto link = cache / "ai_result_1765800000002.jpg.tmp";
  std::filesystem::create_symlink(kept.back(), link);
  const auto held = cache.Write("ai_result_1765800000003.webp.tmp", "being written");
  const int heldFd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(heldFd, 0);
  ASSERT_EQ(::flock(heldFd, LOCK_EX | LOCK_NB), 0);

  SidecarProcess p(replicateInto(fake, cache));
  ASSERT_TRUE(p.Start());
  EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(stale); }));
  // The clean-up runs beside the start; once the process has gone, nothing else can go.
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 0);
  for (const auto& f : kept) EXPECT_TRUE(std::filesystem::exists(f)) << f;
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadFile(kept.back()), "target");
  EXPECT_TRUE(std::filesystem::exists(held));
  ::close(heldFd);
}

}  // namespace
}  // namespace sidecar::testing
