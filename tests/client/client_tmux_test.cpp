// The demo in a real terminal (tmux), looked at as a person would: the bars are drawn and redrawn
// in place, move, and end with each job's outcome; Ctrl-C cancels the running jobs (status 130)
// while the sidecar, in a process group of its own, stays to deliver their closing messages. More
// jobs than rows, and narrow windows, as a person would see them too.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include "child_run.hpp"
#include "fakes/fake_services.hpp"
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

// One tmux server of its own (its socket in a temporary folder), one pane (120 x 60 unless told).
class TmuxPane {
 public:
  explicit TmuxPane(std::string tmux) : tmux(std::move(tmux)), socket((dir / "tmux.sock").string()) {}
  ~TmuxPane() { Run({"kill-server"}); }

  // Runs `command` in the pane; the shell then prints "EXIT:<status>" and stays, so the screen can
  // still be read. The shell's trap lets it survive Ctrl-C while the client handles it.
  bool Start(const std::string& command, int columns = 120, int rows = 60) {
    return Run({"new-session", "-d", "-s", "t", "-x", std::to_string(columns), "-y", std::to_string(rows),
                "sh -c 'trap : INT; " + command + "; echo EXIT:$?; exec sleep 600'"}) == 0;
  }
  std::string Capture() {
    auto r = RunChild({.args = {tmux, "-S", socket, "capture-pane", "-p", "-t", "t"}, .timeout = 10s});
    return r.out;
  }
  // The scrollback (the lines gone up out of the window) and the screen below it.
  std::string History() {
    auto r = RunChild({.args = {tmux, "-S", socket, "capture-pane", "-p", "-S", "-", "-t", "t"}, .timeout = 10s});
    return r.out;
  }
  void SendKeys(const std::string& keys) { Run({"send-keys", "-t", "t", keys}); }
  bool Resize(int columns, int rows = 60) {
    return Run({"resize-window", "-t", "t", "-x", std::to_string(columns), "-y", std::to_string(rows)}) == 0;
  }
  // Whether the pane shows its cursor ("1") or not ("0").
  std::string CursorFlag() {
    auto r =
        RunChild({.args = {tmux, "-S", socket, "display-message", "-p", "-t", "t", "#{cursor_flag}"}, .timeout = 10s});
    return r.out.substr(0, r.out.find('\n'));
  }

  // Reads the screen every 100 ms (tmux has no event to wait on) until `until` matches it or
  // `timeout` passes; returns every distinct screen seen, the last one last.
  std::vector<std::string> Watch(const std::function<bool(const std::string&)>& until,
                                 std::chrono::seconds timeout = 60s) {
    std::vector<std::string> screens;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string screen = Capture();
      if (screens.empty() || screens.back() != screen) screens.push_back(screen);
      if (until(screen)) break;
      std::this_thread::sleep_for(100ms);
    }
    return screens;
  }
  std::vector<std::string> Watch(const std::regex& until, std::chrono::seconds timeout = 60s) {
    return Watch([&](const std::string& screen) { return std::regex_search(screen, until); }, timeout);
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

// The running bars on a screen of `jobs` (named "job-N freepik"), and the jobs summed up in the
// line below them ("… and 11 more jobs running"), -1 when there is no such line.
struct BarsSeen {
  int bars = 0;
  int summed = -1;
  bool twice = false;  // a job with more than one bar
};
BarsSeen CountBars(const std::string& text) {
  static const std::regex bar("(^|\n)(job-[0-9]+) freepik +(?!result|error|cancelled)\\S+ +\\[");
  static const std::regex summary("and ([0-9]+) more jobs running");
  BarsSeen seen;
  std::set<std::string> names;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), bar); it != std::sregex_iterator(); ++it) {
    ++seen.bars;
    seen.twice = seen.twice || !names.insert((*it)[2].str()).second;
  }
  std::smatch m;
  if (std::regex_search(text, m, summary)) seen.summed = std::stoi(m[1].str());
  return seen;
}

