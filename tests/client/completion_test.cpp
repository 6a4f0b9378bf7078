// The completion scripts, read and run by the shells they are for: what each offers after a given
// command line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>

#include "child_run.hpp"
#include "client/options.hpp"
#include "fakes/temp_dir.hpp"

namespace orvane::client {
namespace {

using sidecar::testing::TempDir;
using ::testing::Contains;
using ::testing::IsSupersetOf;
using ::testing::Not;
using testing::RunChild;
using namespace std::chrono_literals;

// The script text comes back through the error side of the parser's result, with status kExitOk:
// asking for a completion script ends the command line early, so a parsed value here would mean
// the request was not recognised.
std::string Script(const std::string& shell) {
  const char* argv[] = {"orvane-client", "completion", shell.c_str()};
  std::istringstream in;
  auto r = ParseCommandLine(3, argv, in);
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status, kExitOk);
  return r.error().text;
}

// Looks in these three directories in order and ignores PATH; an empty string means not found, and
// the tests then skip.
std::string FindShell(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"})
    if (::access((std::string(dir) + "/" + name).c_str(), X_OK) == 0) return std::string(dir) + "/" + name;
  return "";
}

// Keeps each line up to its first tab, because fish prints a candidate, a tab and its description:
// "--port\tsome text" gives "--port". A line without a tab is kept whole, since find then returns
// npos.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) words.push_back(line.substr(0, line.find('\t')));
  return words;
}

// Candidates beyond those in offered are accepted, so a word that must stay away has to be listed
// in notOffered. Both compare whole words.
struct Case {
  std::string line;  // what was typed; the last word is the one completed
  std::vector<std::string> offered;
  std::vector<std::string> notOffered;
};
// A trailing space matters: "demo --k" completes the prefix "--k", while "demo " would complete a
// new, empty word. The tests put these lines inside single quotes in shell code, so they cannot
// contain one.
const Case kCases[] = {
    {"orvane-client ", {"generate", "run", "demo", "completion"}, {}},
    {"orvane-client --", {"--port", "--prefs-path", "--json"}, {"--prompt"}},
    {"orvane-client --port 5 ", {"ping", "health"}, {"5"}},  // a flag's value is not the command
    {"orvane-client --json ", {"ping", "health"}, {}},       // a flag without a value
    {"orvane-client generate ", {"replicate", "freepik", "gemini"}, {}},
    {"orvane-client generate gemini --", {"--prompt", "--image", "--json", "--port"}, {"--keep"}},
    {"orvane-client generate freepik --scale ", {"2x", "4x", "8x", "16x"}, {"--prompt"}},
    {"orvane-client generate gemini --mode ", {"image", "text", "mystic"}, {}},
    {"orvane-client generate gemini --resolution ", {"1k", "2k", "4k"}, {}},
    {"orvane-client demo --k", {"--keep"}, {}},
    {"orvane-client demo --", {"--keep", "--serve", "--port"}, {"--prompt", "--repeat"}},
    {"orvane-client completion ", {"bash", "zsh", "fish"}, {}},
    {"orvane-client help ", {"generate", "ping"}, {}},
};

class CompletionTest : public ::testing::Test {
 protected:
  // Made anew for each test; holds the script and stands in for the home directory of fish and
  // zsh.
  TempDir dir;
};

TEST_F(CompletionTest, BashOffersWhatTheCommandLineTakes) {
  const std::string bash = FindShell("bash");
  if (bash.empty()) GTEST_SKIP() << "bash is not installed";
  const std::string script = dir.Write("orvane-client.bash", Script("bash")).string();
  for (const Case& tc : kCases) {
    SCOPED_TRACE(tc.line);
    // As bash fills them in for a completion function: the words, the one under the cursor last.
    std::istringstream in(tc.line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    // Extraction drops the trailing blank, so the empty word is added by hand: "orvane-client
    // generate " becomes three words and COMP_CWORD 2. Without it, "generate" itself would be
    // completed.
    if (tc.line.ends_with(' ')) words.emplace_back();
    std::string setup = "COMP_WORDS=(";
    for (const auto& w : words) setup += "'" + w + "' ";
    setup +=
        ") COMP_CWORD=" + std::to_string(words.size() - 1) + "; _orvane_client; printf '%s\\n' \"${COMPREPLY[@]}\"";
    auto r = RunChild({.args = {bash, "--norc", "-c", "source '" + script + "' && " + setup}, .timeout = 20s});
    ASSERT_EQ(r.status, 0) << r.err;
    // The exit status is that of the final printf, so a script that fails to load or a function
    // that is not defined shows up only here.
    EXPECT_EQ(r.err, "");
    const auto offered = Words(r.out);
    EXPECT_THAT(offered, IsSupersetOf(tc.offered)) << r.out;
    for (const auto& no : tc.notOffered) EXPECT_THAT(offered, Not(Contains(no))) << r.out;
  }
}

TEST_F(CompletionTest, FishOffersWhatTheCommandLineTakes) {
  const std::string fish = FindShell("fish");
  if (fish.empty()) GTEST_SKIP() << "fish is not installed (scripts/install-deps.sh installs it)";
  const std::string script = dir.Write("orvane-client.fish", Script("fish")).string();
  for (const Case& tc : kCases) {
    SCOPED_TRACE(tc.line);
    // fish splits the line itself, so it is passed whole, trailing space included.
    auto r = RunChild({.args = {fish, "--no-config", "-c", "source '" + script + "'; complete -C '" + tc.line + "'"},
                       .env = {{"HOME", dir.str()}, {"XDG_CONFIG_HOME", dir.str()}, {"XDG_DATA_HOME", dir.str()}},
                       .timeout = 20s});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto offered = Words(r.out);
    EXPECT_THAT(offered, IsSupersetOf(tc.offered)) << r.out;
    for (const auto& no : tc.notOffered) EXPECT_THAT(offered, Not(Contains(no))) << r.out;
  }
}

// zsh reads the script and registers it for the program with its completion system loaded.
TEST_F(CompletionTest, ZshLoadsTheScript) {
  const std::string zsh = FindShell("zsh");
  if (zsh.empty()) GTEST_SKIP() << "zsh is not installed (scripts/install-deps.sh installs it)";
  const std::string script = dir.Write("_orvane-client", Script("zsh")).string();
  // With -n zsh only parses the script, so a syntax error is told apart from a failure to load.
  auto parsed = RunChild({.args = {zsh, "-n", script}, .timeout = 20s});
  EXPECT_EQ(parsed.status, 0) << parsed.err;
  // compinit has to come before the script, as it sets up compdef and the _comps table; -D writes
  // no dump file and -u keeps it from stopping to ask about directory permissions.
  auto r = RunChild({.args = {zsh, "-f", "-c",
                              "autoload -U compinit && compinit -u -D && source '" + script +
                                  "' && print -r -- ${_comps[orvane-client]}"},
                     .env = {{"HOME", dir.str()}},
                     .timeout = 20s});
  EXPECT_EQ(r.status, 0) << r.err;
  // _comps maps a command to its completion function; an unregistered command would print an empty
  // line.
  EXPECT_EQ(r.out, "_orvane_client\n") << r.err;
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace orvane::client
