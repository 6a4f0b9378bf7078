/*
 * Checks the logger at three levels: the text of a record, the file writer that rotates by size,
 * and InitLogger, which joins the two. The format and level tests mostly read records back through
 * LogCapture, while the writer tests use real files inside a TempDir. The logger, the TZ variable
 * and descriptor 2 belong to the whole process, so the helper classes and the InitLogger fixture
 * put each one back when they are destroyed. Tests that redirect standard error call restore()
 * before their last checks and then read the captured text from its file.
 */
#include "sidecar/base/logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "fakes/log_capture.hpp"
#include "fakes/temp_dir.hpp"
#include "sidecar/base/version.hpp"

namespace sidecar {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::ReadFile;
using ::testing::StartsWith;
using testing::TempDir;

// Sizes in the writer tests are given relative to this threshold, so they sit exactly on or next
// to the limit whatever its value.
constexpr std::int64_t kMax = RotatingWriter::kMaxLogSize;

// A whole file, read in one go (large files included).
std::string slurp(const fs::path& p) {
  // A file that can't be opened gives an empty string, so a check for empty text does not prove
  // that the file exists.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Sends standard error (fd 2) into a file for the life of the object.
class StderrCapture {
 public:
  // The old descriptor is duplicated before dup2 replaces it, since otherwise nothing would be
  // left to restore. The extra descriptor from open can be closed straight away, because number 2
  // now refers to the same open file.
  StderrCapture() : file(dir / "stderr") {
    saved = ::dup(STDERR_FILENO);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  // May be called more than once: saved becomes -1 after the first call, so the destructor does
  // nothing when a test has already restored by hand.
  void restore() {
    if (saved < 0) return;
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    saved = -1;
  }
  // Reads by path through a separate stream, so it works both during the capture and after
  // restore(), and does not move the write position.
  std::string Text() const { return slurp(file); }

 private:
  // Must stay declared ahead of file, because members are initialised in declaration order and the
  // path of file is built from dir.
  TempDir dir;
  fs::path file;
  int saved = -1;
};

// Sets TZ for the life of the object.
class ScopedTimeZone {
 public:
  // The old value is copied into a string first, as the pointer from getenv may become invalid
  // once setenv changes the variable. Without tzset the C library could go on using the zone it
  // read before.
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) previous = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (previous) {
      ::setenv("TZ", previous->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty optional means TZ was not set at all, which differs from being set to an empty text; the
  // destructor then removes the variable instead of assigning it.
  std::optional<std::string> previous;
};

// Returns -1 when the size can't be read, so a missing file is told apart from an empty one, whose
// size is 0.
std::int64_t sizeOf(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? -1 : static_cast<std::int64_t>(n);
}

// The first `n` bytes of a file (the whole of a 5 MiB file is slow to compare).
std::string headOf(const fs::path& p, std::size_t n) {
  std::string out(n, '\0');
  std::ifstream in(p, std::ios::binary);
  in.read(out.data(), static_cast<std::streamsize>(n));
  // A file shorter than n yields just the bytes read; without this the result would keep trailing
  // NUL characters.
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

// Sorted because directory iteration has no fixed order, and the callers compare against a list in
// name order.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Splits at newlines and drops them. "a\nb\n" gives two lines, as a final newline opens no empty
// third one, while a last line without a newline is still returned. Blank lines in the middle are
// kept as empty strings.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// ---- Line format ---------------------------------------------------------------------------

TEST(LoggerFormatTest, RecordIsOneLineWithTimeLevelMessageThenAttributesInCallOrder) {
  LogCapture capture;
  log::Error("upload failed", {{"path", "/x/y"},
                               {"count", 42},
                               {"negative", -7},
                               {"ok", true},
                               {"off", false},
                               {"ratio", 0.25},
                               {"k", "first"},
                               {"k", "second"},
                               {"err", Error("boom")}});
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The fraction may have up to nine digits but must end in 1 to 9, so trailing zeros fail the
  // match. The raw string ends with a real newline, which makes the line terminator part of the
  // required shape. Both "k" attributes must appear, in call order: a repeated key is not merged.
  const std::regex shape(
      R"re(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?(Z|[+-]\d\d:\d\d)","level":"ERROR",)re"
      R"re("msg":"upload failed","path":"/x/y","count":42,"negative":-7,"ok":true,"off":false,"ratio":0.25,)re"
      R"re("k":"first","k":"second","err":"boom"\}
)re");
  EXPECT_TRUE(std::regex_match(lines[0], shape)) << lines[0];
}

TEST(LoggerFormatTest, TextsAreEscapedAsJsonStrings) {
  LogCapture capture;
  // Holds a quote, a backslash, a newline, a tab and a control character, all of which JSON
  // requires to be escaped, plus markup characters that must come back unchanged. It is used as
  // message, attribute value and error text, and partly as a key.
  const std::string nasty = "quote\" back\\slash\nnew\ttab\x01 <b>&";
  log::Error(nasty, {{"k\"ey", nasty}, {"err", Error(nasty)}});
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The first raw newline must be the last character, so the one inside the text has to be written
  // as an escape.
  EXPECT_EQ(lines[0].find('\n'), lines[0].size() - 1) << "a newline inside a text split the record";

  boost::json::error_code ec;
  const auto parsed = boost::json::parse(lines[0], ec);
  ASSERT_FALSE(ec) << lines[0];
  const auto& rec = parsed.as_object();
  EXPECT_EQ(rec.at("msg").as_string(), nasty);
  EXPECT_EQ(rec.at("k\"ey").as_string(), nasty);
  EXPECT_EQ(rec.at("err").as_string(), nasty);
}

// JSON has no NaN or infinity, so these become strings that name the problem and the record still
// parses. The very large and very small values stay numbers; they are compared after parsing,
// which leaves the notation open.
TEST(LoggerFormatTest, NumbersWithoutAJsonFormStayValidJson) {
  LogCapture capture;
  log::Error(
      "odd numbers",
      {{"nan", std::nan("")}, {"inf", std::numeric_limits<double>::infinity()}, {"big", 1e21}, {"tiny", 1.5e-7}});
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  boost::json::error_code ec;
  const auto parsed = boost::json::parse(lines[0], ec);
  ASSERT_FALSE(ec) << lines[0];
  const auto& rec = parsed.as_object();
  EXPECT_EQ(rec.at("nan").as_string(), "!ERROR:json: unsupported value: NaN");
  EXPECT_EQ(rec.at("inf").as_string(), "!ERROR:json: unsupported value: +Inf");
  EXPECT_DOUBLE_EQ(rec.at("big").to_number<double>(), 1e21);
  EXPECT_DOUBLE_EQ(rec.at("tiny").to_number<double>(), 1.5e-7);
}

TEST(LoggerFormatTest, TimeIsLocalRfc3339WithTrimmedFraction) {
  struct Case {
    const char* tz;
    struct timespec t;
    bool fraction;
    std::string_view want;
  };
  // All rows but the last use the same second, 22:13:20 UTC. POSIX zone texts count westward, so
  // "<+0530>-5:30" lies east of UTC and gives 03:43:20 on the next day, while "<-0930>9:30" gives
  // 12:43:20. Nanoseconds are padded to nine digits and then trimmed: 120 becomes .00000012 and
  // 10000000 becomes .01. A zero fraction disappears together with its point.
  const Case cases[] = {
      {"UTC", {1700000000, 0}, true, "2023-11-14T22:13:20Z"},
      {"UTC", {1700000000, 500000000}, true, "2023-11-14T22:13:20.5Z"},
      {"UTC", {1700000000, 123456789}, true, "2023-11-14T22:13:20.123456789Z"},
      {"UTC", {1700000000, 120}, true, "2023-11-14T22:13:20.00000012Z"},
      {"UTC", {1700000000, 123456789}, false, "2023-11-14T22:13:20Z"},
      {"<+0530>-5:30", {1700000000, 10000000}, true, "2023-11-15T03:43:20.01+05:30"},
      {"<-03>3", {1700000000, 0}, true, "2023-11-14T19:13:20-03:00"},
      {"<-0930>9:30", {1700000000, 0}, false, "2023-11-14T12:43:20-09:30"},
      {"UTC", {0, 1}, true, "1970-01-01T00:00:00.000000001Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + std::string(c.want));
    // The zone has to be in force before the formatting call, and it is put back at the end of
    // each round so that rows do not affect each other.
    ScopedTimeZone tz(c.tz);
    EXPECT_EQ(log::FormatRFC3339(c.t, c.fraction), c.want);
  }
}

// ---- Levels --------------------------------------------------------------------------------

TEST(LoggerLevelTest, RecordsBelowTheMinimumAreNeitherFormattedNorWritten) {
  struct Case {
    log::Level min;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {log::Level::Error, {"ERROR"}},
      {log::Level::Warn, {"WARN", "ERROR"}},
      {log::Level::Debug, {"DEBUG", "INFO", "WARN", "ERROR"}},
  };
  // All four levels are logged in every round, and the captured names show which of them passed
  // the minimum.
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.min));
    LogCapture capture(c.min);
    log::Debug("d");
    log::Info("i");
    log::Warn("w");
    log::Error("e");
    std::vector<std::string> levels;
    for (const auto& rec : capture.Records()) levels.emplace_back(rec.at("level").as_string());
    EXPECT_EQ(levels, c.want);
    // Levels compare as numbers, with a higher value for a more severe level, so Info is enabled
    // exactly when the minimum is not above it.
    EXPECT_EQ(log::Enabled(log::Level::Info), c.min <= log::Level::Info);
    EXPECT_TRUE(log::Enabled(log::Level::Error));
  }
}

// The label is the nearest named level at or below the value plus the distance, except below
// DEBUG, where the distance is negative. The expected texts imply DEBUG at -4, INFO at 0, WARN at
// 4 and ERROR at 8: 6 is WARN+2, and -6 is DEBUG-2. The minimum of -10 keeps even the lowest one
// from being filtered out.
TEST(LoggerLevelTest, LevelsBetweenNamedOnesShowTheirDistance) {
  LogCapture capture(static_cast<log::Level>(-10));
  log::Write(static_cast<log::Level>(-6), "a", {});
  log::Write(static_cast<log::Level>(2), "b", {});
  log::Write(static_cast<log::Level>(6), "c", {});
  log::Write(static_cast<log::Level>(12), "d", {});
  std::vector<std::string> levels;
  for (const auto& rec : capture.Records()) levels.emplace_back(rec.at("level").as_string());
  EXPECT_EQ(levels, (std::vector<std::string>{"DEBUG-2", "INFO+2", "WARN+2", "ERROR+4"}));
}

TEST(LoggerLevelTest, DefaultLoggerWritesOnlyErrorsToStandardError) {
  log::InstallStderrLogger();
  // Redirected after the logger is installed, so the test passes only if records go to whatever
  // descriptor 2 refers to at the time of writing.
  StderrCapture err;
  log::Info("quiet", {{"k", 1}});
  log::Warn("quiet too");
  log::Error("loud", {{"k", 2}});
  err.restore();
  const auto lines = splitLines(err.Text());
  ASSERT_EQ(lines.size(), 1u) << err.Text();
  EXPECT_THAT(lines[0], HasSubstr(R"("level":"ERROR","msg":"loud","k":2})"));
}

TEST(LoggerBannerTest, BannerNamesVersionProcessLogAndPlatformAtInfo) {
  {
    LogCapture capture;
    LogStartupBanner("/a/b/temp/sidecar.log");
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u);
    // The record carries "time" twice: first its own timestamp, then the banner's attribute, which
    // has no fraction. Dots in the version are escaped before it joins the pattern; 1.5.0 would
    // turn into 1\.5\.0, as a bare dot would match any character.
    const std::regex shape(
        R"re(\{"time":"[^"]+","level":"INFO","msg":"=== orvane-sidecar session start ===","version":")re" +
        std::regex_replace(std::string(kVersion), std::regex(R"(\.)"), R"(\.)") +
        R"re(",)re"
        R"re("pid":)re" +
        std::to_string(::getpid()) +
        R"re(,"log":"/a/b/temp/sidecar\.log","time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)",)re"
        R"re("os":"linux","arch":"amd64"\}
)re");
    EXPECT_TRUE(std::regex_match(lines[0], shape)) << lines[0];
  }
  {
    LogCapture capture(log::Level::Error);
    LogStartupBanner("");
    EXPECT_TRUE(capture.Lines().empty()) << "the banner is below the usual minimum level";
  }
}

