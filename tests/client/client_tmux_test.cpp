// The demo in a real terminal (tmux), looked at as a person would: the bars are drawn and redrawn
// in place, move, and end with each job's outcome; Ctrl-C cancels the running jobs (status 130)
// while the sidecar, in a process group of its own, stays to deliver their closing messages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "child_run.hpp"
#include "fakes/sidecar_process.hpp"
#include "fakes/temp_dir.hpp"

namespace orvane::client {
namespace {

namespace fs = std::filesystem;
using sidecar::testing::ClientBinary;
using sidecar::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RunChild;
using namespace std::chrono_literals;

std::string FindTmux() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"})
    if (::access((std::string(dir) + "/tmux").c_str(), X_OK) == 0) return std::string(dir) + "/tmux";
  return "";
}

// One tmux server of its own (its socket in a temporary folder), one pane 120 x 60.
class TmuxPane {
 public:
  explicit TmuxPane(std::string tmux) : tmux(std::move(tmux)), socket((dir / "tmux.sock").string()) {}
  ~TmuxPane() { Run({"kill-server"}); }

  // Runs `command` in the pane; the shell then prints "EXIT:<status>" and stays, so the screen can
  // still be read. The shell's trap lets it survive Ctrl-C while the client handles it.
  bool Start(const std::string& command) {
    return Run({"new-session", "-d", "-s", "t", "-x", "120", "-y", "60",
                "sh -c 'trap : INT; " + command + "; echo EXIT:$?; exec sleep 600'"}) == 0;
  }
  std::string Capture() {
    auto r = RunChild({.args = {tmux, "-S", socket, "capture-pane", "-p", "-t", "t"}, .timeout = 10s});
    return r.out;
  }
  void SendKeys(const std::string& keys) { Run({"send-keys", "-t", "t", keys}); }
  bool Resize(int columns) { return Run({"resize-window", "-t", "t", "-x", std::to_string(columns), "-y", "60"}) == 0; }
  // Whether the pane shows its cursor ("1") or not ("0").
  std::string CursorFlag() {
    auto r =
        RunChild({.args = {tmux, "-S", socket, "display-message", "-p", "-t", "t", "#{cursor_flag}"}, .timeout = 10s});
    return r.out.substr(0, r.out.find('\n'));
  }

  // Reads the screen every 100 ms (tmux has no event to wait on) until `until` matches it or
  // `timeout` passes; returns every distinct screen seen, the last one last.
  std::vector<std::string> Watch(const std::regex& until, std::chrono::seconds timeout = 60s) {
    std::vector<std::string> screens;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string screen = Capture();
      if (screens.empty() || screens.back() != screen) screens.push_back(screen);
      if (std::regex_search(screen, until)) break;
      std::this_thread::sleep_for(100ms);
    }
    return screens;
  }

 private:
  int Run(std::vector<std::string> args) {
    args.insert(args.begin(), {tmux, "-S", socket});
    return RunChild({.args = args, .timeout = 10s}).status;
  }
  std::string tmux;
  TempDir dir;
  std::string socket;
};

// Removes the demo folder named on the screen.
void RemoveDemoFolder(const std::string& screen) {
  std::smatch m;
  static const std::regex re("Results: (/\\S+)/AiCache ");
  std::error_code ec;
  if (std::regex_search(screen, m, re)) fs::remove_all(m[1].str(), ec);
}

class ClientTmuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmux = FindTmux();
    if (tmux.empty()) GTEST_SKIP() << "tmux is not installed (scripts/install-deps.sh installs it)";
  }
  std::string tmux;
};

TEST_F(ClientTmuxTest, DemoBarsMoveInPlaceAndEnd) {
  TmuxPane pane(tmux);
  ASSERT_TRUE(pane.Start(std::string(ClientBinary()) + " demo"));
  const auto screens = pane.Watch(std::regex("EXIT:[0-9]+"));
  ASSERT_FALSE(screens.empty());
  const std::string last = screens.back();
  RemoveDemoFolder(last);
  ASSERT_THAT(last, HasSubstr("EXIT:0")) << last;

  // While running: bars with a status, a bar, a percentage and an elapsed time that goes on.
  const std::regex bar("Mystic +processing +\\[#+\\.+\\] +[0-9]+% +([0-9.]+)s");
  std::set<std::string> elapsed;
  for (const std::string& s : screens) {
    std::smatch m;
    if (std::regex_search(s, m, bar)) elapsed.insert(m[1].str());
  }
  EXPECT_GE(elapsed.size(), 2u) << "the Mystic bar was not redrawn while running";

  // At the end: every job's last bar and outcome, and no bar of a running job left behind.
  for (const char* label : {"Replicate file", "Replicate text", "Magnific", "Mystic", "Gemini image", "Gemini text"})
    EXPECT_THAT(last, ::testing::ContainsRegex(std::string(label) + " +result +\\[#{20}\\] +100%")) << last;
  EXPECT_THAT(last, ::testing::ContainsRegex("Cancelled +cancelled +\\["));
  EXPECT_THAT(last, Not(HasSubstr("processing")));
  EXPECT_THAT(last, Not(HasSubstr("starting")));
  EXPECT_THAT(last, HasSubstr("the demo folder is removed"));
}