// More jobs than the window has rows: no more lines of bars than the window holds, less the
// cursor's (the first jobs drawn, the rest summed up in one line), drawn again for the window's new
// height, and no copies of the bars left in the scrollback (29 jobs in a 30-row window used to leave
// some 1,800 lines there). The windows run side by side, each on a sidecar of its own (so that no
// job waits for a place), the Mystic jobs' 5 s keeping them all running meanwhile.
TEST_F(ClientTmuxTest, MoreJobsThanRowsFitTheWindowAndFollowItsHeight) {
  constexpr int kJobs = 29;
  struct Case {
    int rows, resizedTo;
  } cases[] = {{12, 20}, {30, 8}};
  struct Seen {
    std::vector<std::string> before, after;  // the screens before the resize and after it
    bool resized = false;
    std::string last, history;
  };
  // Every job a bar when they fit above the cursor; else the first rows - 2, and the rest summed up.
  const auto drawnFor = [](int rows) {
    return [rows](const std::string& screen) {
      const BarsSeen seen = CountBars(screen);
      return kJobs <= rows - 1 ? seen.bars == kJobs && seen.summed == -1
                               : seen.bars == rows - 2 && seen.summed == kJobs - seen.bars;
    };
  };
  sidecar::testing::FakeServices fakes({.replicatePolls = 1, .freepikPolls = 1});
  TempDir cache;
  // Every pattern is compiled here, before the watching threads: compiling one fills the C++
  // library's shared character tables, which two threads must not do at once.
  const std::regex exited("EXIT:[0-9]+");
  (void)CountBars("");
  std::vector<std::unique_ptr<sidecar::testing::SidecarProcess>> sidecars;
  std::vector<std::future<Seen>> running;
  for (const Case& tc : cases) {
    sidecars.push_back(std::make_unique<sidecar::testing::SidecarProcess>(
        sidecar::testing::SidecarOptions{.prefsJson = fakes.PreferencesJson(cache.str()), .env = fakes.Env()}));
    ASSERT_TRUE(sidecars.back()->Start());
    const std::string command = std::string(ClientBinary()) + " --port " + std::to_string(sidecars.back()->Port()) +
                                " generate freepik --prompt lighthouse --repeat " + std::to_string(kJobs);
    running.push_back(std::async(std::launch::async, [this, tc, command, drawnFor, &exited] {
      Seen seen;
      TmuxPane pane(tmux);
      if (!pane.Start(command, 100, tc.rows)) return seen;
      seen.before = pane.Watch(drawnFor(tc.rows), 10s);
      seen.resized = pane.Resize(100, tc.resizedTo);
      seen.after = pane.Watch(drawnFor(tc.resizedTo), 10s);
      seen.last = pane.Watch(exited).back();
      seen.history = pane.History();
      return seen;
    }));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& tc = cases[i];
    SCOPED_TRACE(::testing::Message() << tc.rows << " rows, then " << tc.resizedTo);
    const Seen seen = running[i].get();
    ASSERT_FALSE(seen.before.empty());
    EXPECT_TRUE(drawnFor(tc.rows)(seen.before.back())) << seen.before.back();
    ASSERT_TRUE(seen.resized);
    EXPECT_TRUE(drawnFor(tc.resizedTo)(seen.after.back())) << "not drawn again on the resize\n" << seen.after.back();
    for (const auto& [screens, rows] : {std::pair{&seen.before, tc.rows}, std::pair{&seen.after, tc.resizedTo}})
      for (const std::string& s : *screens) {
        const BarsSeen bars = CountBars(s);
        // Just after the resize the screen may still hold what was drawn for the old height.
        EXPECT_LE(bars.bars + (bars.summed >= 0 ? 1 : 0), std::max(rows, tc.rows) - 1) << s;
        EXPECT_FALSE(bars.twice) << s;
      }
    ASSERT_THAT(seen.last, HasSubstr("EXIT:0")) << seen.last;
    // Each job ends once; the bars in the scrollback are at most what a smaller window pushed up: a
    // window's worth, and as much again for each redraw the resize raced with on a slow machine.
    // Every redraw copied into it, the fault this guards against, left some 1,800 there.
    const std::string& history = seen.history;
    const std::string end = history.substr(history.size() - std::min<std::size_t>(history.size(), 3000));
    const std::regex ended("(^|\n)job-[0-9]+ freepik +result +\\[#+\\] +100%");
    EXPECT_EQ(std::distance(std::sregex_iterator(history.begin(), history.end(), ended), std::sregex_iterator()), kJobs)
        << end;
    EXPECT_LE(CountBars(history).bars, 3 * std::max(tc.rows, tc.resizedTo)) << "the scrollback ends:\n" << end;
  }
}

// A narrow window keeps what tells the demo's jobs apart: each one's whole name and its percent on
// one row, at every moment; and a job's percent never goes down. The widths run side by side.
TEST_F(ClientTmuxTest, NarrowWindowsKeepEachJobsNameAndPercent) {
  const int widths[] = {40, 22};
  // Compiled before the watching threads start (see MoreJobsThanRowsFitTheWindowAndFollowItsHeight).
  const std::regex exited("EXIT:[0-9]+");
  std::vector<std::future<std::vector<std::string>>> running;
  for (const int width : widths)
    running.push_back(std::async(std::launch::async, [this, width, &exited] {
      TmuxPane pane(tmux);
      if (!pane.Start(std::string(ClientBinary()) + " demo", width, 60)) return std::vector<std::string>{};
      return pane.Watch(exited);
    }));
  for (std::size_t i = 0; i < std::size(widths); ++i) {
    SCOPED_TRACE(::testing::Message() << widths[i] << " columns");
    const auto screens = running[i].get();
    ASSERT_FALSE(screens.empty());
    RemoveDemoFolder(screens.back());
    ASSERT_THAT(screens.back(), HasSubstr("EXIT:0")) << screens.back();
    for (const char* label : {"Replicate file", "Replicate text", "Magnific", "Mystic", "Gemini image", "Gemini text",
                              "Cancelled", "Refused"}) {
      // The row that begins with the name, and the first percent on it: the job's.
      const std::regex row(std::string("(^|\n)") + label + " [^\n%]*?([0-9]+)%");
      std::vector<int> percents;
      for (const std::string& s : screens)
        for (auto it = std::sregex_iterator(s.begin(), s.end(), row); it != std::sregex_iterator(); ++it)
          percents.push_back(std::stoi((*it)[2].str()));
      EXPECT_FALSE(percents.empty()) << label << " and its percent never seen on one row\n" << screens.front();
      EXPECT_TRUE(std::ranges::is_sorted(percents)) << label << ": " << ::testing::PrintToString(percents);
    }
  }
}

}  // namespace
}  // namespace orvane::client
