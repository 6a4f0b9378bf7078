// The client's command line: what each mistake is told and with which exit status, and the params
// object the convenience flags build for each provider.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "client/options.hpp"
#include "fakes/temp_dir.hpp"
#include "sidecar/base/build_info.hpp"
#include "sidecar/base/version.hpp"

namespace orvane::client {
namespace {

namespace json = boost::json;
using sidecar::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

std::expected<ClientOptions, CliExit> Parse(std::vector<std::string> args, std::string stdinText = "") {
  args.insert(args.begin(), "orvane-client");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  std::istringstream in(stdinText);
  return ParseCommandLine(static_cast<int>(argv.size()), argv.data(), in);
}

class ClientOptionsTest : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(ClientOptionsTest, MistakesEndWithOneLineAndStatus2) {
  dir.Write("list.json", "[1,2]");
  dir.Write("broken.json", "{\"prompt\":");
  dir.Write("bad.run", "# two jobs\ngemini --prompt a\nfreepik --bogus\n");
  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{}, "a command is required: generate, run, ping, health or demo"},
      {{"generate", "foo"}, R"(unknown provider "foo" (expected replicate, freepik or gemini))"},
      {{"generate"}, "provider"},
      {{"generate", "gemini", "--params", (dir / "missing.json").string()}, "--params: open"},
      {{"generate", "gemini", "--params", (dir / "broken.json").string()}, "is not JSON"},
      {{"generate", "gemini", "--params", (dir / "list.json").string()}, "must hold one JSON object"},
      {{"generate", "gemini", "--image", (dir / "nothere.png").string()}, "--image"},
      {{"generate", "replicate", "--input", "[1]"}, "--input must be one JSON object"},
      {{"generate", "gemini", "--set", "novalue"}, "expected key=value"},
      {{"generate", "gemini", "--repeat", "0"}, "--repeat"},
      {{"--port", "0", "ping"}, "--port"},
      {{"--port", "5", "--sidecar", "/x", "ping"}, "excludes"},
      {{"--json", "--plain", "ping"}, "excludes"},
      {{"--port", "5", "demo"}, "--port does not apply"},
      {{"run", (dir / "none.run").string()}, "cannot open"},
      {{"run", (dir / "bad.run").string()}, "bad.run:3:"},
      {{"launch"}, R"(unknown command "launch")"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    auto r = Parse(tc.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, kExitUsage);
    EXPECT_THAT(r.error().text, HasSubstr(tc.says));
    EXPECT_THAT(r.error().text, ::testing::StartsWith("orvane-client: "));
    EXPECT_THAT(r.error().text, Not(HasSubstr("\n")));
  }
}

TEST_F(ClientOptionsTest, HelpIsStatus0ForEveryCommand) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"generate", "--help"}, {"demo", "--help"}}) {
    SCOPED_TRACE(args[0]);
    auto r = Parse(args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, kExitOk);
    EXPECT_THAT(r.error().text, HasSubstr("Usage"));
  }
  EXPECT_THAT(Parse({"generate", "--help"}).error().text, HasSubstr("--prompt"));
}

// --version, with or without a command, prints the version, the commit and the build type (status 0,
// standard output). After "generate" it stays that command's Replicate model version (see the params
// test below).
TEST_F(ClientOptionsTest, VersionWithOrWithoutACommand) {
  const std::string want = "orvane-client " + std::string(sidecar::kVersion) + "\ncommit " +
                           std::string(sidecar::kCommit) + "\nbuild type " + std::string(sidecar::kBuildType) + "\n";
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--version"}, {"ping", "--version"}, {"--port", "5", "--version"}, {"--version", "generate"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = Parse(args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, kExitOk);
    EXPECT_EQ(r.error().text, want);
  }
}

TEST_F(ClientOptionsTest, GlobalOptionsAndCommands) {
  auto r = Parse({"--port", "4242", "--json", "ping"});
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->port, 4242);
  EXPECT_EQ(r->output, Output::Json);
  EXPECT_EQ(r->command, Command::Ping);

  r = Parse({"health", "--sidecar", "/opt/sc", "--prefs-path", "/p/preferences.json", "--plain"});
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->command, Command::Health);
  EXPECT_EQ(r->sidecarPath, "/opt/sc");
  EXPECT_EQ(r->prefsPath, "/p/preferences.json");
  EXPECT_EQ(r->output, Output::Plain);
}

