/*
 * Turns log calls into one-line JSON records and hands each to a process-wide handler, which
 * starts out as an Error-level writer to standard error. A record passes a cheap level check, then
 * formatting outside any lock, then the handler's sink under the handler's mutex. InitLogger
 * replaces the handler with one that appends to a size-limited file and then copies the line to
 * standard error. The file writer has its own mutex and renames full files to numbered ones before
 * it opens a fresh one.
 */
#include "sidecar/base/logger.hpp"

#include "sidecar/base/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "sidecar/base/json_write.hpp"
#include "sidecar/base/os.hpp"
#include "sidecar/base/text.hpp"
#include "sidecar/base/version.hpp"

namespace sidecar {

namespace {

constexpr std::string_view kLogFileName = "sidecar.log";
constexpr mode_t kLogFilePerm = kPrivateFilePerm;
// A link planted where the log goes would have the sidecar append to the file it names.
constexpr int kLogOpenFlags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW;

#if defined(__x86_64__)
constexpr std::string_view kBuildArch = "amd64";
#elif defined(__aarch64__)
constexpr std::string_view kBuildArch = "arm64";
#else
constexpr std::string_view kBuildArch = "unknown";
#endif

// Held by shared_ptr so that a Write already under way can finish with the handler it loaded after
// InstallLogger has put another in its place.
struct Handler {
  log::Level min;
  log::Sink sink;
  std::mutex mu;  // one record at a time, whole
};

// The level check of every log call reads only this.
constinit std::atomic<int> gMinLevel{static_cast<int>(log::Level::Error)};

std::shared_ptr<Handler> makeStderrHandler() {
  return std::make_shared<Handler>(log::Level::Error, [](std::string_view line) { return log::WriteStderr(line); });
}

// A function-local static, so a log call made while other static objects are still being
// constructed finds a handler.
std::atomic<std::shared_ptr<Handler>>& installedHandler() {
  static std::atomic<std::shared_ptr<Handler>> handler{makeStderrHandler()};
  return handler;
}

void appendLevel(std::string& out, log::Level level) {
  // Levels between the named ones are written as the name below plus the distance ("WARN+2").
  const int l = static_cast<int>(level);
  std::string_view base = "ERROR";
  int from = static_cast<int>(log::Level::Error);
  if (l < static_cast<int>(log::Level::Info)) {
    base = "DEBUG";
    from = static_cast<int>(log::Level::Debug);
  } else if (l < static_cast<int>(log::Level::Warn)) {
    base = "INFO";
    from = static_cast<int>(log::Level::Info);
  } else if (l < static_cast<int>(log::Level::Error)) {
    base = "WARN";
    from = static_cast<int>(log::Level::Warn);
  }
  std::string name(base);
  // A negative distance brings its own minus sign, so one below Debug reads "DEBUG-1"; only a
  // positive one needs the "+" added.
  if (l != from) name += StrCat(l > from ? "+" : "", l - from);
  AppendJsonString(out, name);
}

void appendValue(std::string& out, const log::Attr::Value& value) {
  if (const auto* s = std::get_if<std::string_view>(&value)) {
    AppendJsonString(out, *s);
  } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
    AppendJsonInt(out, *i);
  } else if (const auto* b = std::get_if<bool>(&value)) {
    out += *b ? "true" : "false";
  } else {
    // std::get throws for any other alternative, so a type added to Value needs its own branch
    // above.
    const double d = std::get<double>(value);
    if (std::isfinite(d)) {
      AppendJsonNumber(out, d);
    } else {
      // JSON has no such numbers; keep the line valid and say what was there.
      AppendJsonString(out,
                       StrCat("!ERROR:json: unsupported value: ", std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf")));
    }
  }
}

// Attributes follow the three fixed fields in call order, and repeated keys are not merged. The
// newline belongs to the record, so the sink gets the whole line in one call.
std::string formatRecord(log::Level level, std::string_view msg, std::initializer_list<log::Attr> attrs) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::string line;
  line.reserve(96 + msg.size() + 32 * attrs.size());
  line += "{\"time\":";
  AppendJsonString(line, log::FormatRFC3339(now, true));
  line += ",\"level\":";
  appendLevel(line, level);
  line += ",\"msg\":";
  AppendJsonString(line, msg);
  for (const log::Attr& attr : attrs) {
    line += ',';
    AppendJsonString(line, attr.key);
    line += ':';
    appendValue(line, attr.value);
  }
  line += "}\n";
  return line;
}

}  // namespace

namespace log {

// Relaxed is enough: a call racing with InstallLogger may see the old threshold, and Write checks
// again against the handler it loads.
bool Enabled(Level level) { return static_cast<int>(level) >= gMinLevel.load(std::memory_order_relaxed); }

void Write(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  std::shared_ptr<Handler> handler = installedHandler().load();
  if (!handler || level < handler->min) return;
  const std::string line = formatRecord(level, msg, attrs);
  // The sink runs with this mutex held, so it must not log through the same handler, which would
  // lock the mutex a second time. Since formatting came earlier, records from different threads
  // may land slightly out of time order.
  std::lock_guard lock(handler->mu);
  (void)handler->sink(line);  // a record that cannot be written is lost; there is nowhere to report it
}

void InstallLogger(Level min, Sink sink) {
  installedHandler().store(std::make_shared<Handler>(min, std::move(sink)));
  gMinLevel.store(static_cast<int>(min), std::memory_order_relaxed);
}

void InstallStderrLogger(Level min) {
  InstallLogger(min, [](std::string_view line) { return WriteStderr(line); });
}

// Case is ignored but the word must match whole: "WARN" gives Warn, while "warning" and "WARN+2"
// give nothing.
std::optional<Level> ParseLevel(std::string_view text) {
  const std::string lower = ToLowerASCII(text);
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn") return Level::Warn;
  if (lower == "error") return Level::Error;
  return std::nullopt;
}

Status WriteStderr(std::string_view data) {
  const WriteOutcome out = WriteAll(STDERR_FILENO, data);
  if (out.err != 0) return std::unexpected(PathError("write", "/dev/stderr", out.err));
  if (out.written < data.size()) return Fail("write /dev/stderr: short write");
  return {};
}

std::string FormatRFC3339(const struct timespec& t, bool fraction) {
  struct tm local {};
  ::localtime_r(&t.tv_sec, &local);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                        local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string out(buf, static_cast<std::size_t>(n));
  // The zero test also guarantees the trimming loop a non-zero digit to stop at: 120000000 ns
  // becomes ".12".
  if (fraction && t.tv_nsec != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%09ld", static_cast<long>(t.tv_nsec));
    std::string_view frac(digits, 9);
    while (frac.back() == '0') frac.remove_suffix(1);
    out += '.';
    out += frac;
  }
  long offsetMinutes = local.tm_gmtoff / 60;  // seconds of an offset are dropped
  if (offsetMinutes == 0) {
    out += 'Z';
  } else {
    // The sign is taken first because both / and % keep it: -210 minutes would otherwise yield -3
    // and -30 instead of "-03:30".
    const char sign = offsetMinutes < 0 ? '-' : '+';
    if (offsetMinutes < 0) offsetMinutes = -offsetMinutes;
    n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, offsetMinutes / 60, offsetMinutes % 60);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace log

// Purely textual, with no file system access: "/a/b/prefs.json" gives "/a/b/temp/sidecar.log", and
// a bare "prefs.json" gives the relative "temp/sidecar.log".
std::string ResolveLogPath(std::string_view prefsPath) {
  const std::filesystem::path folder = std::filesystem::path(prefsPath).parent_path();
  return (folder / "temp" / kLogFileName).lexically_normal().string();
}

// Takes over the open descriptor `f`; `size` is the number of bytes the file already holds.
RotatingWriter::RotatingWriter(std::string p, int f, std::int64_t size)
    : path(std::move(p)), fd(f), ownsFd(true), written(size) {}

RotatingWriter::~RotatingWriter() {
  if (ownsFd && fd >= 0) ::close(fd);
}

Result<std::size_t> RotatingWriter::Write(std::string_view p) {
  std::lock_guard lock(mu);
  if (fd < 0) return Fail(StrCat("write ", path, ": file already closed"));
  // Rotation comes before the write, so a record is not split between files. One that exactly
  // reaches kMaxLogSize still fits, and one larger than the limit goes whole into the new file.
  if (written + static_cast<std::int64_t>(p.size()) > kMaxLogSize) rotate();

  const auto [done, err] = WriteAll(fd, p);
  // Bytes of a partial or failed write count too, since they are in the file.
  written += static_cast<std::int64_t>(done);
  const std::string_view name = ownsFd ? std::string_view(path) : std::string_view("/dev/stderr");
  if (err != 0) return std::unexpected(PathError("write", name, err));
  if (done < p.size()) return Fail(StrCat("write ", name, ": short write"));
  return done;
}

// The caller holds `mu`. Renames run from the highest number down, so each name is vacated before
// the next file takes it, and the oldest file is replaced.
void RotatingWriter::rotate() {
  if (ownsFd && fd >= 0) (void)::close(fd);
  fd = -1;

  // sidecar.log.1 -> sidecar.log.2, then sidecar.log -> sidecar.log.1. A missing file is no problem.
  for (int i = kKeptFiles - 1; i >= 1; --i) {
    (void)std::rename(StrCat(path, ".", i).c_str(), StrCat(path, ".", i + 1).c_str());
  }
  (void)std::rename(path.c_str(), StrCat(path, ".1").c_str());

  const int reopened = ::open(path.c_str(), kLogOpenFlags, kLogFilePerm);
  if (reopened < 0) {
    // errno is read before another call can change it. The report goes straight to standard error
    // because this may be running inside the logger's own sink.
    const Error err = PathError("open", path, errno);
    (void)log::WriteStderr(StrCat("logger: rotate failed: ", err.message, "\n"));
    fd = STDERR_FILENO;
    ownsFd = false;
  } else {
    fd = reopened;
    ownsFd = true;
  }
  // Standard error is counted from zero as well, so after another kMaxLogSize bytes the next
  // rotation tries the file again.
  written = 0;
}

Status RotatingWriter::Close() {
  std::lock_guard lock(mu);
  if (!ownsFd) return {};  // standard error is only borrowed
  if (fd < 0) return Fail(StrCat("close ", path, ": file already closed"));
  const int rc = ::close(fd);
  const int err = errno;
  // Cleared even when close failed: Linux has released the number by then, and a second close
  // could hit a descriptor opened since.
  fd = -1;
  if (rc != 0) return std::unexpected(PathError("close", path, err));
  return {};
}

Result<std::shared_ptr<RotatingWriter>> NewRotatingWriter(std::string path) {
  std::string folder = std::filesystem::path(path).parent_path().string();
  if (folder.empty()) folder = ".";
  // Must come before the open, as O_CREAT makes the file but not its folder.
  if (auto made = MakeOwnFolder(folder); !made) return FailWrap("create log dir", made.error());

  const int fd = ::open(path.c_str(), kLogOpenFlags, kLogFilePerm);
  if (fd < 0) return std::unexpected(PathError("open", path, errno));

  // A file continued from an earlier run counts toward the threshold.
  std::int64_t size = 0;
  struct stat st {};
  // Asks the descriptor, not the path, so the size is that of the file actually opened. If this
  // fails the count starts at 0, which only delays the first rotation.
  if (::fstat(fd, &st) == 0) size = static_cast<std::int64_t>(st.st_size);
  return std::make_shared<RotatingWriter>(std::move(path), fd, size);
}

// On failure nothing is installed and the previous logger stays in force. The sink and the
// returned closer share the writer; once the closer has closed the file, the writer refuses
// further lines and the sink returns before reaching standard error.
Result<LoggerSetup> InitLogger(std::string_view prefsPath, log::Level min) {
  std::string logPath = ResolveLogPath(prefsPath);
  auto writer = NewRotatingWriter(logPath);
  if (!writer) return FailWrap(StrCat("open log file ", logPath), writer.error());

  std::shared_ptr<RotatingWriter> w = *writer;
  // The file first; standard error only gets what the file took.
  log::InstallLogger(min, [w](std::string_view line) -> Status {
    if (auto n = w->Write(line); !n) return std::unexpected(n.error());
    return log::WriteStderr(line);
  });
  return LoggerSetup{std::move(logPath), [w] { (void)w->Close(); }};
}

// Call it after a logger that admits Info is installed; under the initial Error threshold it
// writes nothing.
void LogStartupBanner(std::string_view logPath) {
  if (!log::Enabled(log::Level::Info)) return;  // skip building the time text for nothing
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::string startedAt = log::FormatRFC3339(now, false);
  log::Info("=== orvane-sidecar session start ===", {{"version", kVersion},
                                                     {"pid", OwnPID()},
                                                     {"log", logPath},
                                                     {"time", startedAt},
                                                     {"os", "linux"},
                                                     {"arch", kBuildArch}});
}

}  // namespace sidecar
