// How jobs look: bar lines within the terminal width, plain lines without control sequences, the
// outcome lines of each closing message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <vector>

#include <boost/json/parse.hpp>

#include "client/progress_view.hpp"

namespace orvane::client {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// What follows the move up over the bars drawn before: the top row erased, then everything from the
// row below it (never "erase below" from a window's top-left corner, which tmux copies into its
// scrollback), and the cursor back on the top row. Written out, and as a regular expression.
const std::string kCleared = "\x1b[2K\x1b[B\x1b[J\x1b[A";
const std::string kClearedRe = "\x1b\\[2K\x1b\\[B\x1b\\[J\x1b\\[A";

// Collects what a ProgressView writes.
class Capture {
 public:
  Capture() : file(::open_memstream(&buf, &size)) {}
  ~Capture() {
    std::fclose(file);
    std::free(buf);
  }
  std::FILE* File() { return file; }
  std::string Text() {
    std::fflush(file);
    return std::string(buf, size);
  }

 private:
  char* buf = nullptr;
  std::size_t size = 0;
  std::FILE* file;
};

sidecar::Msg Progress(std::string id, std::string status, std::int64_t pct, std::string logs = "") {
  return sidecar::Msg{
      .Type = "progress", .ID = std::move(id), .Status = std::move(status), .Percent = pct, .Logs = std::move(logs)};
}

// Columns a line takes: one per character (the views print no wide characters of their own).
std::size_t Columns(const std::string& s) {
  return static_cast<std::size_t>(
      std::ranges::count_if(s, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

TEST(RenderBarLine, FitsTheWidthAndShowsTheFigures) {
  struct Case {
    std::int64_t percent;
    JobState state;
    int width;
    std::string start;  // expected start of the line
    std::string bar;    // expected bar, empty: none
    std::string figure;
    bool logShown;
  } cases[] = {
      {0, JobState::Running, 100, "Gemini image  processing  ", "[....................]", "   0%", true},
      {25, JobState::Running, 100, "Gemini image  processing  ", "[#####...............]", "  25%", true},
      {150, JobState::Running, 100, "Gemini image  ", "[####################]", " 150%",
       true},  // from a model's log, unbounded
      {-5, JobState::Running, 100, "Gemini image  ", "[....................]", "  -5%", true},
      {60, JobState::Running, 60, "Gemini image  ", "[######....]", "  60%", true},
      {80, JobState::Running, 80, "Gemini image  ", "[################....]", "  80%", true},
      {95, JobState::Result, 100, "Gemini image  result  ", "[####################]", " 100%", true},
      {99, JobState::Running, 200, "Gemini image  ", "[###################.]", "  99%", true},
      // Narrow: the log and the bar give way; the whole name and the figures show.
      {40, JobState::Running, 40, "Gemini image  processing  ", "", "  40%", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::Message() << tc.percent << "% at " << tc.width << " columns");
    JobView v{.id = "job-1",
              .label = "Gemini image",
              .status = "processing",
              .percent = tc.state == JobState::Result ? 100 : tc.percent,
              .logs = std::string(200, 'x'),
              .elapsedSeconds = 3.14,
              .state = tc.state};
    const std::string line = RenderBarLine(v, tc.width, 12);
    EXPECT_THAT(line, ::testing::StartsWith(tc.start));
    if (tc.bar.empty())
      EXPECT_THAT(line, Not(HasSubstr("[")));
    else
      EXPECT_THAT(line, HasSubstr(tc.bar + " " + tc.figure));
    EXPECT_THAT(line, HasSubstr(tc.figure + "  3.1s"));
    // Never wider than the terminal less one column, so it never wraps.
    EXPECT_LE(Columns(line), static_cast<std::size_t>(tc.width - 1)) << line;
    if (tc.logShown) {
      // The long log is cut to the width, and the cut is shown.
      EXPECT_EQ(Columns(line), static_cast<std::size_t>(tc.width - 1)) << line;
      EXPECT_THAT(line, ::testing::EndsWith("x\u2026"));
    } else {
      EXPECT_THAT(line, Not(HasSubstr("x"))) << line;
    }
  }
}

// In a narrow window what tells jobs apart stays: the whole name and the percent; the log, the bar,
// the status and the elapsed time give way, in that order.
TEST(RenderBarLine, NarrowKeepsTheWholeNameAndThePercent) {
  struct Case {
    int width;
    bool bar, status, elapsed, log;
  } cases[] = {
      {100, true, true, true, true},   {60, true, true, true, true},     {40, false, true, true, false},
      {30, false, false, true, false}, {22, false, false, false, false}, {20, false, false, false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::Message() << tc.width << " columns");
    std::string lines[2];
    for (int i = 0; i < 2; ++i) {
      const std::string label = "Gemini image " + std::to_string(i + 1);
      JobView v{
          .id = "j", .label = label, .status = "processing", .percent = 42, .logs = "xyz", .elapsedSeconds = 3.14};
      lines[i] = RenderBarLine(v, tc.width, 14);
      EXPECT_THAT(lines[i], ::testing::StartsWith(label + " "));
      EXPECT_THAT(lines[i], HasSubstr(" 42%"));
      EXPECT_EQ(lines[i].find('[') != std::string::npos, tc.bar) << lines[i];
      EXPECT_EQ(lines[i].find("processing") != std::string::npos, tc.status) << lines[i];
      EXPECT_EQ(lines[i].find("3.1s") != std::string::npos, tc.elapsed) << lines[i];
      EXPECT_EQ(lines[i].find("xyz") != std::string::npos, tc.log) << lines[i];
      EXPECT_LE(Columns(lines[i]), static_cast<std::size_t>(tc.width - 1)) << lines[i];
    }
    EXPECT_NE(lines[0], lines[1]);
  }
  // Between the cases too, at every width: the name and percent whole, never wrapped.
  for (int width = 20; width <= 120; ++width) {
    JobView v{.id = "j", .label = "Gemini image 1", .status = "processing", .percent = 42, .logs = "xyz"};
    const std::string line = RenderBarLine(v, width, 14);
    EXPECT_THAT(line, ::testing::StartsWith("Gemini image 1 ")) << width;
    EXPECT_THAT(line, HasSubstr(" 42%")) << width;
    EXPECT_LE(Columns(line), static_cast<std::size_t>(width - 1)) << line;
  }
  // A name longer than the names' column is still whole where there is room for it.
  JobView v{.id = "j", .label = "a job name of thirty-two columns", .status = "processing", .percent = 7};
  EXPECT_THAT(RenderBarLine(v, 100, 24), ::testing::StartsWith("a job name of thirty-two columns "));
  EXPECT_THAT(RenderBarLine(v, 40, 24), ::testing::StartsWith("a job name of thirty-two columns "));
  EXPECT_THAT(RenderBarLine(v, 40, 24), HasSubstr(" 7%"));
}

TEST(RenderBarLine, KeepsLogsOnOneLine) {
  JobView v{.label = "r", .status = "processing", .logs = "3/12\tsteps\x1b[2J"};
  const std::string line = RenderBarLine(v, 200, 4);
  EXPECT_THAT(line, HasSubstr("3/12 steps"));
  EXPECT_THAT(line, Not(HasSubstr("[2J")));  // the whole sequence goes, not only its ESC
  EXPECT_EQ(line.find_first_of("\n\t\x1b"), std::string::npos);
}

// A model's logs come whole, many lines at a time; bars and plain lines show the newest one.
TEST(RenderBarLine, ShowsTheNewestLogLine) {
  for (const std::string logs :
       {"Loading weights\n1/12 steps\n2/12 steps\n", "Loading weights\r\n1/12 steps\r\n2/12 steps", "2/12 steps\n\n"}) {
    SCOPED_TRACE(logs);
    JobView v{.label = "r", .status = "processing", .logs = logs};
    EXPECT_THAT(RenderBarLine(v, 200, 4), ::testing::EndsWith(" 2/12 steps"));
    EXPECT_THAT(RenderPlainLine(v), ::testing::EndsWith(" 2/12 steps"));
  }
}

using namespace std::string_literals;

// What a terminal would obey in text that came from a service (a model's answer, an error, a path).
struct Hostile {
  std::string in;
  std::string out;  // after TerminalSafe
};
const Hostile kHostile[] = {
    {"plain text, 25%", "plain text, 25%"},
    {"clip\x1b]52;c;ZXZpbCBwYXlsb2Fk\x07"
     "board",
     "clipboard"},                                       // OSC 52 ended by BEL
    {"clip\x1b]52;c;ZXZpbA==\x1b\\board", "clipboard"},  // ... ended by ST
    {"a\x1b]52;c;ZXZpbA==\xc2\x9c"
     "b",
     "ab"},                                                   // ... ended by ST as a C1 code point
    {"title\x1b]0;pwned", "title"},                           // unterminated: to the end
    {"\x1b[31mred\x1b[0m \x1b[2J\x1b[H\x1b[?1049h", "red "},  // CSI with parameters and private marks
    {"x\x1b"
     "cy\x1b(0z\x1b"
     "7",
     "xyz"},  // RIS, a charset designation, DECSC
    {"a\x1bPq#0;2\x1b\\b\x1b_apc\x07"
     "c\x1b^pm\x07"
     "d\x1bXsos\x07"
     "e",
     "abcde"},  // DCS, APC, PM, SOS
    {"bell\x07 bs\x08 cr\r nul\0 vt\v ff\f tab\t del\x7f"
     " end"s,
     "bell bs cr nul vt ff tab del end"},
    {"two\nlines", "two\nlines"},
    {"c1 csi \xc2\x9b"
     "31m, osc \xc2\x9d"
     "0;t, nel \xc2\x85.",
     "c1 csi 31m, osc 0;t, nel ."},
    {"nbsp\xc2\xa0 caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xa8",
     "nbsp\xc2\xa0 caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xa8"},
    {"raw \x9b"
     "31m",
     "raw \xef\xbf\xbd"
     "31m"},                                             // an 8-bit CSI outside UTF-8
    {"over\xc0\xaf", "over\xef\xbf\xbd\xef\xbf\xbd"},    // an overlong form
    {"half \xe6\x97", "half \xef\xbf\xbd\xef\xbf\xbd"},  // cut short
    {"surrogate \xed\xa0\x80", "surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    {"dangling \x1b", "dangling "},
};

// The first thing in `s` a terminal would obey, or "" when there is none.
std::string FirstControl(std::string_view s, bool newlines) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && !(newlines && c == '\n')) || c == 0x7f ||
        (c >= 0x80 && c <= 0x9f && (i == 0 || static_cast<unsigned char>(s[i - 1]) == 0xc2)))
      return "byte " + std::to_string(c) + " at " + std::to_string(i) + " of " +
             ::testing::PrintToString(std::string(s));
  }
  return "";
}

TEST(TerminalSafe, DropsWhatATerminalWouldObey) {
  for (const Hostile& h : kHostile) {
    SCOPED_TRACE(::testing::PrintToString(h.in));
    EXPECT_EQ(TerminalSafe(h.in), h.out);
  }
}

// Every field a service fills reaches the screen without a control: labels, statuses, logs, paths,
// texts, metrics, errors and notes, on a terminal and in plain lines.
TEST(TerminalSafe, EveryPrintedFieldIsCleaned) {
  for (const Hostile& h : kHostile) {
    SCOPED_TRACE(::testing::PrintToString(h.in));
    JobView v{.id = "j", .label = h.in, .status = h.in, .percent = 5, .logs = h.in};
    EXPECT_EQ(FirstControl(RenderBarLine(v, 400, 8), false), "");
    EXPECT_EQ(FirstControl(RenderPlainLine(v), false), "");
    sidecar::Msg result{.Type = "result",
                        .ID = "j",
                        .Paths = {h.in},
                        .FileSizes = {1},
                        .Text = h.in,
                        .Metrics = boost::json::object{{h.in, h.in}}};
    for (const std::string& line : RenderOutcome(result)) EXPECT_EQ(FirstControl(line, true), "");
    for (const std::string& line : RenderOutcome(sidecar::Msg{.Type = "error", .ID = "j", .Message = h.in}))
      EXPECT_EQ(FirstControl(line, true), "");
    EXPECT_THAT(RenderOutcome(sidecar::Msg{.Type = "error", .ID = "j", .Message = h.in}),
                ::testing::ElementsAre("error: " + h.out));

    for (bool terminal : {false, true}) {
      Capture out;
      ProgressView view(out.File(), terminal, 120);
      view.Add("job-1", h.in);
      view.Update(Progress("job-1", h.in, 10, h.in));
      view.Note("sidecar: " + h.in);
      view.Update(result);
      // The view's own redraw sequences are the only escapes it may write.
      const std::string text =
          std::regex_replace(out.Text(), std::regex("\r\x1b\\[[0-9]+A" + kClearedRe + "|\x1b\\[\\?25[lh]"), "");
      EXPECT_EQ(FirstControl(text, true), "") << "terminal: " << terminal;
    }
  }
}

// --json prints the messages as they came, but a DEL or C1 control inside a string (U+009B is a
// one-byte CSI to some terminals) is written as its \u escape: the same JSON data, safe on a screen.
TEST(JsonScreenSafe, EscapesDelAndC1ControlsOnly) {
  struct Case {
    std::string json;
    std::string shown;
  } cases[] = {
      {R"({"text":"a)"
       "\xc2\x9b"
       R"(31mred"})",
       R"({"text":"a\u009b31mred"})"},
      {"\"\x7f\xc2\x80\xc2\x9f\"", R"("\u007f\u0080\u009f")"},
      {"\"\xc2\xa0 \xc3\xa9 \xe2\x80\xa6 \xf0\x9f\x98\x80\"", "\"\xc2\xa0 \xc3\xa9 \xe2\x80\xa6 \xf0\x9f\x98\x80\""},
      {R"({"logs":"1\n2","percent":5})", R"({"logs":"1\n2","percent":5})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.shown);
    const std::string shown = JsonScreenSafe(tc.json);
    EXPECT_EQ(shown, tc.shown);
    EXPECT_EQ(boost::json::parse(shown), boost::json::parse(tc.json)) << "the same data";
  }
}

