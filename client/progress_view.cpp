#include "client/progress_view.hpp"

#include <algorithm>
#include <cstdio>

#include <boost/json/serialize.hpp>

#include "sidecar/base/text.hpp"

namespace orvane::client {
namespace {

using sidecar::StrCat;

std::string formatElapsed(double s) {
  char buf[32];
  if (s < 60)
    std::snprintf(buf, sizeof buf, "%.1fs", s);
  else
    std::snprintf(buf, sizeof buf, "%dm %02ds", static_cast<int>(s) / 60, static_cast<int>(s) % 60);
  return buf;
}

std::string padRight(std::string s, std::size_t n) {
  if (s.size() < n) s.append(n - s.size(), ' ');
  return s;
}

// Log lines may hold anything; the bar line must stay one line of printable text.
std::string oneLine(std::string_view s) {
  std::string flat;
  for (char c : s) flat.push_back(c == '\n' || c == '\r' || c == '\t' ? ' ' : c);
  return TerminalSafe(flat);
}

// A model's logs arrive whole, many lines at a time: an update shows the newest line, as the
// lines run together would read as one.
std::string_view lastLogLine(std::string_view logs) {
  while (!logs.empty() && (logs.back() == '\n' || logs.back() == '\r' || logs.back() == ' ')) logs.remove_suffix(1);
  const auto nl = logs.find_last_of("\r\n");
  return nl == std::string_view::npos ? logs : logs.substr(nl + 1);
}

// `s` in at most `columns` columns, a cut one ending in "…" (never cut inside a character).
std::string fitColumns(std::string s, std::size_t columns) {
  std::size_t count = 0, i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (++count > columns) break;
  }
  if (i >= s.size()) return s;
  // Over the limit: keep columns - 1 characters and the ellipsis.
  std::size_t cut = 0, kept = 0;
  for (; cut < s.size() && kept < columns - (columns > 0 ? 1 : 0); ++cut)
    if ((static_cast<unsigned char>(s[cut]) & 0xC0) != 0x80) ++kept;
  while (cut < s.size() && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) ++cut;
  s.resize(cut);
  if (columns > 0) s += "\u2026";
  return s;
}

// The columns `s` takes: one per character (no wide characters are printed of the views' own).
std::size_t columnsOf(std::string_view s) {
  return static_cast<std::size_t>(
      std::ranges::count_if(s, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The length of the well-formed UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8Length(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = b(0);
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  return n;
}

// Up `rows` rows to the first bar's, and clears from there down. Not by "erase below" from the
// window's top-left corner, which tmux takes for clearing the screen and copies into its scrollback
// (scroll-on-clear): bars that fill the window would leave a copy there at every redraw. So the top
// row is erased on its own and the rest from the row below it.
void eraseUp(std::FILE* out, int rows) { std::fprintf(out, "\r\x1b[%dA\x1b[2K\x1b[B\x1b[J\x1b[A", rows); }

const char* stateWord(JobState s) {
  switch (s) {
    case JobState::Result: return "result";
    case JobState::Error: return "error";
    case JobState::Cancelled: return "cancelled";
    case JobState::Running: break;
  }
  return "";
}

}  // namespace

std::string TerminalSafe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == 0x1b) {
      // ESC: the whole sequence goes. CSI runs to its final byte; OSC and the other string
      // sequences (DCS, SOS, PM, APC) to BEL or ST; any other escape takes the next character.
      ++i;
      if (i >= s.size()) break;
      const char kind = s[i++];
      if (kind == '[') {
        while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7e)) ++i;
        if (i < s.size()) ++i;
      } else if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
        while (i < s.size()) {
          if (s[i] == '\a') {
            ++i;
            break;
          }
          if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '\\') {
            i += 2;
            break;
          }
          if (s.substr(i, 2) == "\xc2\x9c") {  // ST as a C1 code point
            i += 2;
            break;
          }
          ++i;
        }
      } else {
        // ESC, intermediates (0x20..0x2F), one final byte: "ESC ( 0" as much as "ESC c".
        if (kind >= 0x20 && kind <= 0x2f) {
          while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x2f) ++i;
          if (i < s.size()) ++i;
        }
      }
      continue;
    }
    if (c < 0x80) {
      if ((c >= 0x20 && c != 0x7f) || c == '\n') out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const std::size_t n = utf8Length(s.substr(i));
    if (n == 0) {
      out += "\xef\xbf\xbd";  // a stray byte, which a terminal in another encoding could obey
      ++i;
      continue;
    }
    if (!(n == 2 && c == 0xc2 && static_cast<unsigned char>(s[i + 1]) <= 0x9f))
      out.append(s.substr(i, n));  // C1 controls go
    i += n;
  }
  return out;
}

