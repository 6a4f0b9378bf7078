#include "sidecar/app/options.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sidecar/base/build_info.hpp"
#include "sidecar/base/version.hpp"

namespace sidecar {
namespace {

const std::string kUsage =
    "Usage of orvane-sidecar:\n"
    "  -prefs-path string\n"
    "    \toverride path to preferences.json\n"
    "  -version\n"
    "    \tprint the version, the commit and the build type, then exit\n";

ParsedCommandLine parse(std::vector<std::string> args) {
  std::vector<const char*> argv{"/opt/app/orvane-sidecar"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  return ParseCommandLine(static_cast<int>(argv.size()), argv.data());
}

TEST(OptionsTest, AcceptedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string wantPath;
  };
  const Case cases[] = {
      {{}, ""},
      {{"-prefs-path", "/x/preferences.json"}, "/x/preferences.json"},
      {{"-prefs-path=/x/preferences.json"}, "/x/preferences.json"},
      {{"--prefs-path", "/x/p.json"}, "/x/p.json"},
      {{"--prefs-path=/x/p.json"}, "/x/p.json"},
      {{"-prefs-path=a=b"}, "a=b"},                         // only the first "=" separates
      {{"-prefs-path="}, ""},                               // an empty value means the default
      {{"-prefs-path", "-h"}, "-h"},                        // the next argument is the value, whatever it is
      {{"-prefs-path", "a", "-prefs-path", "b"}, "b"},      // the last one counts
      {{"-prefs-path", "a", "rest", "-bogus"}, "a"},        // options end at the first other argument
      {{"stray", "-prefs-path", "a"}, ""},
      {{"-", "-prefs-path", "a"}, ""},                      // a lone dash is an argument
      {{"--", "-prefs-path", "a"}, ""},                     // "--" ends the options
      {{"-prefs-path", "a", "--", "-bogus"}, "a"},
      {{"-prefs-path", "-version"}, "-version"},            // a value, not the option
      {{"--", "--version"}, ""},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += "[" + a + "]";
    SCOPED_TRACE(trace);
    const ParsedCommandLine got = parse(c.args);
    const auto* opts = std::get_if<Options>(&got);
    ASSERT_NE(opts, nullptr) << std::get<OptionsExit>(got).text;
    EXPECT_EQ(opts->prefsPath, c.wantPath);
  }
}

TEST(OptionsTest, HelpAndFaultsEndTheProcess) {
  struct Case {
    std::vector<std::string> args;
    int wantStatus;
    std::string wantText;
  };
  const Case cases[] = {
      {{"-h"}, 0, kUsage},
      {{"-help"}, 0, kUsage},
      {{"--help"}, 0, kUsage},
      {{"--h"}, 0, kUsage},
      {{"-help=yes"}, 0, kUsage},
      {{"-prefs-path", "a", "-h"}, 0, kUsage},
      {{"-x"}, 2, "flag provided but not defined: -x\n" + kUsage},
      {{"--bogus=1"}, 2, "flag provided but not defined: -bogus\n" + kUsage},
      {{"-prefs"}, 2, "flag provided but not defined: -prefs\n" + kUsage},  // no abbreviations
      {{"-Prefs-Path", "a"}, 2, "flag provided but not defined: -Prefs-Path\n" + kUsage},
      {{"-prefs-path"}, 2, "flag needs an argument: -prefs-path\n" + kUsage},
      {{"--prefs-path"}, 2, "flag needs an argument: -prefs-path\n" + kUsage},
      {{"---prefs-path", "a"}, 2, "bad flag syntax: ---prefs-path\n" + kUsage},
      {{"-=a"}, 2, "bad flag syntax: -=a\n" + kUsage},
      {{"-x", "-h"}, 2, "flag provided but not defined: -x\n" + kUsage},  // the first fault wins
      {{"-v"}, 2, "flag provided but not defined: -v\n" + kUsage},
      {{"-x", "-version"}, 2, "flag provided but not defined: -x\n" + kUsage},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += "[" + a + "]";
    SCOPED_TRACE(trace);
    const ParsedCommandLine got = parse(c.args);
    const auto* exit = std::get_if<OptionsExit>(&got);
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->status, c.wantStatus);
    EXPECT_EQ(exit->text, c.wantText);
    EXPECT_FALSE(exit->toStdout);  // help and faults go to standard error, standard output is the port line's
  }
}

// -version (any spelling the parser takes for a flag) prints three lines on standard output: the
// program and its version, the commit, the build type.
TEST(OptionsTest, VersionPrintsVersionCommitAndBuildType) {
  const std::vector<std::vector<std::string>> commandLines = {
      {"-version"}, {"--version"}, {"-version=1"}, {"-prefs-path", "a", "--version"}, {"-version", "-x"}};
  for (const auto& args : commandLines) {
    SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
    const ParsedCommandLine got = parse(args);
    const auto* exit = std::get_if<OptionsExit>(&got);
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->status, 0);
    EXPECT_TRUE(exit->toStdout);
    EXPECT_EQ(exit->text, VersionText());
  }
  const std::string text = VersionText();
  EXPECT_TRUE(text.starts_with("orvane-sidecar " + std::string(kVersion) + "\ncommit ")) << text;
  EXPECT_TRUE(text.ends_with("\nbuild type " + std::string(kBuildType) + "\n")) << text;
  // The build stamps a real commit or says it could not: never an empty line.
  EXPECT_FALSE(kCommit.empty());
  EXPECT_NE(text.find("\ncommit " + std::string(kCommit) + "\n"), std::string::npos) << text;
  EXPECT_FALSE(kBuildType.empty());
}

}  // namespace
}  // namespace sidecar
