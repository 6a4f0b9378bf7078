// Structured logging: one process-wide logger writing JSON lines.
//
// Call sites name a level, a lower-case message and key/value attributes:
//     log::Info("pid file written", {{"path", path}, {"pid", pid}});
// Records below the minimum level are dropped before anything is formatted, so a call that is
// discarded costs a level comparison and the construction of a few string views.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "sidecar/base/error.hpp"

namespace sidecar::log {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// One attribute. Values are views: they only need to live for the duration of the call.
struct Attr {
  using Value = std::variant<std::string_view, std::int64_t, bool, double>;

  std::string_view key;
  Value value;

  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(std::string_view(v)) {}
  Attr(std::string_view k, const char* v) : key(k), value(std::string_view(v)) {}
  Attr(std::string_view k, bool v) : key(k), value(v) {}
  Attr(std::string_view k, double v) : key(k), value(v) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  Attr(std::string_view k, T v) : key(k), value(static_cast<std::int64_t>(v)) {}
  // An error is written as the text of its message.
  Attr(std::string_view k, const sidecar::Error& e) : key(k), value(std::string_view(e.message)) {}
};

// True when a record at `level` would be written by the installed logger.
bool Enabled(Level level);

// Formats and writes one record if its level is enabled.
void Write(Level level, std::string_view msg, std::initializer_list<Attr> attrs);

inline void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  if (Enabled(Level::Debug)) Write(Level::Debug, msg, attrs);
}
inline void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  if (Enabled(Level::Info)) Write(Level::Info, msg, attrs);
}
inline void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  if (Enabled(Level::Warn)) Write(Level::Warn, msg, attrs);
}
inline void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  if (Enabled(Level::Error)) Write(Level::Error, msg, attrs);
}

// Where formatted records go: one whole line (newline included) per call. Its error is dropped.
using Sink = std::function<Status(std::string_view line)>;

// Replaces the process-wide logger by one that writes records at `min` and above to `sink`, one
// call at a time. Tests use it to capture records.
void InstallLogger(Level min, Sink sink);
// The logger in place until another is installed: JSON lines on standard error, level error and
// above. Also the fallback when the log file cannot be opened.
void InstallStderrLogger(Level min = Level::Error);

// "debug", "info", "warn" or "error" (any case); nothing for another text.
std::optional<Level> ParseLevel(std::string_view text);

// Writes all of `data` to standard error.
Status WriteStderr(std::string_view data);

// "2006-01-02T15:04:05.999999999-07:00" in local time: fractional seconds without trailing zeros
// (none at all when they are zero), "Z" for UTC. Without `fraction`, whole seconds only.
std::string FormatRFC3339(const struct timespec& t, bool fraction);

}  // namespace sidecar::log

namespace sidecar {

// The log file beside the preferences file: <folder of prefsPath>/temp/sidecar.log.
std::string ResolveLogPath(std::string_view prefsPath);

// Appends to the log file and rotates it before it would pass kMaxLogSize bytes, keeping two older
// files (".1" newer, ".2" older). After a failed reopen it writes to standard error, which it
// borrows and never closes, until a later rotation reopens the file.
class RotatingWriter {
 public:
  static constexpr std::int64_t kMaxLogSize = 5 * 1024 * 1024;
  static constexpr int kKeptFiles = 2;

  // Takes ownership of `fd`, opened on `path`, which already holds `size` bytes.
  RotatingWriter(std::string path, int fd, std::int64_t size);
  ~RotatingWriter();
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Writes all of `p` (after a rotation if it would pass the threshold). The bytes that reached
  // the file count against the threshold even when the write fails part way.
  Result<std::size_t> Write(std::string_view p);
  Status Close();

  const std::string& Path() const { return path; }

 private:
  void rotate();  // with mu held

  std::mutex mu;
  const std::string path;
  int fd;       // the log file, stderr after a failed reopen, -1 once closed
  bool ownsFd;  // false while borrowing stderr
  std::int64_t written;
};

// Creates the log folder (0700, with parents; one another account owns is refused) and opens
// `path` for appending (0600; a symlink there is refused).
Result<std::shared_ptr<RotatingWriter>> NewRotatingWriter(std::string path);

struct LoggerSetup {
  std::string logPath;
  std::function<void()> closer;  // closes the log file; errors ignored
};

// Installs the process-wide logger: JSON lines at level `min` (error unless asked otherwise) and
// above, to the rotating log file beside the preferences file and then to standard error.
Result<LoggerSetup> InitLogger(std::string_view prefsPath, log::Level min = log::Level::Error);

// The start banner, at level info (so it is dropped at the usual minimum level).
void LogStartupBanner(std::string_view logPath);

}  // namespace sidecar
