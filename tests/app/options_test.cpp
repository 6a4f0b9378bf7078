/*
 * Checks how the sidecar turns its command line, its environment and a token file into settings.
 * Argument lists go through parse(), whose result is one of two things: Options when the program
 * should run, or OptionsExit, with a status, a text and a choice of stream, when it should end.
 * The log level and token tests go one step further and hand Options to ChooseLogLevel and
 * LoadToken. Those two get the environment value as a plain pointer, null for unset, so no test
 * has to change the process environment.
 */
#include "sidecar/app/options.hpp"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/temp_dir.hpp"
#include "sidecar/base/build_info.hpp"
#include "sidecar/base/version.hpp"

namespace sidecar {
namespace {

// Compared in full, tabs and line breaks included, so a change to the help text has to be made
// here as well. A command-line fault is expected to print its one-line message followed by exactly
// this text.
const std::string kUsage =
    "Usage of orvane-sidecar:\n"
    "  -log-level string\n"
    "    \tlowest level of log record written: debug, info, warn or error (default error,\n"
    "    \tor ORVANE_SIDECAR_LOG_LEVEL)\n"
    "  -no-pid-file\n"
    "    \tneither stop an instance named by the PID file nor write one\n"
    "  -prefs-path string\n"
    "    \toverride path to preferences.json\n"
    "  -token-file string\n"
    "    \tfile holding the token the WebSocket upgrade requires\n"
    "  -version\n"
    "    \tprint the version, the commit and the build type, then exit\n";

// Builds an argv from the given arguments. The pointers lead into args, which is gone once this
// returns, so the result has to own its strings. There is no null pointer at the end of argv: the
// parser must stop by the count.
ParsedCommandLine parse(std::vector<std::string> args) {
  // The program name takes slot 0, so an empty argument list still gives a count of 1.
  std::vector<const char*> argv{"/opt/app/orvane-sidecar"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  return ParseCommandLine(static_cast<int>(argv.size()), argv.data());
}

// Each row must parse to Options. Rows where options end early expect the path given before that
// point: after "stray" the path stays empty, and after "--" even -bogus is no fault.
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
      {{"-prefs-path=a=b"}, "a=b"},                     // only the first "=" separates
      {{"-prefs-path="}, ""},                           // an empty value means the default
      {{"-prefs-path", "-h"}, "-h"},                    // the next argument is the value, whatever it is
      {{"-prefs-path", "a", "-prefs-path", "b"}, "b"},  // the last one counts
      {{"-prefs-path", "a", "rest", "-bogus"}, "a"},    // options end at the first other argument
      {{"stray", "-prefs-path", "a"}, ""},
      {{"-", "-prefs-path", "a"}, ""},   // a lone dash is an argument
      {{"--", "-prefs-path", "a"}, ""},  // "--" ends the options
      {{"-prefs-path", "a", "--", "-bogus"}, "a"},
      {{"-prefs-path", "-version"}, "-version"},  // a value, not the option
      {{"--", "--version"}, ""},
  };
  for (const Case& c : cases) {
    // Brackets around each argument keep the boundaries visible when a row fails: "-prefs-path=a"
    // and "-prefs-path", "a" would otherwise be easy to confuse.
    std::string trace;
    for (const auto& a : c.args) trace += "[" + a + "]";
    SCOPED_TRACE(trace);
    const ParsedCommandLine got = parse(c.args);
    const auto* opts = std::get_if<Options>(&got);
    // The assertion must come before opts is used, since get_if gives null for the other
    // alternative. The streamed std::get is evaluated only on failure, when the result does hold
    // an OptionsExit; on success it would throw.
    ASSERT_NE(opts, nullptr) << std::get<OptionsExit>(got).text;
    EXPECT_EQ(opts->prefsPath, c.wantPath);
  }
}

// Help ends with status 0 and a fault with status 2, both with the usage text. Arguments count in
// order, so "-prefs-path a -h" still reaches the help, while "-x -h" stops at the fault.
TEST(OptionsTest, HelpAndFaultsEndTheProcess) {
  struct Case {
    std::vector<std::string> args;
    int wantStatus;
    std::string wantText;
  };
  // Messages name the flag with a single dash however it was typed, and without its value:
  // "--bogus=1" is reported as "-bogus". Three dashes, or a dash with no name before "=", are a
  // syntax fault and are quoted as typed.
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
  // In the last row -version ends the parsing before the unknown -x is looked at. The opposite
  // order is a fault, as the test above expects.
  const std::vector<std::vector<std::string>> commandLines = {
      {"-version"}, {"--version"}, {"-version=1"}, {"-prefs-path", "a", "--version"}, {"-version", "-x"}};
  for (const auto& args : commandLines) {
    // Shows at most two arguments, and front() needs every list to have at least one.
    SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
    const ParsedCommandLine got = parse(args);
    const auto* exit = std::get_if<OptionsExit>(&got);
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->status, 0);
    EXPECT_TRUE(exit->toStdout);
    EXPECT_EQ(exit->text, VersionText());
  }
  // The start, the end and the commit line are checked separately, each with its line breaks, so
  // that a part in the wrong place or joined to its neighbour fails.
  const std::string text = VersionText();
  EXPECT_TRUE(text.starts_with("orvane-sidecar " + std::string(kVersion) + "\ncommit ")) << text;
  EXPECT_TRUE(text.ends_with("\nbuild type " + std::string(kBuildType) + "\n")) << text;
  // The build stamps a real commit or says it could not: never an empty line.
  EXPECT_FALSE(kCommit.empty());
  EXPECT_NE(text.find("\ncommit " + std::string(kCommit) + "\n"), std::string::npos) << text;
  // Needed besides the ends_with check, which an empty build type would pass too.
  EXPECT_FALSE(kBuildType.empty());
}