std::string JsonScreenSafe(std::string_view json) {
  // These bytes stand only inside strings in JSON, where an escape means the same; 0xC2 is always a
  // lead byte, so "C2 80".."C2 9F" is the whole character.
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    const auto c = static_cast<unsigned char>(json[i]);
    const auto next = i + 1 < json.size() ? static_cast<unsigned char>(json[i + 1]) : 0;
    char escape[8];
    if (c == 0x7f) {
      out += "\\u007f";
    } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
      std::snprintf(escape, sizeof escape, "\\u%04x", next);
      out += escape;
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string HumanSize(std::int64_t bytes) {
  if (bytes < 1024) return StrCat(bytes, " B");
  char buf[32];
  const double kib = bytes / 1024.0;
  if (kib < 1024)
    std::snprintf(buf, sizeof buf, "%.1f KiB", kib);
  else
    std::snprintf(buf, sizeof buf, "%.1f MiB", kib / 1024.0);
  return buf;
}

std::string RenderBarLine(const JobView& job, int width, int labelWidth) {
  // What tells jobs apart matters most: the whole name and the percent. On a narrow terminal the log
  // goes first, then the bar, the status and the elapsed time; the name is cut only when it alone
  // leaves no room for the percent. One column is kept free so that the terminal never wraps the line.
  const std::size_t max = static_cast<std::size_t>(std::max(width - 1, 10));
  const std::string name = oneLine(job.label);
  const std::size_t nameColumns = columnsOf(name);
  const std::size_t column = std::max(nameColumns, static_cast<std::size_t>(std::max(labelWidth, 1)));
  const std::string status = oneLine(job.state == JobState::Running ? job.status : stateWord(job.state));
  char pct[16];
  std::snprintf(pct, sizeof pct, "%4lld%%", static_cast<long long>(job.percent));
  const std::string elapsed = padRight(formatElapsed(job.elapsedSeconds), 7);
  const std::int64_t shown = job.state == JobState::Result ? 100 : std::clamp<std::int64_t>(job.percent, 0, 100);
  const auto compose = [&](std::size_t nameColumn, std::size_t statusColumns, int barWidth, bool withElapsed) {
    std::string line = name + std::string(nameColumn - nameColumns, ' ') + "  ";
    if (statusColumns > 0) {
      const std::string cut = fitColumns(status, statusColumns);
      line += cut + std::string(statusColumns - columnsOf(cut), ' ') + " ";
    }
    if (barWidth > 0) {
      const int filled = static_cast<int>(shown * barWidth / 100);
      line += "[" + std::string(filled, '#') + std::string(barWidth - filled, '.') + "] ";
    }
    line += pct;
    if (withElapsed) line += "  " + elapsed;
    return line;
  };
  // The columns a line takes without its trailing blanks (padding that may as well go).
  const auto trimmedColumns = [](const std::string& line) {
    return columnsOf(std::string_view(line).substr(0, line.find_last_not_of(' ') + 1));
  };
  const auto fits = [&](const std::string& line) { return trimmedColumns(line) <= max; };
  const std::size_t statusColumns = std::max<std::size_t>(11, columnsOf(status));
  std::string line;
  for (const int bar : {width >= 70 ? 20 : 10, 10, 0}) {
    if (line.empty() && fits(compose(column, statusColumns, bar, true)))
      line = compose(column, statusColumns, bar, true);
  }
  if (line.empty()) {
    // The status shortened to what is left, if that is enough to read.
    const std::size_t rest = trimmedColumns(compose(column, 0, 0, true));
    if (rest + 1 + 4 <= max) line = compose(column, std::min(statusColumns, max - rest - 1), 0, true);
  }
  if (line.empty() && fits(compose(column, 0, 0, true))) line = compose(column, 0, 0, true);
  if (line.empty() && fits(compose(nameColumns, 0, 0, true))) line = compose(nameColumns, 0, 0, true);
  if (line.empty()) {
    const std::string percent = std::string(pct).substr(std::string_view(pct).find_first_not_of(' '));
    line =
        (nameColumns + 1 + percent.size() <= max ? name : fitColumns(name, max - 1 - percent.size())) + " " + percent;
  }
  // A log with room for no more than a letter or two would only read as noise.
  const std::size_t used = columnsOf(line);
  if (!job.logs.empty() && used + 4 <= max) line += " " + fitColumns(oneLine(lastLogLine(job.logs)), max - used - 1);
  line.erase(line.find_last_not_of(' ') + 1);
  return fitColumns(std::move(line), max);  // never wrapped
}

std::string RenderPlainLine(const JobView& job) {
  const std::string status = job.state == JobState::Running ? job.status : stateWord(job.state);
  std::string line = StrCat("[", oneLine(job.label), "] ", oneLine(status));
  if (job.state == JobState::Running) line += StrCat(" ", job.percent, "%");
  line += " " + formatElapsed(job.elapsedSeconds);
  if (!job.logs.empty() && job.state == JobState::Running) line += " " + oneLine(lastLogLine(job.logs));
  return line;
}

std::string WithoutUrlQueries(std::string_view s) {
  std::string out;
  std::size_t from = 0;  // the first byte not yet copied
  for (std::size_t at = s.find("://"); at != std::string_view::npos; at = s.find("://", at)) {
    const std::size_t end = std::min(s.find_first_of("\"' \t<>\n", at), s.size());
    if (const std::size_t query = s.find('?', at); query < end) {
      out.append(s.substr(from, query - from));
      from = end;
    }
    at = end;
  }
  out.append(s.substr(from));
  return out;
}

std::vector<std::string> RenderOutcome(const sidecar::Msg& closing) {
  std::vector<std::string> lines;
  if (closing.Type == "result") {
    // Every text from the service is made safe for a terminal: a model's answer could otherwise
    // move the cursor, retitle the window or write the clipboard.
    for (std::size_t i = 0; i < closing.Paths.size(); ++i)
      lines.push_back(StrCat("result: ", oneLine(closing.Paths[i]),
                             i < closing.FileSizes.size() ? StrCat(" (", HumanSize(closing.FileSizes[i]), ")") : ""));
    if (!closing.Text.empty()) lines.push_back("text: " + TerminalSafe(closing.Text));
    if (!closing.Metrics.empty()) lines.push_back("metrics: " + TerminalSafe(boost::json::serialize(closing.Metrics)));
    if (lines.empty()) lines.push_back("result: (empty)");
  } else if (closing.Type == "error") {
    // The sidecar hides keys in the URLs it reports; the query is no help to the reader either way.
    lines.push_back("error: " + TerminalSafe(WithoutUrlQueries(closing.Message)));
    // What kind of failure, and a service's own word for why it refused.
    if (!closing.Code.empty() || !closing.Detail.empty())
      lines.push_back(StrCat("code: ", closing.Code.empty() ? "?" : TerminalSafe(closing.Code),
                             closing.Detail.empty() ? "" : StrCat(" (", TerminalSafe(closing.Detail), ")")));
  } else if (closing.Type == "cancelled") {
    lines.push_back("cancelled");
  }
  return lines;
}

std::vector<std::string> RenderRecovered(const sidecar::Msg& recovered) {
  std::vector<std::string> lines{
      StrCat("recovered: ", TerminalSafe(recovered.Provider), " job ", oneLine(recovered.ID))};
  sidecar::Msg asResult = recovered;
  asResult.Type = "result";
  for (std::string& line : RenderOutcome(asResult)) lines.push_back("  " + std::move(line));
  return lines;
}

ProgressView::ProgressView(std::FILE* out, bool terminal, int width, std::FILE* errors, bool colorErrors, int height)
    : out(out),
      errors(errors != nullptr ? errors : out),
      terminal(terminal),
      colorErrors(colorErrors),
      width(std::max(width, 20)),
      height(std::max(height, 0)) {}

// Every way out of the client returns through here (signals are handled, not fatal): the cursor
// hidden for the redraws is shown again.
ProgressView::~ProgressView() {
  if (!cursorHidden) return;
  std::fputs("\x1b[?25h", out);
  std::fflush(out);
}

void ProgressView::Add(std::string id, std::string label) {
  if (label.empty()) label = id;
  labelWidth = std::clamp(static_cast<int>(label.size()), labelWidth, 24);
  Entry e{JobView{.id = std::move(id), .label = std::move(label)}, std::chrono::steady_clock::now()};
  jobs.push_back(std::move(e));
  if (terminal) {
    clearBars();
    drawBars();
  }
}

double ProgressView::secondsSince(std::chrono::steady_clock::time_point t) const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void ProgressView::Update(const sidecar::Msg& msg) {
  auto it = std::ranges::find_if(jobs, [&](const Entry& e) { return e.view.id == msg.ID; });
  if (it == jobs.end() || it->view.state != JobState::Running) return;
  JobView& job = it->view;
  job.elapsedSeconds = secondsSince(it->start);
  if (msg.Type == "progress") {
    if (!msg.Status.empty()) job.status = msg.Status;
    // A bar that moved backwards would read as lost work: the highest percent stays.
    job.percent = std::max(job.percent, msg.Percent);
    job.logs = msg.Logs;
    if (terminal) {
      clearBars();
      drawBars();
    } else {
      std::fprintf(out, "%s\n", RenderPlainLine(job).c_str());
    }
  } else if (msg.Type == "result" || msg.Type == "error" || msg.Type == "cancelled") {
    job.state = msg.Type == "result" ? JobState::Result : msg.Type == "error" ? JobState::Error : JobState::Cancelled;
    if (job.state == JobState::Result) job.percent = 100;
    job.logs.clear();
    if (terminal) clearBars();
    std::fprintf(out, "%s\n", terminal ? RenderBarLine(job, width, labelWidth).c_str() : RenderPlainLine(job).c_str());
    const bool failed = job.state == JobState::Error;
    // Errors are for standard error; what was written to the bars' stream goes out first, so the
    // two keep their order on one screen.
    if (failed && errors != out) std::fflush(out);
    // Away from its bar (standard error, a log), an error line names its job.
    const std::string named = failed && errors != out ? oneLine(job.label) + ": " : "";
    for (const std::string& line : RenderOutcome(msg)) {
      if (line == "cancelled") continue;
      if (failed && colorErrors)
        std::fprintf(errors, "  \x1b[31m%s%s\x1b[0m\n", named.c_str(), line.c_str());
      else
        std::fprintf(failed ? errors : out, "  %s%s\n", named.c_str(), line.c_str());
    }
    if (failed) std::fflush(errors);
    if (terminal) drawBars();
  } else {
    return;
  }
  std::fflush(out);
}

void ProgressView::Note(const std::string& line) {
  if (terminal) clearBars();
  std::fprintf(out, "%s\n", TerminalSafe(line).c_str());
  if (terminal) drawBars();
  std::fflush(out);
}

void ProgressView::FailRunning() {
  if (terminal) clearBars();
  for (Entry& e : jobs) {
    if (e.view.state != JobState::Running) continue;
    e.view.state = JobState::Error;
    e.view.elapsedSeconds = secondsSince(e.start);
    e.view.logs.clear();
    std::fprintf(out, "%s\n",
                 terminal ? RenderBarLine(e.view, width, labelWidth).c_str() : RenderPlainLine(e.view).c_str());
  }
  std::fflush(out);
}

void ProgressView::Tick() {
  if (!terminal || drawnColumns.empty()) return;
  clearBars();
  drawBars();
  std::fflush(out);
}

bool ProgressView::AllEnded() const {
  return std::ranges::all_of(jobs, [](const Entry& e) { return e.view.state != JobState::Running; });
}

void ProgressView::Resize(int newWidth, int newHeight) {
  newWidth = std::max(newWidth, 20);
  newHeight = std::max(newHeight, 0);
  if (newWidth == width && newHeight == height) return;
  height = newHeight;
  if (!terminal) {
    width = newWidth;
    return;
  }
  // A terminal that rewraps its lines on a resize has made each bar as many rows as its columns
  // need at the new width; moving up by fewer would leave the rest of the old bars behind.
  int rows = 0;
  for (std::size_t columns : drawnColumns)
    rows += std::max(
        1, static_cast<int>((columns + static_cast<std::size_t>(newWidth) - 1) / static_cast<std::size_t>(newWidth)));
  if (rows > 0) eraseUp(out, rows);
  drawnColumns.clear();
  width = newWidth;
  drawBars();
  std::fflush(out);
}

void ProgressView::clearBars() {
  // To the start of the line (the terminal may have echoed ^C), up to the first bar, clear below.
  if (!drawnColumns.empty()) eraseUp(out, static_cast<int>(drawnColumns.size()));
  drawnColumns.clear();
}

void ProgressView::drawBars() {
  // A cursor blinking over the bars as they are redrawn flickers.
  if (!cursorHidden) {
    std::fputs("\x1b[?25l", out);
    cursorHidden = true;
  }
  // One row stays for the cursor: bars filling the window would push the top ones into the
  // scrollback, out of a redraw's reach, and every redraw would leave another copy there. The jobs
  // left out are summed up in one line.
  const auto running = static_cast<std::size_t>(
      std::ranges::count_if(jobs, [](const Entry& e) { return e.view.state == JobState::Running; }));
  const std::size_t room = height > 0 ? static_cast<std::size_t>(std::max(height - 1, 1)) : running;
  const std::size_t shown = running <= room ? running : room - 1;
  const auto print = [&](const std::string& line) {
    std::fprintf(out, "%s\n", line.c_str());
    drawnColumns.push_back(columnsOf(line));
  };
  for (Entry& e : jobs) {
    if (drawnColumns.size() == shown) break;
    if (e.view.state != JobState::Running) continue;
    e.view.elapsedSeconds = secondsSince(e.start);
    print(RenderBarLine(e.view, width, labelWidth));
  }
  if (shown < running) {
    const std::size_t ended = jobs.size() - running;
    print(fitColumns(
        StrCat("\u2026 and ", running - shown, " more jobs running", ended > 0 ? StrCat(", ", ended, " done") : ""),
        static_cast<std::size_t>(width - 1)));
  }
}

}  // namespace orvane::client