TEST(RenderOutcome, TellsHowTheJobEnded) {
  sidecar::Msg files{.Type = "result", .ID = "j", .Paths = {"/c/a.png", "/c/b.png"}, .FileSizes = {512, 3 << 20}};
  EXPECT_THAT(RenderOutcome(files), ::testing::ElementsAre("result: /c/a.png (512 B)", "result: /c/b.png (3.0 MiB)"));
  sidecar::Msg text{.Type = "result",
                    .ID = "j",
                    .Text = "a cat",
                    .Metrics = boost::json::parse(R"({"output_tokens":9})").as_object()};
  EXPECT_THAT(RenderOutcome(text), ::testing::ElementsAre("text: a cat", R"(metrics: {"output_tokens":9})"));
  EXPECT_THAT(RenderOutcome(sidecar::Msg{.Type = "error", .ID = "j", .Message = "missing primary image data"}),
              ::testing::ElementsAre("error: missing primary image data"));
  // The kind of failure and a refusal's reason follow the message, made safe like it.
  EXPECT_THAT(RenderOutcome(sidecar::Msg{.Type = "error",
                                         .ID = "j",
                                         .Message = "no image",
                                         .Code = "content_blocked",
                                         .Detail = "IMAGE_SAFETY\x1b[2J"}),
              ::testing::ElementsAre("error: no image", "code: content_blocked (IMAGE_SAFETY)"));
  EXPECT_THAT(RenderOutcome(sidecar::Msg{.Type = "error", .ID = "j", .Message = "no key", .Code = "auth"}),
              ::testing::ElementsAre("error: no key", "code: auth"));
  EXPECT_EQ(HumanSize(1536), "1.5 KiB");
}