// The params each provider reads, from the flags a user types.
TEST_F(ClientOptionsTest, FlagsBuildTheParamsEachProviderReads) {
  const std::string pic = dir.Write("in.png", "png").string();
  struct Case {
    std::vector<std::string> args;
    std::string params;
    bool image = false;
  } cases[] = {
      {{"replicate", "--model", "o/m", "--prompt", "a cat", "--ratio", "16:9"},
       R"({"modelId":"o/m","isOfficialModel":true,"input":{"prompt":"a cat","aspect_ratio":"16:9"}})"},
      {{"replicate", "--model", "o/m", "--version", "v1", "--input", R"({"steps":4})"},
       R"({"modelId":"o/m","version":"v1","isOfficialModel":false,"input":{"steps":4}})"},
      {{"replicate", "--model", "o/m", "--image", pic},
       R"({"modelId":"o/m","isOfficialModel":true,"input":{"image":"data:image/jpeg;base64,__QV_IMAGE_B64__"}})", true},
      {{"replicate", "--model", "o/m", "--image", pic, "--image-key", "img", "--input", R"({"img":"keep"})"},
       R"({"modelId":"o/m","isOfficialModel":true,"input":{"img":"keep"}})", true},
      {{"freepik", "--prompt", "a cat", "--ratio", "16:9", "--resolution", "4k"},
       R"({"prompt":"a cat","aspectRatio":"16:9","resolution":"4k","mode":"mystic"})"},
      {{"freepik", "--image", pic, "--scale", "4x", "--set", "creativity=3", "--set", "engine=magnific_illusio"},
       R"({"scale":"4x","creativity":3,"engine":"magnific_illusio"})", true},
      {{"gemini", "--image", pic, "--mode", "text"}, R"({"mode":"text"})", true},
      {{"gemini", "--image", pic, "--prompt", "night", "--model", "Nano Banana 2 (Gemini)", "--set", "seed=7"},
       R"j({"prompt":"night","model":"Nano Banana 2 (Gemini)","seed":7})j", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    std::vector<std::string> args{"generate"};
    args.insert(args.end(), tc.args.begin(), tc.args.end());
    auto r = Parse(args);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    ASSERT_EQ(r->jobs.size(), 1u);
    EXPECT_EQ(r->jobs[0].provider, tc.args[0]);
    EXPECT_EQ(json::value(r->jobs[0].params), json::parse(tc.params)) << json::serialize(r->jobs[0].params);
    EXPECT_EQ(r->jobs[0].imageFile.has_value(), tc.image);
    // The user's file is never named in the params: each job hands over a copy of its own.
    EXPECT_FALSE(r->jobs[0].params.contains("imagePath"));
  }
}

TEST_F(ClientOptionsTest, ParamsFromAFileOrStdinUnderTheFlags) {
  const auto file = dir.Write("p.json", R"({"prompt":"from file","seed":1})");
  auto r = Parse({"generate", "gemini", "--params", file.string(), "--prompt", "from flag", "--repeat", "3"});
  ASSERT_TRUE(r.has_value()) << r.error().text;
  ASSERT_EQ(r->jobs.size(), 3u);
  EXPECT_EQ(json::value(r->jobs[2].params), json::parse(R"({"prompt":"from flag","seed":1})"));

  r = Parse({"generate", "replicate", "--params", "-"}, R"({"modelId":"o/m","input":{"x":1}})");
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(json::value(r->jobs[0].params), json::parse(R"({"modelId":"o/m","input":{"x":1},"isOfficialModel":true})"));
}

TEST_F(ClientOptionsTest, RunFileHoldsOneJobPerLine) {
  const auto file = dir.Write("jobs.run",
                              "# side by side\n\n"
                              "gemini --mode text --set imageData=SU1H\n"
                              "  freepik --prompt \"a quiet harbour\" --repeat 2\n");
  auto r = Parse({"run", file.string()});
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->command, Command::Run);
  ASSERT_EQ(r->jobs.size(), 3u);
  EXPECT_EQ(r->jobs[0].provider, "gemini");
  EXPECT_EQ(json::value(r->jobs[1].params), json::parse(R"({"prompt":"a quiet harbour","mode":"mystic"})"));
  EXPECT_EQ(r->jobs[2].provider, "freepik");
}

}  // namespace
}  // namespace orvane::client