// Covers the flag -no-pid-file and the option -token-file, alone and mixed with -prefs-path, so
// that one option cannot disturb the field of another.
TEST(OptionsTest, LauncherAdditions) {
  struct Case {
    std::vector<std::string> args;
    bool wantNoPIDFile;
    std::string wantTokenFile;
    std::string wantPath;
  };
  // A boolean flag takes a value only after "=". In "-no-pid-file false" the second word is
  // therefore the first plain argument and ends the options, leaving the flag true. With "=0" and
  // then "=T" the last one counts, which gives true.
  const Case cases[] = {
      {{}, false, "", ""},
      {{"-no-pid-file"}, true, "", ""},
      {{"--no-pid-file", "-prefs-path", "p"}, true, "", "p"},
      {{"-no-pid-file=true"}, true, "", ""},
      {{"-no-pid-file=false"}, false, "", ""},
      {{"-no-pid-file=0", "-no-pid-file=T"}, true, "", ""},
      {{"-no-pid-file", "false"}, true, "", ""},  // a boolean flag never takes the next argument
      {{"-token-file", "/run/t", "-prefs-path=p"}, false, "/run/t", "p"},
      {{"--token-file=/run/t"}, false, "/run/t", ""},
      {{"-prefs-path", "p", "-no-pid-file", "-token-file", "t"}, true, "t", "p"},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += "[" + a + "]";
    SCOPED_TRACE(trace);
    const ParsedCommandLine got = parse(c.args);
    const auto* opts = std::get_if<Options>(&got);
    ASSERT_NE(opts, nullptr) << std::get<OptionsExit>(got).text;
    EXPECT_EQ(opts->noPIDFile, c.wantNoPIDFile);
    EXPECT_EQ(opts->tokenFile, c.wantTokenFile);
    EXPECT_EQ(opts->prefsPath, c.wantPath);
  }
  // An unknown word and an empty value are both refused. An empty boolean does not mean the
  // default, unlike an empty -prefs-path.
  for (std::vector<std::string> args : {std::vector<std::string>{"-no-pid-file=yes"}, {"-no-pid-file="}}) {
    const ParsedCommandLine got = parse(args);
    const auto* exit = std::get_if<OptionsExit>(&got);
    ASSERT_NE(exit, nullptr) << args[0];
    EXPECT_EQ(exit->status, 2);
    // "-no-pid-file=" is 13 characters long, so substr(13) leaves the value alone: "yes" for the
    // first list and nothing for the second.
    EXPECT_EQ(exit->text,
              "invalid boolean value \"" + args[0].substr(13) + "\" for -no-pid-file: parse error\n" + kUsage);
  }
}

// The option is looked at first, then the environment, then the default, error. Names match in any
// case, as "DEBUG" and "Warn" show.
TEST(OptionsTest, LogLevelFromTheOptionThenTheEnvironment) {
  struct Case {
    std::vector<std::string> args;
    const char* env;
    log::Level want;
    // The environment value that was passed over as unknown. It stays empty for an empty variable,
    // and also when the option decides, even if the variable holds "nonsense".
    std::string wantIgnored;
  };
  const Case cases[] = {
      {{}, nullptr, log::Level::Error, ""},
      {{"-log-level", "info"}, nullptr, log::Level::Info, ""},
      {{"--log-level=DEBUG"}, "error", log::Level::Debug, ""},  // the option wins
      {{"-log-level=warn"}, "nonsense", log::Level::Warn, ""},
      {{}, "Warn", log::Level::Warn, ""},
      {{}, "", log::Level::Error, ""},
      {{}, "verbose", log::Level::Error, "verbose"},  // ignored, and said in the log
  };
  for (const Case& c : cases) {
    // The environment pointer may be null, and a std::string must not be built from null.
    SCOPED_TRACE(c.args.empty() ? std::string(c.env ? c.env : "(unset)") : c.args[0]);
    const ParsedCommandLine got = parse(c.args);
    const auto* opts = std::get_if<Options>(&got);
    ASSERT_NE(opts, nullptr) << std::get<OptionsExit>(got).text;
    // Fresh for each row, so a value reported by one row cannot show up in the next.
    std::string ignored;
    EXPECT_EQ(ChooseLogLevel(*opts, c.env, ignored), c.want);
    EXPECT_EQ(ignored, c.wantIgnored);
  }
  // An unknown level on the command line ends the process, whereas the same mistake in the
  // environment only falls back to error.
  const ParsedCommandLine bad = parse({"-log-level", "loud"});
  const auto* exit = std::get_if<OptionsExit>(&bad);
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->status, 2);
  EXPECT_EQ(exit->text, "invalid value \"loud\" for flag -log-level: debug, info, warn or error\n" + kUsage);
}

