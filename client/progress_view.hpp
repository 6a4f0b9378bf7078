// How the jobs look on the screen. On a terminal each running job is one bar line that is redrawn in
// place (provider, status, bar, percent, elapsed, latest log line); a job that ends leaves its last
// bar and its outcome (result paths with sizes, or the text, and the metrics; the error; or the
// cancellation) above the bars still running. Elsewhere (a pipe, CI) every update is one plain line.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "sidecar/protocol/ws_msg.hpp"

namespace orvane::client {

enum class JobState { Running, Result, Error, Cancelled };

struct JobView {
  std::string id;
  std::string label;
  std::string status = "queued";
  std::int64_t percent = 0;
  std::string logs;
  double elapsedSeconds = 0;
  JobState state = JobState::Running;
};

// One bar line shorter than `width` columns, a cut one ending in "…", e.g.
//   "Gemini image  processing  [#######.............]  25%   1.2s  Calling Gemini image model..."
std::string RenderBarLine(const JobView& job, int width, int labelWidth);
// One plain line for an update, e.g. "[job-1 gemini] processing 25% 1.2s Calling Gemini image model..."
std::string RenderPlainLine(const JobView& job);
// The lines that tell how a job ended, from its closing message, without a trailing newline:
//   "result: /path/a.png (1.2 KiB)", "text: ...", "metrics: {...}", "error: ...", "cancelled".
std::vector<std::string> RenderOutcome(const sidecar::Msg& closing);
// The lines that tell of a "recovered" message (a result fetched for a job of an earlier sidecar):
//   "recovered: replicate job job-1", then its result lines as RenderOutcome gives them, indented.
std::vector<std::string> RenderRecovered(const sidecar::Msg& recovered);
// `s` without what a terminal would obey rather than show: C0 controls but the newline, DEL, C1
// controls (U+0080..U+009F) and whole escape sequences (CSI, OSC and the other string sequences up
// to BEL or ST, any other ESC x); a byte that is not UTF-8 becomes U+FFFD. Every text from a service
// goes through it before the bar and plain views print it (--json prints the messages as received,
// through JsonScreenSafe).
std::string TerminalSafe(std::string_view s);
// A JSON text with DEL and the C1 controls (U+0080..U+009F) written as \u escapes: the same data,
// but no byte a terminal would obey (U+009B is a one-byte CSI to some). What --json prints.
std::string JsonScreenSafe(std::string_view json);
// `s` with the query of every URL in it removed ("http://h/m:generateContent?key=" becomes
// "http://h/m:generateContent"); a URL ends at a quote, a blank, '<', '>' or the end of the line.
std::string WithoutUrlQueries(std::string_view s);
// "512 B", "1.5 KiB", "2.0 MiB".
std::string HumanSize(std::int64_t bytes);

class ProgressView {
 public:
  // `terminal`: redraw bars in place; otherwise plain lines. `width` and `height` are the terminal's
  // column and row counts (a height of 0: unknown, no limit). A job's error lines go to `errors` (the
  // same stream as the rest when null), in red when `colorErrors`.
  ProgressView(std::FILE* out, bool terminal, int width, std::FILE* errors = nullptr, bool colorErrors = false,
               int height = 0);
  ~ProgressView();
  ProgressView(const ProgressView&) = delete;
  ProgressView& operator=(const ProgressView&) = delete;

  void Add(std::string id, std::string label);
  // A progress or closing message of a known job; other messages are ignored.
  void Update(const sidecar::Msg& msg);
  // A line that is not about one job (a notice), kept above the bars.
  void Note(const std::string& line);
  // Ends every running job as failed, without a message of its own: the connection is gone, and
  // why is told once, on standard error.
  void FailRunning();
  // Redraws the bars for the elapsed times (terminal only; plain output is written on updates).
  void Tick();
  // The terminal is now `width` columns wide and `height` rows high (0: unknown): the bars drawn at
  // the old size are cleared (as the terminal may have wrapped them) and drawn anew to fit.
  void Resize(int width, int height = 0);
  bool AllEnded() const;

 private:
  void clearBars();
  void drawBars();
  double secondsSince(std::chrono::steady_clock::time_point t) const;

  std::FILE* out;
  std::FILE* errors;
  bool terminal;
  bool colorErrors;
  int width;
  int height;
  int labelWidth = 8;
  std::vector<std::size_t> drawnColumns;  // the bar lines on screen above the cursor, by their width
  bool cursorHidden = false;              // shown again by the destructor
  struct Entry {
    JobView view;
    std::chrono::steady_clock::time_point start;
  };
  std::vector<Entry> jobs;
};

}  // namespace orvane::client