// A result fetched for a job of an earlier sidecar is told with its provider and old job id; the
// service's text is made safe like any other.
TEST(RenderRecovered, TellsTheOldJobAndItsResult) {
  sidecar::Msg files{
      .Type = "recovered", .ID = "old-1", .Provider = "replicate", .Paths = {"/c/a.png"}, .FileSizes = {512}};
  EXPECT_THAT(RenderRecovered(files),
              ::testing::ElementsAre("recovered: replicate job old-1", "  result: /c/a.png (512 B)"));
  sidecar::Msg text{.Type = "recovered", .ID = "old-2", .Provider = "replicate", .Text = "a cat\x1b]52;c;eA==\x07"};
  EXPECT_THAT(RenderRecovered(text), ::testing::ElementsAre("recovered: replicate job old-2", "  text: a cat"));
}

// A URL's query is left out of what the user reads: the sidecar's cut "?key=" reads as an empty key.
TEST(RenderOutcome, ErrorsShowUrlsWithoutTheirQuery) {
  struct Case {
    std::string message, shown;
  } cases[] = {
      {R"(Post "http://127.0.0.1:9/v1beta/models/m:generateContent?key=": failed to connect)",
       R"(Post "http://127.0.0.1:9/v1beta/models/m:generateContent": failed to connect)"},
      {"get https://h/p?a=1&b=2 and https://h/q?c=3", "get https://h/p and https://h/q"},
      {"at http://h/x?y", "at http://h/x"},
      {"no url? no change: a?b", "no url? no change: a?b"},
      {"http://h/plain then ?q", "http://h/plain then ?q"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(WithoutUrlQueries(tc.message), tc.shown);
    EXPECT_THAT(RenderOutcome(sidecar::Msg{.Type = "error", .ID = "j", .Message = tc.message}),
                ::testing::ElementsAre("error: " + tc.shown));
  }
}

TEST(ProgressView, PlainOutputIsOneLinePerUpdate) {
  Capture out;
  ProgressView view(out.File(), false, 80);
  view.Add("job-1", "Mystic");
  view.Add("job-2", "");
  view.Update(Progress("job-1", "processing", 40, "progress: 40%"));
  view.Update(Progress("job-9", "processing", 40));  // not ours
  view.Update(sidecar::Msg{.Type = "result", .ID = "job-1", .Paths = {"/c/m.png"}, .FileSizes = {10}});
  view.Update(Progress("job-1", "processing", 50));  // after the end: ignored
  EXPECT_FALSE(view.AllEnded());
  view.Update(sidecar::Msg{.Type = "cancelled", .ID = "job-2"});
  EXPECT_TRUE(view.AllEnded());
  view.Tick();

  const std::string text = out.Text();
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_THAT(text, ::testing::MatchesRegex("\\[Mystic\\] processing 40% [0-9.]+s progress: 40%\n"
                                            "\\[Mystic\\] result [0-9.]+s\n"
                                            "  result: /c/m.png \\(10 B\\)\n"
                                            "\\[job-2\\] cancelled [0-9.]+s\n"));
}

TEST(ProgressView, TerminalRedrawsRunningBarsInPlace) {
  Capture out;
  ProgressView view(out.File(), true, 100);
  view.Add("job-1", "Magnific");
  view.Add("job-2", "Gemini text");
  view.Update(Progress("job-1", "processing", 50));
  const std::string before = out.Text();
  // Each redraw moves up over the bars drawn before and clears them.
  EXPECT_THAT(before, HasSubstr("\r\x1b[2A" + kCleared));
  EXPECT_THAT(before, HasSubstr("[##########..........]   50%"));

  view.Update(sidecar::Msg{.Type = "error", .ID = "job-1", .Message = "Freepik processing failed: x"});
  view.Tick();
  const std::string after = out.Text().substr(before.size());
  // The ended job is printed once, with its outcome, above the one bar still running.
  EXPECT_THAT(after, ::testing::MatchesRegex("\r\x1b\\[2A" + kClearedRe +
                                             "Magnific     error .*\n"
                                             "  error: Freepik processing failed: x\n"
                                             "Gemini text  queued .*\n"
                                             "\r\x1b\\[1A" +
                                             kClearedRe + "Gemini text  queued .*\n"));
}

// When the sidecar goes away, the running bars become failed lines, with no message of their own,
// and no bar is left to redraw.
TEST(ProgressView, FailRunningEndsTheRunningBars) {
  Capture out;
  ProgressView view(out.File(), true, 100);
  view.Add("job-1", "Magnific");
  view.Add("job-2", "Mystic");
  view.Update(sidecar::Msg{.Type = "cancelled", .ID = "job-2"});
  const std::string before = out.Text();
  view.FailRunning();
  view.Tick();
  EXPECT_TRUE(view.AllEnded());
  EXPECT_THAT(out.Text().substr(before.size()),
              ::testing::MatchesRegex("\r\x1b\\[1A" + kClearedRe + "Magnific  error .*\n"));

  Capture plain;
  ProgressView lines(plain.File(), false, 80);
  lines.Add("job-1", "");
  lines.FailRunning();
  EXPECT_THAT(plain.Text(), ::testing::MatchesRegex("\\[job-1\\] error [0-9.]+s\n"));
}

// A job's error lines go to their own stream (standard error), in red when asked, after what the bars'
// stream holds; the bar line of the ended job stays with the bars. Away from its bar, each line
// names its job, so that errors of jobs alike can be told apart in a log.
TEST(ProgressView, ErrorsGoToTheirOwnStreamInColourWhenAsked) {
  for (const bool terminal : {true, false}) {
    for (const bool color : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "terminal " << terminal << ", colour " << color);
      Capture out, err;
      ProgressView view(out.File(), terminal, 100, err.File(), color);
      view.Add("job-1", "job-1 freepik");
      view.Add("job-2", "job-2 freepik");
      view.Update(sidecar::Msg{.Type = "error", .ID = "job-2", .Message = "Freepik processing failed: x"});
      view.Update(
          sidecar::Msg{.Type = "error", .ID = "job-1", .Message = "Freepik processing failed: x", .Code = "service"});
      EXPECT_THAT(out.Text(), ::testing::ContainsRegex("job-2 freepik\\]?  ?error "));
      EXPECT_THAT(out.Text(), Not(HasSubstr("processing failed")));
      const std::string red = color ? "\x1b[31m" : "", plain = color ? "\x1b[0m" : "";
      EXPECT_EQ(err.Text(), "  " + red + "job-2 freepik: error: Freepik processing failed: x" + plain + "\n" + "  " +
                                red + "job-1 freepik: error: Freepik processing failed: x" + plain + "\n" + "  " + red +
                                "job-1 freepik: code: service" + plain + "\n");
    }
  }
  // Results stay on the bars' stream.
  Capture out, err;
  ProgressView view(out.File(), false, 100, err.File(), true);
  view.Add("job-1", "Mystic");
  view.Update(sidecar::Msg{.Type = "result", .ID = "job-1", .Paths = {"/c/m.png"}, .FileSizes = {10}});
  EXPECT_THAT(out.Text(), HasSubstr("  result: /c/m.png (10 B)\n"));
  EXPECT_EQ(err.Text(), "");
}

// After a resize the bars drawn at the old width are cleared, counting the rows a terminal that
// rewraps them made of each, and drawn again at the new width.
TEST(ProgressView, ResizeClearsTheOldBarsAndRedrawsToTheNewWidth) {
  Capture out;
  ProgressView view(out.File(), true, 100);
  view.Add("job-1", "Magnific");
  view.Add("job-2", "Mystic");
  view.Update(Progress("job-1", "processing", 50, std::string(300, 'x')));
  const std::size_t before = out.Text().size();
  view.Resize(40);  // a 99-column bar is 3 rows at 40 columns, the short one (about 59) 2 rows
  const std::string after = out.Text().substr(before);
  EXPECT_THAT(after, ::testing::StartsWith("\r\x1b[5A" + kCleared)) << after;
  std::istringstream lines(after.substr(after.find(kCleared) + kCleared.size()));
  int bars = 0;
  for (std::string line; std::getline(lines, line); ++bars) EXPECT_LE(Columns(line), 39u) << line;
  EXPECT_EQ(bars, 2);
  // The next redraw moves up over the two new bars only.
  const std::size_t resized = out.Text().size();
  view.Tick();
  EXPECT_THAT(out.Text().substr(resized), ::testing::StartsWith("\r\x1b[2A" + kCleared));
  // The same width again changes nothing.
  const std::size_t ticked = out.Text().size();
  view.Resize(40);
  EXPECT_EQ(out.Text().size(), ticked);
}

// A bar never moves backwards: a service whose percent drops (a new phase, a late message) leaves the
// highest percent shown.
TEST(ProgressView, TheBarNeverMovesBackwards) {
  struct Case {
    std::vector<std::int64_t> percents;
    std::string shown;
  } cases[] = {
      {{30}, "[######..............]   30%"},
      {{10, 40, 25}, "[########............]   40%"},
      {{5, 50, 100, 0}, "[####################]  100%"},
      {{60, 60, 59}, "[############........]   60%"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.shown);
    Capture out;
    ProgressView view(out.File(), true, 100);
    view.Add("job-1", "Mystic");
    for (std::int64_t p : tc.percents) view.Update(Progress("job-1", "processing", p));
    const std::string text = out.Text();
    const std::string last = text.substr(text.rfind(kCleared) + kCleared.size());
    EXPECT_THAT(last, HasSubstr(tc.shown)) << last;
  }
}

// Never more lines of bars than the window has rows (less the cursor's), or a redraw could not reach
// the top ones and every redraw would add to the scrollback; the jobs left out are summed up in one
// line. A window resized is drawn for its new height.
TEST(ProgressView, DrawsNoMoreBarsThanTheWindowHasRows) {
  struct Case {
    int rows, jobs, ended;
    int bars;             // bar lines drawn
    std::string summary;  // the last line, empty: none
  } cases[] = {
      {30, 29, 0, 29, ""},
      {10, 29, 0, 8, "\u2026 and 21 more jobs running"},
      {10, 9, 0, 9, ""},
      {10, 12, 3, 9, ""},
      {10, 14, 2, 8, "\u2026 and 4 more jobs running, 2 done"},
      {3, 5, 0, 1, "\u2026 and 4 more jobs running"},
      {0, 29, 0, 29, ""},  // height unknown: no limit
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::Message() << tc.jobs << " jobs, " << tc.ended << " ended, " << tc.rows << " rows");
    Capture out;
    ProgressView view(out.File(), true, 100, nullptr, false, tc.rows);
    for (int i = 1; i <= tc.jobs; ++i) view.Add("job-" + std::to_string(i), "job-" + std::to_string(i));
    for (int i = 1; i <= tc.ended; ++i)
      view.Update(sidecar::Msg{.Type = "cancelled", .ID = "job-" + std::to_string(i)});
    const std::size_t before = out.Text().size();
    view.Tick();
    const std::string after = out.Text().substr(before);
    const int drawn = tc.bars + (tc.summary.empty() ? 0 : 1);
    // The redraw moves up over what was drawn before, which was no more either.
    EXPECT_THAT(after, ::testing::StartsWith("\r\x1b[" + std::to_string(drawn) + "A" + kCleared)) << after;
    std::vector<std::string> lines;
    std::istringstream in(after.substr(after.find(kCleared) + kCleared.size()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(static_cast<int>(lines.size()), drawn);
    if (tc.rows > 0) {
      EXPECT_LT(drawn, tc.rows);
    }
    if (!tc.summary.empty()) {
      EXPECT_EQ(lines.back(), tc.summary);
    }
    EXPECT_THAT(lines.front(), ::testing::StartsWith("job-" + std::to_string(tc.ended + 1) + " "));
  }
  // Resized to fewer rows (the same width), the bars are drawn again to fit; to more, all of them.
  Capture out;
  ProgressView view(out.File(), true, 100, nullptr, false, 30);
  for (int i = 1; i <= 12; ++i) view.Add("job-" + std::to_string(i), "job-" + std::to_string(i));
  std::size_t before = out.Text().size();
  view.Resize(100, 5);
  EXPECT_THAT(out.Text().substr(before), ::testing::StartsWith("\r\x1b[12A" + kCleared));
  EXPECT_THAT(out.Text(), ::testing::EndsWith("\u2026 and 9 more jobs running\n"));
  before = out.Text().size();
  view.Resize(100, 40);
  EXPECT_THAT(out.Text().substr(before), ::testing::StartsWith("\r\x1b[4A" + kCleared));
  const std::string grown = out.Text().substr(before);
  EXPECT_EQ(std::ranges::count(grown, '\n'), 12) << grown;
  EXPECT_THAT(grown.substr(grown.rfind("\njob-") + 1), ::testing::StartsWith("job-12 "));
}

// The cursor is hidden while bars are drawn and shown again when the view ends; plain output never
// touches it.
TEST(ProgressView, CursorHiddenWhileBarsDrawAndShownAtTheEnd) {
  Capture out;
  {
    ProgressView view(out.File(), true, 80);
    view.Add("job-1", "Mystic");
    view.Update(Progress("job-1", "processing", 50));
    EXPECT_THAT(out.Text(), ::testing::StartsWith("\x1b[?25l"));
    EXPECT_THAT(out.Text(), Not(HasSubstr("\x1b[?25h")));
  }
  EXPECT_THAT(out.Text(), ::testing::EndsWith("\x1b[?25h"));

  Capture plain;
  {
    ProgressView view(plain.File(), false, 80);
    view.Add("job-1", "Mystic");
    view.Update(Progress("job-1", "processing", 50));
  }
  EXPECT_THAT(plain.Text(), Not(HasSubstr("\x1b[?25")));
}

}  // namespace
}  // namespace orvane::client