// ---- Paths ---------------------------------------------------------------------------------

TEST(LoggerPathTest, LogFileLivesInTempBesideThePreferences) {
  struct Case {
    std::string_view prefs;
    std::string_view want;
  };
  // The file name of the preferences is dropped and temp/sidecar.log is put in its place. An empty
  // path or a bare file name gives a relative result, and the path is tidied as text: "x/../y"
  // shrinks to "y" and a double slash to one, but a leading ".." has nothing to cancel and stays.
  const Case cases[] = {
      {"/a/b/preferences.json", "/a/b/temp/sidecar.log"},
      {"", "temp/sidecar.log"},
      {"preferences.json", "temp/sidecar.log"},
      {"/preferences.json", "/temp/sidecar.log"},
      {"x/../y/p.json", "y/temp/sidecar.log"},
      {"../p.json", "../temp/sidecar.log"},
      {"/a//b/./preferences.json", "/a/b/temp/sidecar.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefs);
    EXPECT_EQ(ResolveLogPath(c.prefs), c.want);
  }
}

// ---- Rotating writer -----------------------------------------------------------------------

class RotatingWriterTest : public ::testing::Test {
 protected:
  // Returns null after recording the error, so each test asserts on the pointer before using it.
  std::shared_ptr<RotatingWriter> open() {
    auto w = NewRotatingWriter(log.string());
    EXPECT_TRUE(w) << w.error().message;
    return w ? *w : nullptr;
  }
  // A fatal assertion here leaves only this helper, not the test that called it. The writer must
  // also report the full length as written.
  void write(RotatingWriter& w, std::int64_t n, char fill) {
    auto r = w.Write(std::string(static_cast<std::size_t>(n), fill));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, static_cast<std::size_t>(n));
  }
  // Adds to the file name itself: ".1" gives sidecar.log.1 in the same folder, not an entry below
  // it.
  fs::path at(std::string_view suffix) const { return fs::path(log.string() + std::string(suffix)); }

  TempDir dir;
  // Neither folder exists at the start, so opening has to create both. The member shares its name
  // with the log namespace, but a name before "::" is looked up only among namespaces and types,
  // so log::WriteStderr still works inside these tests.
  fs::path log = dir / "prefs/temp/sidecar.log";
};