TEST_F(ClientTmuxTest, CtrlCCancelsTheRunningJobs) {
  TmuxPane pane(tmux);
  ASSERT_TRUE(pane.Start(std::string(ClientBinary()) + " demo"));
  // The Freepik tasks wait 5 s for their second poll: plenty of time to press Ctrl-C.
  auto screens = pane.Watch(std::regex("Mystic +processing +\\[#+"));
  ASSERT_FALSE(screens.empty());
  ASSERT_THAT(screens.back(), ::testing::ContainsRegex("Mystic +processing")) << screens.back();
  EXPECT_EQ(pane.CursorFlag(), "0") << "hidden while the bars redraw";
  pane.SendKeys("C-c");
  screens = pane.Watch(std::regex("EXIT:[0-9]+"));
  const std::string last = screens.back();
  RemoveDemoFolder(last);
  EXPECT_THAT(last, HasSubstr("EXIT:130")) << last;
  // The demo folder goes after Ctrl-C too.
  std::smatch folder;
  ASSERT_TRUE(std::regex_search(screens.front(), folder, std::regex("demo keys in (/\\S+)"))) << screens.front();
  EXPECT_FALSE(fs::exists(folder[1].str())) << folder[1].str();
  EXPECT_EQ(pane.CursorFlag(), "1") << "shown again after Ctrl-C";
  EXPECT_THAT(last, HasSubstr("Ctrl-C: cancelling"));
  EXPECT_THAT(last, ::testing::ContainsRegex("Mystic +cancelled +\\[")) << last;
  EXPECT_THAT(last, HasSubstr("\nCtrl-C: cancelling")) << "the echoed ^C does not leave a bar half-cleared";
  EXPECT_THAT(last, Not(HasSubstr("shutting down"))) << "the sidecar did not see the Ctrl-C";
}

// Narrowing the terminal while bars run: the bars are redrawn to the new width, and the old ones,
// which the terminal rewrapped into two rows each, leave nothing behind.
TEST_F(ClientTmuxTest, BarsFollowAResizeWithoutLeavingStaleOnes) {
  TmuxPane pane(tmux);
  ASSERT_TRUE(pane.Start(std::string(ClientBinary()) + " demo"));
  auto screens = pane.Watch(std::regex("Mystic +processing +\\[#+"));
  ASSERT_THAT(screens.back(), ::testing::ContainsRegex("Mystic +processing")) << screens.back();
  ASSERT_TRUE(pane.Resize(60));
  screens = pane.Watch(std::regex("EXIT:[0-9]+"));
  ASSERT_THAT(screens.back(), HasSubstr("EXIT:0")) << screens.back();
  const std::regex runningMystic("Mystic +processing");
  for (const std::string& s : screens) {
    const auto bars = std::distance(std::sregex_iterator(s.begin(), s.end(), runningMystic), std::sregex_iterator());
    EXPECT_LE(bars, 1) << s;
  }
  // At the new width the bars are shorter, with the figures still there.
  bool narrowBar = false;
  for (const std::string& s : screens)
    narrowBar = narrowBar || std::regex_search(s, std::regex("\\[#*\\.*\\] +[0-9]+% +[0-9.]+s"));
  EXPECT_TRUE(narrowBar);
}

// A terminal that cannot move the cursor gets the plain lines, one per update, and no bars.
TEST_F(ClientTmuxTest, DumbTerminalGetsPlainLines) {
  TmuxPane pane(tmux);
  ASSERT_TRUE(pane.Start("TERM=dumb " + std::string(ClientBinary()) + " demo"));
  const auto screens = pane.Watch(std::regex("EXIT:[0-9]+"));
  ASSERT_FALSE(screens.empty());
  const std::string last = screens.back();
  RemoveDemoFolder(last);
  ASSERT_THAT(last, HasSubstr("EXIT:0")) << last;
  EXPECT_THAT(last, ::testing::ContainsRegex("\\[Mystic\\] processing [0-9]+%")) << last;
  EXPECT_THAT(last, ::testing::ContainsRegex("\\[Mystic\\] result ")) << last;
  EXPECT_THAT(last, Not(HasSubstr("[#"))) << last;
}

}  // namespace
}  // namespace orvane::client
