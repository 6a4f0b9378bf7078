// Result download: fetching result URLs into the cache folder, and the file helpers shared by
// everything that writes result files there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sidecar/base/context.hpp"
#include "sidecar/base/error.hpp"
#include "sidecar/base/os.hpp"

namespace sidecar {

// One saved result file.
struct DownloadedFile {
  std::string Path;  // absolute
  std::int64_t Size = 0;
};

// What a service's result URLs may name. Results come from the internet over https; only a service
// that is itself reached over plain http, or on this machine or its network (a local stand-in),
// may name results that way too.
struct ResultURLRules {
  bool plainHttp = false;       // http results as well as https
  bool localAddresses = false;  // results on loopback, private or link-local addresses

  // The rules for the results of the service at `serviceBaseURL`.
  static ResultURLRules ForService(std::string_view serviceBaseURL);
};

// Bounds on what a service's results may cost the machine; past one the job fails with code
// Service and nothing partial is left.
// The biggest image a model returns is a few tens of MiB.
inline constexpr std::int64_t kMaxResultFileBytes = std::int64_t{256} << 20;
// A job asks for a handful of images; a service naming more is broken or hostile.
inline constexpr std::size_t kMaxResultsPerJob = 32;
// Each download holds a thread, a socket and a file: a job's share of them is kept small.
inline constexpr std::size_t kMaxDownloadsAtOnce = 4;

// Fetches the URLs into `cacheDir`, up to kMaxDownloadsAtOnce at a time, one task each. Files come
// back in the order of `urls`. The first failure to arrive ends the call with "download [%d]: %w"
// (position from 0); the downloads under way go on by themselves until they end, `ctx` ends or
// CancelDownloads is called, and the rest are not started. Each download is counted
// (DownloadsInProgress) until its temporary file is gone. More than kMaxResultsPerJob URLs fail
// the call before any download starts.
Result<std::vector<DownloadedFile>> DownloadImages(const Context& ctx, const std::vector<std::string>& urls,
                                                   const std::string& cacheDir, ResultURLRules rules = {});

// How many times a download whose body broke off is taken up again before it fails: from where it
// broke off (Range, with If-Range naming the first answer's validator) when the first answer named
// one, from the start otherwise.
inline constexpr int kDownloadResumes = 3;

// Fetches one http or https URL into `cacheDir` as "ai_result_<ms><ext>", by `rules`; any other
// scheme ("file", "ftp"...) is refused with code Service, naming it. A body that breaks off is
// taken up again kDownloadResumes times.
Result<DownloadedFile> DownloadImage(const Context& ctx, const std::string& rawURL, const std::string& cacheDir,
                                     ResultURLRules rules = {});

// ---- Downloads in progress, and what a dead process left ----

// Cancels every download in progress in the process, those whose job has already ended included;
// each then removes its temporary file. Shutdown calls it together with the cancellation of the
// jobs.
void CancelDownloads();

// Waits until no download is in progress (each counted until its temporary file is gone) or
// `deadline` passes; true when none is left.
bool WaitForDownloads(Clock::time_point deadline);

// How many downloads are in progress.
std::size_t DownloadsInProgress();

// Removes from `dir` the temporary files of downloads ("ai_result_<ms><ext>.tmp") that no running
// writer holds: what a process that died during a download left. Regular files only; symbolic
// links are neither followed nor removed, other names never touched. Returns how many it removed.
std::size_t RemoveStaleDownloadFiles(const std::string& dir);

// ".png", ".webp", ".gif" or ".jpg", from the end of the URL's path (".jpeg" gives ".jpg"); ".jpg"
// when nothing matches or the URL does not parse.
std::string ImageExtFromURL(std::string_view rawURL);

// ---- Helpers shared by the writers of result files ----

// Lexical clean of a slash-separated path: "." and ".." elements and repeated or trailing slashes
// removed; "" gives ".".
std::string CleanPath(std::string_view path);

// `path` made absolute against the working directory and cleaned; unchanged if that fails.
std::string AbsPath(std::string_view path);

// The calls that move a finished result file to its final name without replacing a file; each
// returns 0, or -1 with errno set. Tests replace them to act out file systems that refuse them.
struct CommitCalls {
  int (*renameNoReplace)(const char* from, const char* to);  // renameat2 with RENAME_NOREPLACE
  int (*link)(const char* from, const char* to);

  static CommitCalls System();
};

// A result file under construction. Create claims "<dir>/<stem>_<ms><ext>.tmp" exclusively; Commit
// moves the finished file to "<dir>/<stem>_<ms><ext>" without replacing anything, taking the next
// millisecond value while a name is taken. A file that is not committed is removed on destruction,
// so no partial file ever shows under a final name. The temporary file is locked (flock) for as
// long as the object lives, which tells it from one a dead process left (RemoveStaleDownloadFiles).
class ResultFile {
 public:
  // `dir` must exist. `mode` is the permission before the umask; `millis` the first time stamp tried
  // (milliseconds since the Unix epoch).
  static Result<ResultFile> Create(const std::string& dir, std::string_view stem, std::string_view ext, unsigned mode,
                                   std::int64_t millis);

  ResultFile(ResultFile&& other) noexcept;
  ResultFile& operator=(ResultFile&& other) noexcept;
  ResultFile(const ResultFile&) = delete;
  ResultFile& operator=(const ResultFile&) = delete;
  ~ResultFile();

  // Appends all of `data`.
  Status Write(std::string_view data);
  // Closes the temporary file (also done by Commit and the destructor).
  Status Close();
  // Closes if needed, then moves the file to a free final name; returns the final path. Where the
  // file system supports neither a no-replace rename nor hard links, the final name is first
  // reserved by creating it exclusively and the finished file is renamed over that reservation.
  Result<std::string> Commit(const CommitCalls& calls = CommitCalls::System());
  // Removes the temporary file.
  void Discard();
  // Empties the file to be written again from its start (a download that starts over).
  Status Rewind();

  std::int64_t Written() const { return written; }
  const std::string& TempPath() const { return tempPath; }

 private:
  ResultFile() = default;

  UniqueFd fd;
  UniqueFd lock;  // the same open file as `fd`, holding its lock after `fd` is closed
  std::string dir;
  std::string stem;
  std::string ext;
  std::int64_t millis = 0;  // time stamp of the current name
  std::string tempPath;
  std::int64_t written = 0;
  bool done = false;  // committed or discarded
};

}  // namespace sidecar