TEST_F(RotatingWriterTest, CreatesMissingFoldersWithOwnerWritePermissions) {
  auto w = open();
  ASSERT_TRUE(w);
  struct stat st {};
  ASSERT_EQ(::stat(log.parent_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // 0200 is the owner's write bit, and 0022 covers the write bits of group and others.
  EXPECT_EQ(st.st_mode & 0200, 0200u);
  EXPECT_EQ(st.st_mode & 0022, 0u) << "group and others may read, not write";
}

// Rotation happens when the current size plus the new record is greater than kMax. 0 + kMax is
// equal and stays; the next single byte would make kMax + 1, so it goes to a new file.
TEST_F(RotatingWriterTest, WriteReachingExactlyTheThresholdStaysInTheFile) {
  auto w = open();
  ASSERT_TRUE(w);
  write(*w, kMax, 'a');
  EXPECT_EQ(sizeOf(log), kMax);
  EXPECT_FALSE(fs::exists(at(".1")));

  write(*w, 1, 'b');  // one byte more rotates first
  EXPECT_EQ(sizeOf(at(".1")), kMax);
  EXPECT_EQ(ReadFile(log), "b");
}

// kMax - 10 + 11 is one over the limit. The old file is left 10 bytes short, because a record is
// never divided between two files.
TEST_F(RotatingWriterTest, RecordThatWouldPassTheThresholdStartsTheNewFileWhole) {
  auto w = open();
  ASSERT_TRUE(w);
  write(*w, kMax - 10, 'a');
  write(*w, 11, 'b');
  EXPECT_EQ(sizeOf(at(".1")), kMax - 10);
  EXPECT_EQ(ReadFile(log), std::string(11, 'b'));
}

// 0 + kMax + 1 is already over the limit, so the empty file is moved to ".1", where its size is 0
// and not the -1 of a missing file. The record is then written whole, which means that one file
// can exceed kMax.
TEST_F(RotatingWriterTest, OversizedRecordRotatesEvenAnEmptyFile) {
  auto w = open();
  ASSERT_TRUE(w);
  write(*w, kMax + 1, 'x');
  EXPECT_EQ(sizeOf(at(".1")), 0);
  EXPECT_EQ(sizeOf(log), kMax + 1);
}

TEST_F(RotatingWriterTest, ContinuedFileCountsItsEarlierBytes) {
  dir.Write("prefs/temp/sidecar.log", std::string(1000, 'o'));
  auto w = open();
  ASSERT_TRUE(w);
  // The 1000 bytes already there count towards the limit: 1000 + kMax - 1000 is exactly kMax, so
  // nothing rotates until the next byte.
  write(*w, kMax - 1000, 'n');
  EXPECT_EQ(sizeOf(log), kMax);
  EXPECT_FALSE(fs::exists(at(".1")));
  write(*w, 1, 'z');
  EXPECT_EQ(sizeOf(at(".1")), kMax);
  EXPECT_EQ(headOf(at(".1"), 1001), std::string(1000, 'o') + "n") << "earlier content is appended to";
}

TEST_F(RotatingWriterTest, ThreeRotationsKeepThreeFilesAndDropTheOldest) {
  auto w = open();
  ASSERT_TRUE(w);
  // A fills the log. B moves A to ".1"; C moves A to ".2" and B to ".1"; D drops A, moves B to
  // ".2" and C to ".1", and lands in the log itself.
  for (char fill : {'A', 'B', 'C', 'D'}) write(*w, kMax, fill);  // each write after the first rotates
  EXPECT_EQ(namesIn(log.parent_path()), (std::vector<std::string>{"sidecar.log", "sidecar.log.1", "sidecar.log.2"}));
  EXPECT_EQ(headOf(log, 1), "D");
  EXPECT_EQ(headOf(at(".1"), 1), "C");
  EXPECT_EQ(headOf(at(".2"), 1), "B");
  EXPECT_EQ(sizeOf(at(".2")), kMax);
}

TEST_F(RotatingWriterTest, ConcurrentWritesStayWholeAcrossARotation) {
  auto w = open();
  ASSERT_TRUE(w);
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 700;
  // The total is 5,600,000 bytes. With a threshold of 5 MiB, or 5,242,880 bytes, 2621 lines fit in
  // the first file and the other 179 follow in the second, so exactly one rotation occurs and no
  // line is dropped.
  const std::size_t lineSize = 2000;  // 4 * 700 * 2000 bytes: more than one file's worth
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads run. The writer can be
    // captured by reference, since the threads are joined before it goes away.
    threads.emplace_back([&w, t, lineSize] {
      std::string line(lineSize - 1, static_cast<char>('a' + t));
      line += '\n';
      for (int i = 0; i < kLinesEach; ++i) (void)w->Write(line);
    });
  }
  for (auto& th : threads) th.join();

  int total = 0;
  for (const fs::path& p : {at(".1"), log}) {
    for (const std::string& line : splitLines(slurp(p))) {
      ASSERT_EQ(line.size(), lineSize - 1) << p;
      // Each thread writes a single letter, so a line with two different letters would mean that
      // two writes were mixed.
      ASSERT_EQ(line.find_first_not_of(line.front()), std::string::npos) << "lines interleaved in " << p;
      ++total;
    }
  }
  EXPECT_EQ(total, kThreads * kLinesEach);
  EXPECT_LE(sizeOf(at(".1")), kMax);
}

TEST_F(RotatingWriterTest, FailedReopenFallsBackToStandardErrorUntilALaterRotation) {
  auto w = open();
  ASSERT_TRUE(w);
  write(*w, kMax, 'a');
  // The writer still holds its open descriptor, so the loss of the folder shows only when it next
  // rotates and opens the path again.
  fs::remove_all(log.parent_path());  // the reopen after the next rotation cannot create the file

  StderrCapture err;
  write(*w, 2, 'b');
  const std::string afterFailure = err.Text();
  EXPECT_EQ(afterFailure, "logger: rotate failed: open " + log.string() + ": no such file or directory\nbb");

  // The count starts again at 0 with standard error: the next rotation comes after kMax bytes.
  fs::create_directories(log.parent_path());
  // The folder is back, but 2 + kMax - 2 only reaches the limit, so these bytes still go to
  // standard error. The three after them pass it, and that rotation opens the file.
  write(*w, kMax - 2, 'c');
  EXPECT_FALSE(fs::exists(log));
  write(*w, 3, 'd');
  EXPECT_EQ(ReadFile(log), "ddd");

  // Standard error was only borrowed: still open and usable after the writer moved back to a file.
  EXPECT_NE(::fcntl(STDERR_FILENO, F_GETFD), -1);
  EXPECT_TRUE(log::WriteStderr("still here\n"));
  ASSERT_TRUE(w->Close());
  EXPECT_NE(::fcntl(STDERR_FILENO, F_GETFD), -1);
  const std::string all = err.Text();
  err.restore();
  // The captured text is the failure message with "bb", then the c bytes, then the last line. The
  // three d bytes are missing from the sum because they went to the file.
  EXPECT_EQ(all.size(),
            afterFailure.size() + static_cast<std::size_t>(kMax - 2) + std::string_view("still here\n").size());
  EXPECT_TRUE(all.ends_with("ccstill here\n"));
}

// Once closed, a descriptor number can be given to another file, so the writer has to refuse by
// its own state instead of trying the old number. A second Close is an error too, unlike UniqueFd,
// where it returns 0.
TEST_F(RotatingWriterTest, WritesAfterCloseFailInsteadOfReachingAReusedDescriptor) {
  auto w = open();
  ASSERT_TRUE(w);
  write(*w, 3, 'a');
  ASSERT_TRUE(w->Close());
  auto late = w->Write("late");
  ASSERT_FALSE(late);
  EXPECT_THAT(late.error().message, HasSubstr("file already closed"));
  EXPECT_FALSE(w->Close());
  EXPECT_EQ(ReadFile(log), "aaa");
}

TEST_F(RotatingWriterTest, OpenErrorsAreReturned) {
  // A plain file stands where the log folder belongs, so the folder step fails. The next case gets
  // past that step and fails at opening, because a folder has the log's own name.
  dir.Write("blocked/temp", "a file where the folder should be");
  auto blocked = NewRotatingWriter((dir / "blocked/temp/sidecar.log").string());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message, "create log dir: mkdir " + (dir / "blocked/temp").string() + ": not a directory");

  fs::create_directories(dir / "isdir/temp/sidecar.log");
  auto isDir = NewRotatingWriter((dir / "isdir/temp/sidecar.log").string());
  ASSERT_FALSE(isDir);
  EXPECT_EQ(isDir.error().message, "open " + (dir / "isdir/temp/sidecar.log").string() + ": is a directory");

  // A link planted where the log goes is not followed: the file it names is never appended to.
  const auto victim = dir.Write("victim", "precious");
  fs::create_directories(dir / "linked/temp");
  fs::create_symlink(victim, dir / "linked/temp/sidecar.log");
  auto linked = NewRotatingWriter((dir / "linked/temp/sidecar.log").string());
  ASSERT_FALSE(linked);
  // This is the text for ELOOP, which open reports for a link at the end of the path when told not
  // to follow it.
  EXPECT_THAT(linked.error().message, HasSubstr("too many levels of symbolic links"));
  EXPECT_EQ(ReadFile(victim), "precious");
}