// A token file, when named, decides alone: an empty one is refused even though the environment
// holds a usable token. The file's trailing line ends are dropped before the token is judged.
TEST(OptionsTest, TokenFromTheFileOrTheEnvironment) {
  testing::TempDir dir;
  // A token file is its owner's alone; one that others may read is refused.
  const auto secret = [&](const char* name, const std::string& content, mode_t mode = 0600) {
    const std::string path = dir.Write(name, content).string();
    // The mode is set explicitly, so it does not depend on the umask or on how the file was
    // created.
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  };
  const std::string plain = secret("plain", "s3cret-s3cret-s3cret");
  const std::string lf = secret("lf", "s3cret-s3cret-s3cret\n");
  const std::string crlf = secret("crlf", "s3cret-s3cret-s3cret\r\n");
  const std::string empty = secret("empty", "");
  const std::string blank = secret("blank", "\n\n");
  const std::string inner = secret("inner", "s3\ncret\n");
  // Also shorter than 16 characters, yet the expected fault is about the characters: that check
  // comes before the one on length.
  const std::string comma = secret("comma", "a,b");
  const std::string huge = secret("huge", std::string(5000, 'a'));
  // 15 characters, one below the minimum.
  const std::string shortOne = secret("short", "fifteen-chars15");
  const std::string open = secret("open", "s3cret-s3cret-s3cret", 0644);
  const std::string groupReadable = secret("group", "s3cret-s3cret-s3cret", 0640);
  const std::string missing = dir.str() + "/missing";
  struct Case {
    std::string file;
    const char* env;
    std::optional<std::string> want;  // nullopt with `fault` empty: no token
    std::string fault;                // the start of the message when it is refused
  };
  // An empty variable is refused here, while an empty log level variable counts as unset. Only a
  // null pointer together with no file means that no token is wanted.
  const Case cases[] = {
      {"", nullptr, std::nullopt, ""},
      {"", "from-the-environment", "from-the-environment", ""},
      {plain, nullptr, "s3cret-s3cret-s3cret", ""},
      {lf, nullptr, "s3cret-s3cret-s3cret", ""},
      {crlf, nullptr, "s3cret-s3cret-s3cret", ""},
      {lf, "from-the-environment", "s3cret-s3cret-s3cret", ""},  // the file wins
      {"", "", std::nullopt, "orvane-sidecar: ORVANE_SIDECAR_TOKEN: the token is empty\n"},
      {"", "a b", std::nullopt, "orvane-sidecar: ORVANE_SIDECAR_TOKEN: the token must be printable"},
      {empty, "from-the-environment", std::nullopt, "orvane-sidecar: -token-file " + empty + ": the token is empty\n"},
      {blank, nullptr, std::nullopt, "orvane-sidecar: -token-file " + blank + ": the token is empty\n"},
      {inner, nullptr, std::nullopt, "orvane-sidecar: -token-file " + inner + ": the token must be printable"},
      {comma, nullptr, std::nullopt, "orvane-sidecar: -token-file " + comma + ": the token must be printable"},
      {huge, nullptr, std::nullopt, "orvane-sidecar: -token-file " + huge + ": larger than a token\n"},
      {missing, nullptr, std::nullopt, "orvane-sidecar: -token-file " + missing + ": open " + missing + ": "},
      {dir.str(), nullptr, std::nullopt, "orvane-sidecar: -token-file " + dir.str() + ": "},
      {shortOne, nullptr, std::nullopt,
       "orvane-sidecar: -token-file " + shortOne + ": the token is shorter than 16 characters\n"},
      {"", "s3cret", std::nullopt, "orvane-sidecar: ORVANE_SIDECAR_TOKEN: the token is shorter than 16 characters\n"},
      {open, nullptr, std::nullopt, "orvane-sidecar: -token-file " + open + ": permissions 0644 are too open"},
      {groupReadable, nullptr, std::nullopt,
       "orvane-sidecar: -token-file " + groupReadable + ": permissions 0640 are too open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " / " + (c.env != nullptr ? c.env : "(unset)"));
    Options opts;
    opts.tokenFile = c.file;
    auto got = LoadToken(opts, c.env);
    if (c.fault.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text;
      // The success value is itself an optional, so "no token" (nullopt) is told apart from a
      // refusal.
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().status, 2);
      // Only the start is compared, because some messages go on with text the table leaves open,
      // such as the reason an open failed.
      EXPECT_TRUE(got.error().text.starts_with(c.fault)) << got.error().text;
      // The message includes the file's path, so no file name in the table may contain "s3cret".
      EXPECT_EQ(got.error().text.find("s3cret"), std::string::npos) << "the message never shows a token";
    }
  }
}

}  // namespace
}  // namespace sidecar
