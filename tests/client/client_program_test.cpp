// The built orvane-client against the built sidecar and the fake services, run as a user or a
// script would: the demo, piped and as JSON lines; jobs on a running sidecar; Ctrl-C; the errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "child_run.hpp"
#include "fakes/fake_services.hpp"
#include "fakes/png.hpp"
#include "fakes/sidecar_process.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/wait.hpp"
#include "fakes/ws_test_client.hpp"
#include "sidecar/base/os.hpp"
#include "sidecar/base/version.hpp"
#include "sidecar/providers/task_journal.hpp"

namespace orvane::client {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using sidecar::testing::ClientBinary;
using sidecar::testing::FakeServices;
using sidecar::testing::ReadFile;
using sidecar::testing::SidecarProcess;
using sidecar::testing::TempDir;
using sidecar::testing::WsTestClient;
using testing::ChildResult;
using testing::ChildRun;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RunChild;
using namespace std::chrono_literals;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The demo folder named in the demo's first note ("... a sidecar with demo keys in <dir>").
fs::path DemoDir(const std::string& text) {
  std::smatch m;
  static const std::regex re("demo keys in (/\\S+)");
  return std::regex_search(text, m, re) ? fs::path(m[1].str()) : fs::path();
}

// Removes a demo folder the test kept, on every way out of the test.
class DemoFolder {
 public:
  explicit DemoFolder(fs::path dir) : dir(std::move(dir)) {}
  ~DemoFolder() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
  fs::path dir;
};

TEST(ClientDemo, PipedRunShowsEveryProviderModeInPlainLines) {
  ChildResult r = RunChild({.args = {ClientBinary(), "demo", "--keep"}});
  DemoFolder folder(DemoDir(r.out));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "a pipe gets no terminal control sequences";
  for (const char* ended :
       {"[Replicate file] result", "[Replicate text] result", "[Magnific] result", "[Mystic] result",
        "[Gemini image] result", "[Gemini text] result", "[Cancelled] cancelled", "[Refused] error"})
    EXPECT_THAT(r.out, HasSubstr(ended));
  EXPECT_THAT(r.err, HasSubstr("  Refused: code: content_blocked (IMAGE_SAFETY)"));
  EXPECT_THAT(r.out, ::testing::ContainsRegex("\\[Replicate file\\] processing [0-9]+% "));
  EXPECT_THAT(r.out, HasSubstr("  text: A lighthouse on a rocky shore at dusk, warm light over a calm sea."));

  // With --keep the results stay, as real pictures.
  ASSERT_FALSE(folder.dir.empty()) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Results: " + (folder.dir / "AiCache").string() + " (kept"));
  int pictures = 0;
  for (const auto& entry : fs::directory_iterator(folder.dir / "AiCache")) {
    EXPECT_EQ(ReadFile(entry.path()).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << entry.path();
    EXPECT_THAT(r.out, HasSubstr("result: " + entry.path().string() + " ("));
    ++pictures;
  }
  EXPECT_EQ(pictures, 5);  // two from the Replicate file job, one each from Magnific, Mystic, Gemini image
}

TEST(ClientDemo, JsonOutputIsOneMessagePerLine) {
  ChildResult r = RunChild({.args = {ClientBinary(), "--json", "demo"}});
  DemoFolder folder(DemoDir(r.err));  // the notes go to standard error
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::map<std::string, int> types;
  for (const std::string& line : Lines(r.out)) {
    boost::system::error_code ec;
    json::value v = json::parse(line, ec);
    ASSERT_FALSE(ec) << line;
    ASSERT_TRUE(v.is_object() && v.as_object().contains("type")) << line;
    ++types[std::string(v.at("type").as_string())];
  }
  EXPECT_EQ(types["result"], 6);
  EXPECT_EQ(types["cancelled"], 1);
  EXPECT_EQ(types["error"], 1);
  EXPECT_GT(types["progress"], 12);
  EXPECT_EQ(types.size(), 4u) << "only the jobs' messages, no pong of the heartbeat";
  // Without --keep nothing of the demo is left behind.
  ASSERT_FALSE(folder.dir.empty()) << r.err;
  EXPECT_FALSE(fs::exists(folder.dir)) << folder.dir;
}

// The newcomer's next step after the demo: the fakes served alone, their settings exported in
// another shell, and one job of their own per provider mode, each reaching the fakes (not the real
// services); Ctrl-C then ends the serving, by that signal, and the folder goes.
TEST(ClientDemo, ServeLetsYourOwnJobsRunOnTheFakes) {
  TempDir mine;
  const std::string pic = mine.Write("mine.png", sidecar::testing::MakePng(8, 8, {1, 2, 3}, {4, 5, 6})).string();
  std::vector<std::pair<std::string, std::string>> exports;
  std::string prefs, results;
  struct Job {
    std::string mode;
    std::vector<std::string> args;
    std::string says;  // with the results folder before it when it starts with "result: "
  } jobs[] = {
      {"Replicate file", {"replicate", "--model", "demo/pixel-diffusion", "--prompt", "a lighthouse"}, "result: "},
      {"Replicate text", {"replicate", "--model", "demo/llm-captioner", "--image", pic}, "text: A lighthouse"},
      {"Magnific", {"freepik", "--image", pic, "--scale", "2x"}, "result: "},
      {"Mystic", {"freepik", "--prompt", "a quiet harbour"}, "result: "},
      {"Gemini image", {"gemini", "--image", pic, "--prompt", "night"}, "result: "},
      {"Gemini text", {"gemini", "--mode", "text", "--image", pic}, "text: "},
  };
  std::vector<ChildResult> ran;
  auto ownJobs = [&](const std::string& out) {
    if (out.find("# Serving until Ctrl-C") == std::string::npos) return false;
    std::smatch m;
    static const std::regex exported("\nexport (\\w+)=(\\S+)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), exported); it != std::sregex_iterator(); ++it)
      exports.emplace_back((*it)[1].str(), (*it)[2].str());
    if (std::regex_search(out, m, std::regex("# Preferences with demo keys: (\\S+) \\(results in (\\S+)\\)"))) {
      prefs = m[1].str();
      results = m[2].str();
    }
    std::vector<std::future<ChildResult>> running;
    for (const Job& job : jobs) {
      std::vector<std::string> args{ClientBinary(), "--prefs-path", prefs, "generate"};
      args.insert(args.end(), job.args.begin(), job.args.end());
      running.push_back(
          std::async(std::launch::async, [args, env = exports] { return RunChild({.args = args, .env = env}); }));
    }
    for (auto& r : running) ran.push_back(r.get());
    return true;
  };
  ChildResult serve = RunChild({.args = {ClientBinary(), "demo", "--serve"}, .signalWhen = ownJobs});
  EXPECT_TRUE(serve.signalled) << serve.out << serve.err;
  EXPECT_EQ(serve.endedBy, SIGINT) << serve.out << serve.err;
  EXPECT_EQ(serve.err, "");
  ASSERT_EQ(exports.size(), 3u) << serve.out;
  for (const auto& [name, value] : exports) {
    EXPECT_THAT(name, ::testing::MatchesRegex("ORVANE_(REPLICATE|FREEPIK|GEMINI)_BASE_URL"));
    EXPECT_THAT(value, ::testing::StartsWith("http://127.0.0.1:"));
  }
  ASSERT_FALSE(prefs.empty()) << serve.out;
  ASSERT_EQ(ran.size(), std::size(jobs));
  for (std::size_t i = 0; i < ran.size(); ++i) {
    SCOPED_TRACE(jobs[i].mode);
    EXPECT_EQ(ran[i].status, 0) << ran[i].out << ran[i].err;
    EXPECT_THAT(ran[i].out, HasSubstr(jobs[i].says == "result: " ? "result: " + results + "/" : jobs[i].says));
  }
  EXPECT_FALSE(fs::exists(fs::path(prefs).parent_path())) << "the folder goes with the serving";
}

class ClientOnSidecarTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fakes = new FakeServices({.replicatePolls = 0, .freepikPolls = 0, .geminiDelay = 0ms});
    cache = new TempDir();
    proc = new SidecarProcess({.prefsJson = fakes->PreferencesJson(cache->str()), .env = fakes->Env()});
    ASSERT_TRUE(proc->Start());
  }
  static void TearDownTestSuite() {
    delete proc;
    delete cache;
    delete fakes;
  }
  ChildResult Client(std::vector<std::string> args, std::string stdinText = "") {
    args.insert(args.begin(), {ClientBinary(), "--port", std::to_string(proc->Port())});
    return RunChild({.args = args, .stdinText = std::move(stdinText)});
  }

  static FakeServices* fakes;
  static TempDir* cache;
  static SidecarProcess* proc;
  TempDir dir;
};
FakeServices* ClientOnSidecarTest::fakes = nullptr;
TempDir* ClientOnSidecarTest::cache = nullptr;
SidecarProcess* ClientOnSidecarTest::proc = nullptr;

TEST_F(ClientOnSidecarTest, JobsEndWithTheirOutcomeAndStatus) {
  const std::string picture = sidecar::testing::MakePng(8, 8, {1, 2, 3}, {4, 5, 6});
  const auto pic = dir.Write("mine.png", picture).string();
  const auto runFile =
      dir.Write("two.run", "gemini --image " + pic + " --prompt night\ngemini --mode text --image " + pic + "\n");
  struct Case {
    std::vector<std::string> args;
    std::string stdinText;
    int status;
    std::string says;
  } cases[] = {
      {{"generate", "gemini", "--image", pic, "--prompt", "night"},
       "",
       0,
       "result: " + cache->str() + "/gemini_generated_"},
      {{"generate", "replicate", "--params", "-"}, R"({"modelId":"demo/llm","input":{}})", 0, "text: A lighthouse"},
      {{"generate", "freepik", "--image", pic, "--scale", "4x", "--repeat", "2"}, "", 0, "[job-2 freepik] result"},
      {{"run", runFile.string()}, "", 0, "[job-2 gemini] result"},
      {{"generate", "freepik", "--mode", "magnific", "--set", "referenceFile=data:image/png"},
       "",
       1,
       "job-1 freepik: error: invalid referenceFile data URL\n  job-1 freepik: code: invalid_request\n"},
      {{"generate", "gemini", "--image", pic, "--prompt", "war [finishReason=IMAGE_SAFETY]"},
       "",
       1,
       "job-1 gemini: error: failed to extract image data from Gemini response\n"
       "  job-1 gemini: code: content_blocked (IMAGE_SAFETY)\n"},
      {{"generate", "replicate", "--params", "-"},
       R"({"modelId":"demo/nsfw-xl","isOfficialModel":true,"input":{}})",
       1,
       "code: content_blocked (NSFW)"},
      {{"ping"}, "", 0, "pong from 127.0.0.1:"},
      {{"health"}, "", 0, R"(200 {"status":"ok","version":")" + std::string(sidecar::kVersion) + "\"}"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    ChildResult r = Client(tc.args, tc.stdinText);
    EXPECT_EQ(r.status, tc.status) << r.out << r.err;
    // A job's error is told on standard error, the rest on standard output.
    EXPECT_THAT(tc.status == 1 ? r.err : r.out, HasSubstr(tc.says));
    EXPECT_EQ(ReadFile(pic), picture) << "the user's picture is never consumed";
  }
  // --json health prints the answer as JSON, one line.
  ChildResult health = Client({"--json", "health"});
  EXPECT_EQ(health.status, 0);
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(health.out, ec);
  ASSERT_FALSE(ec) << health.out;
  ASSERT_TRUE(v.is_object()) << health.out;
  EXPECT_EQ(v.at("status"), "ok");
  EXPECT_EQ(Lines(health.out).size(), 1u);
}

// A key the service refuses fails every job alike: the status tells it apart from other failures,
// whichever job it was among several.
TEST(ClientExitStatus, AuthOrQuotaIsFourOtherFailuresOne) {
  FakeServices fakes({.replicatePolls = 0, .freepikPolls = 0, .geminiDelay = 0ms});
  SidecarProcess proc(
      {.prefsJson = R"({"replicateApiKey":"r8_wrong","geminiApiKey":"demo-gemini-key"})", .env = fakes.Env()});
  ASSERT_TRUE(proc.Start());
  TempDir dir;
  const std::string pic = dir.Write("p.png", sidecar::testing::MakePng(8, 8, {1, 2, 3}, {4, 5, 6})).string();
  const std::string refused = "gemini --image " + pic + " --prompt [finishReason=SAFETY]";
  const auto runFile =
      dir.Write("mixed.run", refused + "\nreplicate --params " +
                                 dir.Write("r.json", R"({"modelId":"demo/m","input":{}})").string() + "\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {{"generate", "replicate", "--params", (dir / "r.json").string()}, 4, "  job-1 replicate: code: auth\n"},
      {{"generate", "gemini", "--image", pic, "--prompt", "[finishReason=SAFETY]"},
       1,
       "  job-1 gemini: code: content_blocked (SAFETY)\n"},
      {{"run", runFile.string()}, 4, "  job-2 replicate: code: auth\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    std::vector<std::string> args = tc.args;
    args.insert(args.begin(), {ClientBinary(), "--port", std::to_string(proc.Port())});
    ChildResult r = RunChild({.args = args});
    EXPECT_EQ(r.status, tc.status) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr(tc.says));  // errors go to standard error
  }
  // --help tells the statuses.
  ChildResult help = RunChild({.args = {ClientBinary(), "--help"}});
  EXPECT_THAT(help.out, HasSubstr("4 a job failed with the code auth or quota"));
}

// A picture named by "imagePath" in a params file or with --set is handed over as a copy, like one
// given with --image: the job gets the picture (Magnific fails without one), the user keeps the file.
TEST_F(ClientOnSidecarTest, APictureNamedInTheParamsIsHandedOverAsACopy) {
  const std::string picture = sidecar::testing::MakePng(8, 8, {9, 8, 7}, {6, 5, 4});
  const std::string pic = (dir / "keep.png").string();
  const auto params = dir.Write("magnific.json", R"({"mode":"magnific","scale":"2x","imagePath":")" + pic + R"("})");
  const auto runFile = dir.Write("set.run", "freepik --mode magnific --scale 2x --set imagePath=" + pic + "\n");
  const std::vector<std::string> cases[] = {
      {"generate", "freepik", "--params", params.string()},
      {"generate", "freepik", "--mode", "magnific", "--scale", "2x", "--set", "imagePath=" + pic},
      {"run", runFile.string()},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    dir.Write("keep.png", picture);
    ChildResult r = Client(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("[job-1 freepik] result"));
    EXPECT_EQ(ReadFile(pic), picture) << "the user's picture is never consumed";
  }
}

// A sidecar started with a token is reached with the one in the client's environment.
TEST(ClientToken, APortWithATokenUsesTheEnvironment) {
  const std::string token = "c0ffee0123456789";
  SidecarProcess proc({.env = {{"ORVANE_SIDECAR_TOKEN", token}}});
  ASSERT_TRUE(proc.Start());
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    int status;
    std::string says;
  } cases[] = {
      {{{"ORVANE_SIDECAR_TOKEN", token}}, 0, ""},
      {{}, 3, ": it requires a connection token (set ORVANE_SIDECAR_TOKEN)\n"},
      {{{"ORVANE_SIDECAR_TOKEN", "c0ffee0123456780"}}, 3, ": it refused the connection token\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.says);
    ChildResult r = RunChild({.args = {ClientBinary(), "--port", std::to_string(proc.Port()), "ping"}, .env = tc.env});
    EXPECT_EQ(r.status, tc.status) << r.out << r.err;
    if (!tc.says.empty()) {
      EXPECT_THAT(r.err, ::testing::EndsWith(tc.says));
    }
  }
}

// The client's own sidecar is started with -no-pid-file and a fresh random token in its environment
// (never on its command line, nor the one the client's environment holds), and the client uses it.
TEST(ClientToken, ItsOwnSidecarGetsAFreshTokenEachRun) {
  TempDir dir;
  const fs::path seen = dir / "seen.txt";
  const fs::path sidecar = fs::path(ClientBinary()).parent_path() / "orvane-sidecar";
  const fs::path wrapper =
      dir.Write("sidecar.sh", "#!/bin/sh\nprintf '%s\\n%s\\n' \"$ORVANE_SIDECAR_TOKEN\" \"$*\" >> '" + seen.string() +
                                  "'\nexec '" + sidecar.string() + "' \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  const auto prefs = dir.Write("preferences.json", "{}");
  for (int run = 0; run < 2; ++run) {
    ChildResult r =
        RunChild({.args = {ClientBinary(), "--sidecar", wrapper.string(), "--prefs-path", prefs.string(), "ping"},
                  .env = {{"ORVANE_SIDECAR_TOKEN", "from-the-users-environment"}}});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  const std::vector<std::string> lines = Lines(ReadFile(seen));
  ASSERT_EQ(lines.size(), 4u) << ReadFile(seen);
  for (int run = 0; run < 2; ++run) {
    EXPECT_THAT(lines[2 * run], ::testing::MatchesRegex("[0-9a-f]{64}"));
    EXPECT_EQ(lines[2 * run + 1], "-no-pid-file -prefs-path " + prefs.string());
  }
  EXPECT_NE(lines[0], lines[2]) << "a fresh token for every sidecar";
}

// A client that starts its own sidecar on the desktop application's preferences file disturbs
// nothing: the application's sidecar keeps running, keeps its PID file and finishes its job.
TEST(ClientBesideTheApplication, TheApplicationsSidecarKeepsRunning) {
  FakeServices fakes({.replicatePolls = 1, .freepikPolls = 0, .geminiDelay = 0ms});
  TempDir cache;
  SidecarProcess app({.prefsJson = fakes.PreferencesJson(cache.str()), .env = fakes.Env()});
  ASSERT_TRUE(app.Start());
  const fs::path pidFile = app.Dir() / "temp" / "sidecar.pid";
  ASSERT_EQ(ReadFile(pidFile), std::to_string(app.Pid()));
  WsTestClient application;
  ASSERT_TRUE(application.Connect(app.Port()));
  application.Send(R"({"type":"generate","id":"app-1","provider":"replicate",)"
                   R"("params":{"modelId":"demo/pixel-diffusion","isOfficialModel":true,"input":{"prompt":"x"}}})");
  ASSERT_TRUE(application.ReceiveJson()) << "the application's job is under way";

  const auto pic = cache.Write("in/mine.png", sidecar::testing::MakePng(8, 8, {1, 2, 3}, {4, 5, 6}));
  ChildResult r = RunChild({.args = {ClientBinary(), "--prefs-path", app.PrefsPath().string(), "generate", "gemini",
                                     "--image", pic.string(), "--prompt", "night"},
                            .env = fakes.Env()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("[job-1 gemini] result"));

  EXPECT_TRUE(app.Running());
  EXPECT_EQ(ReadFile(pidFile), std::to_string(app.Pid())) << "the PID file still names the application's sidecar";
  auto closing = application.ReceiveClosing("app-1");
  ASSERT_TRUE(closing.has_value());
  EXPECT_EQ(closing->at("type").as_string(), "result") << json::serialize(*closing);
}

TEST_F(ClientOnSidecarTest, MistakesAreOneLineWithTheirStatus) {
  const auto bad = dir.Write("bad.json", "{\"prompt\":");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {{"--port", "1", "ping"}, 3, "orvane-client: cannot connect to the sidecar at 127.0.0.1:1: "},
      {{"--sidecar", "/nonexistent/orvane-sidecar", "ping"},
       3,
       "orvane-client: cannot start the sidecar /nonexistent/orvane-sidecar: "},
      {{"--sidecar", "/bin/true", "health"},
       3,
       "orvane-client: the sidecar /bin/true exited before printing its port (status 0)\n"},
      {{"--sidecar", "/bin/false", "health"},
       3,
       "orvane-client: the sidecar /bin/false exited before printing its port (status 1)\n"},
      {{"--sidecar", "/tmp", "health"}, 3, "orvane-client: cannot start the sidecar /tmp: is a directory\n"},
      {{"generate", "midjourney"},
       2,
       R"(orvane-client: unknown provider "midjourney" (expected replicate, freepik or gemini))"},
      {{"generate", "gemini", "--params", bad.string()},
       2,
       "orvane-client: --params: " + bad.string() + " is not JSON: "},
      // Refused before a sidecar is started: nothing is sent.
      {{"--sidecar", "/nonexistent/orvane-sidecar", "generate", "gemini", "--prompt", "cat"},
       2,
       "orvane-client: gemini needs a picture: --image FILE (or imageData in --params)"},
      {{"--sidecar", "/nonexistent/orvane-sidecar", "generate", "freepik", "--mode", "magnific"},
       2,
       "orvane-client: freepik magnific needs a picture: --image FILE (or imageData in --params)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    std::vector<std::string> args{ClientBinary()};
    args.insert(args.end(), tc.args.begin(), tc.args.end());
    ChildResult r = RunChild({.args = args});
    EXPECT_EQ(r.status, tc.status);
    EXPECT_THAT(r.err, ::testing::StartsWith(tc.says));
    EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// Every picture a job names is checked before anything starts, wherever it is named, with or
// without --json: what is wrong with it on standard error, status 2, nothing on standard output.
TEST(ClientPictures, AnUnusablePictureIsToldBeforeAnythingStarts) {
  TempDir dir;
  const std::string missing = (dir / "gone.png").string();
  const std::string folder = (dir / "a-folder").string();
  fs::create_directories(folder);
  // Unreadable even by root: a write-only entry of /proc/sys; for others, a file without permissions.
  std::string unreadable = "/proc/sys/vm/compact_memory";
  if (::geteuid() != 0) {
    unreadable = dir.Write("locked.png", "png").string();
    fs::permissions(unreadable, fs::perms::none);
  }
  struct Case {
    std::string picture;
    std::string says;
  } cases[] = {
      {missing, missing + ": no such file"},
      {folder, folder + ": is a directory, not a picture"},
      {"/dev/null", "/dev/null: is a character device, not a picture"},
      {unreadable, unreadable + ": Permission denied"},
  };
  for (const auto& tc : cases) {
    if (!fs::exists(tc.picture) && tc.picture != missing) continue;
    const auto params = dir.Write("p.json", R"({"imagePath":")" + tc.picture + R"("})");
    const auto runFile = dir.Write("j.run", "gemini --image " + tc.picture + "\n");
    const std::vector<std::string> named[] = {
        {"generate", "gemini", "--image", tc.picture},
        {"generate", "freepik", "--mode", "magnific", "--params", params.string()},
        {"run", runFile.string()},
    };
    for (const auto& job : named) {
      for (const bool json : {false, true}) {
        SCOPED_TRACE(::testing::PrintToString(job) + (json ? " --json" : ""));
        std::vector<std::string> args{ClientBinary(), "--sidecar", "/nonexistent/orvane-sidecar"};
        if (json) args.push_back("--json");
        args.insert(args.end(), job.begin(), job.end());
        ChildResult r = RunChild({.args = args});
        EXPECT_EQ(r.status, 2);
        EXPECT_THAT(r.err, HasSubstr(tc.says));
        EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
        EXPECT_EQ(r.out, "");
      }
    }
  }
}

// --port to a web server that is not a sidecar: said in one line, status 3, and with --json one
// JSON object on standard output (never the server's page).
TEST(ClientPort, AServerThatIsNoSidecarIsSaidToBeNone) {
  sidecar::testing::FakeHttpServer web;
  web.RoutePrefix("*", "/", [](const sidecar::testing::FakeRequest&) {
    return sidecar::testing::FakeResponse{
        404, "<!DOCTYPE html>\n<html><body><h1>Not Found</h1></body></html>\n", {{"Content-Type", "text/html"}}};
  });
  const std::string port = std::to_string(web.Port());
  const std::string says = "127.0.0.1:" + port + " is not an orvane-sidecar (HTTP 404)";
  const std::vector<std::string> commands[] = {{"health"}, {"ping"}, {"generate", "replicate", "--model", "o/m"}};
  for (const auto& command : commands) {
    for (const bool json : {false, true}) {
      SCOPED_TRACE(::testing::PrintToString(command) + (json ? " --json" : ""));
      std::vector<std::string> args{ClientBinary(), "--port", port};
      if (json) args.push_back("--json");
      args.insert(args.end(), command.begin(), command.end());
      ChildResult r = RunChild({.args = args});
      EXPECT_EQ(r.status, 3);
      EXPECT_EQ(r.err, "orvane-client: " + says + "\n");
      if (!json) {
        EXPECT_EQ(r.out, "");
        continue;
      }
      boost::system::error_code ec;
      const json::value v = json::parse(r.out, ec);
      ASSERT_FALSE(ec) << r.out;
      EXPECT_EQ(Lines(r.out).size(), 1u) << r.out;
      ASSERT_TRUE(v.is_object()) << r.out;
      EXPECT_EQ(v.at("error").as_string(), says) << r.out;
    }
  }
}

// A preferences file that cannot serve the jobs is reported before any job starts (and before a
// sidecar could create its folders beside a file that is not there): which file, what is wrong,
// what to add.
TEST(ClientPreferences, SaysWhichFileAndWhatToFix) {
  TempDir dir;
  const auto pic = dir.Write("in.png", "png").string();
  const std::string missing = (dir / "nowhere" / "preferences.json").string();
  const auto broken = dir.Write("broken.json", "{\n  \"geminiApiKey\": \"k\",\n  \"freepikApiKey\": }\n");
  const auto wrongType = dir.Write("typed.json", R"({"geminiApiKey": 5})");
  const auto keys = dir.Write("keys.json", R"({"GEMINIAPIKEY": "g", "replicateApiKey": ""})");
  struct Case {
    std::string prefs;
    std::vector<std::string> job;
    std::string says;
  } cases[] = {
      {missing,
       {"gemini", "--image", pic},
       "orvane-client: preferences file " + missing +
           " does not exist (name the desktop application's preferences.json with --prefs-path)\n"},
      {broken.string(),
       {"gemini", "--image", pic},
       "orvane-client: preferences file " + broken.string() +
           " is not valid JSON at line 3, column 20: syntax error\n"},
      {wrongType.string(),
       {"gemini", "--image", pic},
       "orvane-client: preferences file " + wrongType.string() + " is broken: "},
      {keys.string(),
       {"replicate", "--model", "o/m"},
       "orvane-client: preferences file " + keys.string() +
           R"( has no replicateApiKey for the replicate job: add "replicateApiKey": "<your key>")" + "\n"},
      {keys.string(),
       {"freepik", "--prompt", "x"},
       "orvane-client: preferences file " + keys.string() + " has no freepikApiKey"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.prefs + " " + tc.job[0]);
    std::vector<std::string> args{ClientBinary(), "--sidecar", "/nonexistent/orvane-sidecar",
                                  "--prefs-path", tc.prefs,    "generate"};
    args.insert(args.end(), tc.job.begin(), tc.job.end());
    ChildResult r = RunChild({.args = args});
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, ::testing::StartsWith(tc.says));
    EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(dir / "nowhere")) << "nothing is created beside a preferences file that is not there";

  // The key a job needs is there (matched as the sidecar matches it): on to starting the sidecar.
  ChildResult r = RunChild({.args = {ClientBinary(), "--sidecar", "/nonexistent/orvane-sidecar", "--prefs-path",
                                     keys.string(), "generate", "gemini", "--image", pic}});
  EXPECT_EQ(r.status, 3);
  EXPECT_THAT(r.err, HasSubstr("cannot start the sidecar /nonexistent/orvane-sidecar"));
}

// A sidecar that goes away ends the jobs it was running as failed, told once on standard error.
TEST(ClientSidecarGone, RunningJobsFailWithOneMessage) {
  FakeServices fakes({.freepikPolls = 100});
  TempDir cache;
  SidecarProcess sidecar({.prefsJson = fakes.PreferencesJson(cache.str()), .env = fakes.Env()});
  ASSERT_TRUE(sidecar.Start());
  auto client = std::async(std::launch::async, [&] {
    return RunChild({.args = {ClientBinary(), "--port", std::to_string(sidecar.Port()), "generate", "freepik",
                              "--prompt", "x", "--repeat", "2"}});
  });
  ASSERT_TRUE(fakes.Server().WaitForRequest(2, 10s)) << "both jobs reached the service";
  sidecar.Signal(SIGTERM);
  ChildResult r = client.get();
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
  EXPECT_THAT(r.err, ::testing::StartsWith("orvane-client: "));
  EXPECT_THAT(r.out, HasSubstr("[job-1 freepik] error"));
  EXPECT_THAT(r.out, HasSubstr("[job-2 freepik] error"));
  EXPECT_THAT(r.out, Not(HasSubstr("sidecar: "))) << "the reason is told once, on standard error";
}

// A client copied away from the sidecar it was built beside looks on PATH, and otherwise says what
// to do.
TEST(ClientAlone, FindsTheSidecarOnPathOrSaysUseSidecar) {
  TempDir dir;
  fs::create_directories(dir / "alone");
  fs::create_directories(dir / "installed");
  const fs::path client = dir / "alone" / "orvane-client";
  fs::copy_file(ClientBinary(), client);
  fs::permissions(client, fs::perms::owner_all);
  fs::create_symlink(fs::path(ClientBinary()).parent_path() / "orvane-sidecar", dir / "installed" / "orvane-sidecar");
  const auto prefs = dir.Write("preferences.json", "{}");

  ChildResult r = RunChild({.args = {client.string(), "--prefs-path", prefs.string(), "health"},
                            .env = {{"PATH", (dir / "nothing").string() + "::/usr/bin"}}});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "orvane-client: no orvane-sidecar at " + (dir / "alone" / "orvane-sidecar").string() +
                       " nor on PATH: use --sidecar PATH to name the sidecar program\n");

  r = RunChild({.args = {client.string(), "--prefs-path", prefs.string(), "health"},
                .env = {{"PATH", "/usr/bin:" + (dir / "installed").string()}}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(R"(200 {"status":"ok")"));
}

// Ctrl-C on a client that started its own sidecar: the running job is cancelled, at the service
// too, and its sidecar is gone. SIGTERM takes the same path. Once the jobs are cancelled, the client
// ends by the signal itself, so that a shell loop running it stops as it does for any program.
class ClientInterrupt : public ::testing::TestWithParam<int> {};

TEST_P(ClientInterrupt, ASignalCancelsTheRunningJobs) {
  const int signal = GetParam();
  FakeServices fakes({.freepikPolls = 100});
  TempDir dir;
  const auto prefs = dir.Write("preferences.json", fakes.PreferencesJson((dir / "cache").string()));
  ChildResult r =
      RunChild({.args = {ClientBinary(), "--prefs-path", prefs.string(), "generate", "freepik", "--prompt", "x"},
                .env = fakes.Env(),
                .signalWhenSeen = "progress: ",
                .signal = signal});
  EXPECT_TRUE(r.signalled) << r.out << r.err;
  EXPECT_EQ(r.endedBy, signal) << r.status << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("[job-1 freepik] cancelled"));
  EXPECT_FALSE(fs::exists(dir / "temp" / "sidecar.pid")) << "the client's sidecar never takes the PID file";
  bool deleted = false;
  for (std::size_t n = 1; !deleted; ++n) {
    auto req = fakes.Server().WaitForRequest(n, 5s);
    if (!req) break;
    deleted = req->method == "DELETE";
  }
  EXPECT_TRUE(deleted) << "the task was cancelled at the service";
}

INSTANTIATE_TEST_SUITE_P(CtrlCAndSigterm, ClientInterrupt, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == SIGINT ? std::string("CtrlC") : std::string("Sigterm");
                         });

}  // namespace
}  // namespace orvane::client

namespace orvane::client {
namespace {

// A sidecar that fetched the result of a job of a dead sidecar at its start tells the client that
// connects within the minute; the client prints it beside its own job.
TEST(ClientBesideTheApplication, PrintsAResultRecoveredForAnEarlierSidecar) {
  FakeServices fakes({.replicatePolls = 1, .freepikPolls = 0, .geminiDelay = 0ms});
  TempDir cache;
  const std::string prediction = fakes.AddPrediction(/*succeeded=*/true);
  SidecarProcess app({.prefsJson = fakes.PreferencesJson(cache.str()), .env = fakes.Env()});
  sidecar::TaskOwner gone = sidecar::TaskOwner::Self();
  gone.startTicks += 1;  // our pid, but another process
  app.Dir().Write("temp/sidecar-task-00000000000000f1.json",
                  sidecar::EncodeTaskRecord({"replicate", prediction, "old-job", "", sidecar::UnixMillis(), gone}));
  ASSERT_TRUE(app.Start());
  // Settled before the client connects: it hears of the result as a client connecting within the
  // minute does (the job of its own may end before a result still being fetched would come).
  const fs::path record = app.Dir() / "temp" / "sidecar-task-00000000000000f1.json";
  ASSERT_TRUE(sidecar::testing::WaitUntil([&] { return !fs::exists(record); }));

  const auto pic = cache.Write("in/mine.png", sidecar::testing::MakePng(8, 8, {1, 2, 3}, {4, 5, 6}));
  ChildResult r = RunChild({.args = {ClientBinary(), "--port", std::to_string(app.Port()), "generate", "gemini",
                                     "--image", pic.string(), "--prompt", "night"},
                            .env = fakes.Env()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("recovered: replicate job old-job\n  result: " + cache.str() + "/ai_result_"));
  EXPECT_THAT(r.out, HasSubstr("[job-1 gemini] result"));
}

}  // namespace
}  // namespace orvane::client