// ---- InitLogger ----------------------------------------------------------------------------

class InitLoggerTest : public ::testing::Test {
 protected:
  // InitLogger replaces the logger of the whole process. Installing the default one again keeps
  // later tests from logging to a file in this test's folder; the destructor body runs before dir
  // is destroyed.
  ~InitLoggerTest() override { log::InstallStderrLogger(); }
  TempDir dir;
};

TEST_F(InitLoggerTest, ErrorsGoToFileAndStandardErrorOthersNowhere) {
  StderrCapture err;
  auto setup = InitLogger((dir / "preferences.json").string());
  ASSERT_TRUE(setup) << setup.error().message;
  EXPECT_EQ(setup->logPath, (dir / "temp/sidecar.log").string());

  LogStartupBanner(setup->logPath);
  log::Info("orvane-sidecar starting", {{"version", "1.5.0"}});
  log::Warn("not written");
  log::Error("written", {{"err", "x"}});
  err.restore();

  const std::string file = ReadFile(setup->logPath);
  EXPECT_EQ(splitLines(file).size(), 1u) << file;
  EXPECT_THAT(file, HasSubstr(R"("level":"ERROR","msg":"written","err":"x"})"));
  // Both outputs hold the same bytes, timestamp included. The banner is an Info record and
  // therefore appears in neither.
  EXPECT_EQ(err.Text(), file);
  setup->closer();
}

// The file is written first, and standard error receives a copy only if that worked. With the file
// closed, the record reaches neither place.
TEST_F(InitLoggerTest, FailedFileWriteIsNotCopiedToStandardError) {
  StderrCapture err;
  auto setup = InitLogger((dir / "preferences.json").string());
  ASSERT_TRUE(setup);
  setup->closer();  // from here on every file write fails
  log::Error("lost");
  err.restore();
  EXPECT_EQ(err.Text(), "");
  EXPECT_EQ(ReadFile(setup->logPath), "");
}

TEST_F(InitLoggerTest, BlockedLogFolderFailsWithThePathAndWritesNothing) {
  dir.Write("temp", "not a folder");
  auto setup = InitLogger((dir / "preferences.json").string());
  ASSERT_FALSE(setup);
  const std::string logPath = (dir / "temp/sidecar.log").string();
  // Each layer puts its own step in front of the message: opening the log file, then creating the
  // folder, then the mkdir call with the path that blocked it.
  EXPECT_EQ(setup.error().message,
            "open log file " + logPath + ": create log dir: mkdir " + (dir / "temp").string() + ": not a directory");
  EXPECT_EQ(ReadFile(dir / "temp"), "not a folder");
}

}  // namespace
}  // namespace sidecar
