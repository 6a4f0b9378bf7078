#include "sidecar/http/download.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "sidecar/base/footprint.hpp"
#include "sidecar/base/logger.hpp"
#include "sidecar/base/os.hpp"
#include "sidecar/base/text.hpp"
#include "sidecar/base/version.hpp"
#include "sidecar/http/http_client.hpp"
#include "sidecar/http/url.hpp"

namespace sidecar {

namespace {

constexpr std::chrono::seconds kDownloadTimeout{120};
constexpr std::string_view kResultStem = "ai_result";
constexpr unsigned kDownloadFileMode = kPrivateFilePerm;
// Bounds the search for a free name; only reached if something keeps taking names.
constexpr int kMaxNameAttempts = 10000;

// Shared by every download. Never destroyed: download tasks may outlive the call that started them
// and must not race a destructor at process exit.
HttpClient& downloadClient() {
  static HttpClient* client = new HttpClient(std::chrono::duration_cast<std::chrono::milliseconds>(kDownloadTimeout));
  return *client;
}

// ---- Downloads ----

struct DownloadOutcome {
  std::size_t idx = 0;
  DownloadedFile file;
  std::optional<Error> err;
};

// Outcomes of one DownloadImages call. Shared with its download tasks, which may outlive the call.
struct DownloadOutcomeQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<DownloadOutcome> items;

  void put(DownloadOutcome r) {
    {
      std::lock_guard lock(mu);
      items.push_back(std::move(r));
    }
    cv.notify_one();
  }
  DownloadOutcome take() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return !items.empty(); });
    DownloadOutcome r = std::move(items.front());
    items.pop_front();
    return r;
  }
};

// ---- Downloads in progress ----

// Every download in progress in the process, so that shutdown can stop them and wait until their
// temporary files are gone. Never destroyed: download tasks may outlive the call that started them.
struct DownloadRegistry {
  struct Entry {
    std::function<void()> cancel;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::list<Entry*> running;
  // Temporary files of downloads whose writer may outlive the download's call (a cancelled
  // exchange lets its caller go at once; the writer removes the file when it lets go).
  std::size_t writers = 0;

  static DownloadRegistry& get() {
    static auto* registry = new DownloadRegistry;
    return *registry;
  }
};

// One download, counted from construction to destruction. Its context ends with the job's, or when
// shutdown cancels the downloads, whichever comes first; the job's deadline is kept. Made on the
// job's thread before any download task starts, so a download that outlives its job was counted
// while the job ran: shutdown either cancels the job (and so the download) or finds the download.
class CountedDownload {
 public:
  explicit CountedDownload(const Context& job) : state(std::make_shared<Shared>()) {
    auto [ctx, cancel] = Context::WithCancel();
    const auto deadline = job.Deadline();
    state->ctx = deadline ? ctx.WithDeadline(*deadline) : ctx;
    state->self.cancel = cancel;
    state->onJobEnd.emplace(job.Token(), std::move(cancel));
    DownloadRegistry& r = DownloadRegistry::get();
    std::lock_guard lock(r.mu);
    r.running.push_back(&state->self);
    state->place = std::prev(r.running.end());
  }

  const Context& ctx() const { return state->ctx; }

 private:
  struct Shared {
    Context ctx;
    DownloadRegistry::Entry self;
    std::optional<std::list<DownloadRegistry::Entry*>::iterator> place;  // once registered
    std::optional<std::stop_callback<std::function<void()>>> onJobEnd;

    ~Shared() {
      onJobEnd.reset();
      if (!place) return;
      DownloadRegistry& r = DownloadRegistry::get();
      {
        std::lock_guard lock(r.mu);
        r.running.erase(*place);
      }
      r.cv.notify_all();
    }
  };
  std::shared_ptr<Shared> state;
};

// Counts a download's writer state from its creation until the last of the caller and the writer
// has let go of it, by which time the temporary file it may hold has been committed or removed.
class WriterHold {
 public:
  WriterHold() {
    DownloadRegistry& r = DownloadRegistry::get();
    std::lock_guard lock(r.mu);
    ++r.writers;
  }
  WriterHold(const WriterHold&) = delete;
  WriterHold& operator=(const WriterHold&) = delete;
  ~WriterHold() {
    DownloadRegistry& r = DownloadRegistry::get();
    {
      std::lock_guard lock(r.mu);
      --r.writers;
    }
    r.cv.notify_all();
  }
};

// ---- Temporary files a dead process left ----

// "ai_result_<digits><ext>.tmp" with an extension a download gives (ImageExtFromURL).
bool isDownloadTempName(std::string_view name) {
  if (!name.starts_with(kResultStem) || !name.ends_with(".tmp")) return false;
  name.remove_prefix(kResultStem.size());
  name.remove_suffix(4);
  if (!name.starts_with('_')) return false;
  name.remove_prefix(1);
  std::size_t digits = 0;
  while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
  if (digits == 0) return false;
  name.remove_prefix(digits);
  return name == ".png" || name == ".webp" || name == ".gif" || name == ".jpg";
}

// Removes `name` in the folder `dirFd` when it is a regular file that no writer holds locked.
bool removeIfStale(int dirFd, const char* name) {
  UniqueFd fd(::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return false;  // gone, a symbolic link (ELOOP), or unreadable
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // A writer holds its lock until the file is committed or removed; without locks here, leave it.
  if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) return false;
  // The name must still be this file, not one put in its place meanwhile.
  struct stat now {};
  if (::fstatat(dirFd, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)
    return false;
  return ::unlinkat(dirFd, name, 0) == 0;
}

// Marks a new temporary result file as being written: a lock on its open file, held through a
// second descriptor so that it outlives the close before the commit. nullopt when a stale-file
// cleanup took the file first (it is removing it): the writer must take another name. Where the file
// system has no locks, the file stays unmarked.
std::optional<UniqueFd> lockTempFile(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::nullopt;
    return UniqueFd();
  }
  // Removed between its creation and the lock.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_nlink == 0) return std::nullopt;
  return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

}  // namespace

void CancelDownloads() {
  DownloadRegistry& r = DownloadRegistry::get();
  std::lock_guard lock(r.mu);
  for (DownloadRegistry::Entry* e : r.running) e->cancel();
}

bool WaitForDownloads(Clock::time_point deadline) {
  DownloadRegistry& r = DownloadRegistry::get();
  std::unique_lock lock(r.mu);
  return r.cv.wait_until(lock, deadline, [&r] { return r.running.empty() && r.writers == 0; });
}

std::size_t DownloadsInProgress() {
  DownloadRegistry& r = DownloadRegistry::get();
  std::lock_guard lock(r.mu);
  return r.running.size();
}

std::size_t RemoveStaleDownloadFiles(const std::string& dir) {
  UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd) return 0;
  // The listing has its own descriptor: closedir closes it.
  DIR* listing = ::fdopendir(::fcntl(dirFd.Get(), F_DUPFD_CLOEXEC, 0));
  if (listing == nullptr) return 0;
  std::size_t removed = 0;
  while (const dirent* e = ::readdir(listing)) {
    if ((e->d_type == DT_REG || e->d_type == DT_UNKNOWN) && isDownloadTempName(e->d_name) &&
        removeIfStale(dirFd.Get(), e->d_name))
      ++removed;
  }
  ::closedir(listing);
  return removed;
}

// ---- Path and file helpers ----

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string AbsPath(std::string_view path) {
  if (path.starts_with('/')) return CleanPath(path);
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return std::string(path);
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return CleanPath(StrCat(cwd, "/", path));
}

namespace {

std::string resultName(const std::string& dir, std::string_view stem, std::int64_t millis, std::string_view ext) {
  return StrCat(dir, "/", stem, "_", millis, ext);
}

// The errors of a file system that does not offer the call (or not with that flag).
bool unsupported(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EPERM; }

// Moves `from` to `to` unless `to` exists (then EEXIST); never replaces another writer's file.
int renameNoReplace(const std::string& from, const std::string& to, const CommitCalls& calls) {
  if (calls.renameNoReplace(from.c_str(), to.c_str()) == 0) return 0;
  int err = errno;
  if (!unsupported(err)) return err;
  // File systems without the flag: a hard link fails just the same on an existing name.
  if (calls.link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  err = errno;
  if (!unsupported(err)) return err;
  // Neither (FUSE and SMB mounts, shared folders of virtual machines): claim the name by creating
  // it exclusively, then replace only that claim, which no other writer can have taken.
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  ::close(fd);
  if (::rename(from.c_str(), to.c_str()) != 0) {
    err = errno;
    ::unlink(to.c_str());
    return err;
  }
  return 0;
}

int systemRenameNoReplace(const char* from, const char* to) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

int systemLink(const char* from, const char* to) { return ::link(from, to); }

}  // namespace

CommitCalls CommitCalls::System() { return {systemRenameNoReplace, systemLink}; }

Result<ResultFile> ResultFile::Create(const std::string& dir, std::string_view stem, std::string_view ext,
                                      unsigned mode, std::int64_t millis) {
  ResultFile f;
  f.dir = dir;
  f.stem = std::string(stem);
  f.ext = std::string(ext);
  for (int attempt = 0;; ++attempt, ++millis) {
    std::string temp = resultName(dir, stem, millis, ext) + ".tmp";
    UniqueFd fd(::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    std::optional<UniqueFd> lock;
    if (fd) lock = lockTempFile(fd.Get());
    // A cleanup of stale files is removing this one: the next name.
    if (fd && !lock && attempt + 1 < kMaxNameAttempts) continue;
    if (fd && lock) {
      f.lock = std::move(*lock);
      f.fd = std::move(fd);
      f.millis = millis;
      f.tempPath = std::move(temp);
      return f;
    }
    const int err = fd ? ENOENT : errno;
    // Another writer holds this name: move on to the next millisecond.
    if (err == EEXIST && attempt + 1 < kMaxNameAttempts) continue;
    Error e = PathError("open", temp, err);
    f.done = true;  // nothing to clean up
    return std::unexpected(std::move(e));
  }
}

ResultFile::ResultFile(ResultFile&& other) noexcept
    : fd(std::move(other.fd)),
      lock(std::move(other.lock)),
      dir(std::move(other.dir)),
      stem(std::move(other.stem)),
      ext(std::move(other.ext)),
      millis(other.millis),
      tempPath(std::move(other.tempPath)),
      written(other.written),
      done(std::exchange(other.done, true)) {}

ResultFile& ResultFile::operator=(ResultFile&& other) noexcept {
  if (this != &other) {
    Discard();
    fd = std::move(other.fd);
    lock = std::move(other.lock);
    dir = std::move(other.dir);
    stem = std::move(other.stem);
    ext = std::move(other.ext);
    millis = other.millis;
    tempPath = std::move(other.tempPath);
    written = other.written;
    done = std::exchange(other.done, true);
  }
  return *this;
}

ResultFile::~ResultFile() { Discard(); }

Status ResultFile::Write(std::string_view data) {
  if (!fd) return std::unexpected(PathError("write", tempPath, EBADF));
  const WriteOutcome out = WriteAll(fd.Get(), data);
  written += static_cast<std::int64_t>(out.written);
  if (out.err != 0) return std::unexpected(PathError("write", tempPath, out.err));
  if (out.written < data.size()) return Fail(StrCat("write ", tempPath, ": short write"));
  return {};
}

Status ResultFile::Rewind() {
  if (!fd) return std::unexpected(PathError("truncate", tempPath, EBADF));
  if (::ftruncate(fd.Get(), 0) != 0 || ::lseek(fd.Get(), 0, SEEK_SET) != 0)
    return std::unexpected(PathError("truncate", tempPath, errno));
  written = 0;
  return {};
}

Status ResultFile::Close() {
  if (const int err = fd.Close(); err != 0) return std::unexpected(PathError("close", tempPath, err));
  return {};
}

Result<std::string> ResultFile::Commit(const CommitCalls& calls) {
  if (done) return Fail(StrCat("rename ", tempPath, ": result file already finished"));
  if (Status closed = Close(); !closed) {
    Discard();
    return std::unexpected(closed.error());
  }
  for (int attempt = 0;; ++attempt, ++millis) {
    std::string final = resultName(dir, stem, millis, ext);
    const int err = renameNoReplace(tempPath, final, calls);
    if (err == 0) {
      done = true;
      return final;
    }
    // The name is taken by a finished file: never replace it, take the next millisecond.
    if (err == EEXIST && attempt + 1 < kMaxNameAttempts) continue;
    Error e(StrCat("rename ", tempPath, " ", final, ": ", ErrnoError(err).message));
    Discard();
    return std::unexpected(std::move(e));
  }
}

void ResultFile::Discard() {
  (void)fd.Close();
  if (!done) {
    done = true;
    if (!tempPath.empty()) ::unlink(tempPath.c_str());
  }
}

// ---- Downloads ----

std::string ImageExtFromURL(std::string_view rawURL) {
  Result<ParsedURL> u = ParseURL(rawURL);
  if (!u) return ".jpg";
  const std::string path = ToLowerASCII(u->path);
  for (std::string_view ext : {".png", ".webp", ".gif", ".jpg", ".jpeg"}) {
    if (path.ends_with(ext)) return ext == ".jpeg" ? ".jpg" : std::string(ext);
  }
  return ".jpg";
}

ResultURLRules ResultURLRules::ForService(std::string_view serviceBaseURL) {
  return ResultURLRules{.plainHttp = EqualFoldASCII(SchemeOf(serviceBaseURL), "http"),
                        .localAddresses = NamesLocalHost(serviceBaseURL)};
}

Result<DownloadedFile> DownloadImage(const Context& ctx, const std::string& rawURL, const std::string& cacheDir,
                                     ResultURLRules rules) {
  // A service names results on the internet: never a file of this machine, nor another protocol.
  // (What has no scheme at all fails below as the malformed URL it is.)
  const std::string_view trimmed = TrimSpace(rawURL);
  const std::string scheme = ToLowerASCII(trimmed.substr(0, std::min(trimmed.find(':'), trimmed.size())));
  const bool named = scheme.size() < trimmed.size() && !scheme.empty() && scheme[0] >= 'a' && scheme[0] <= 'z' &&
                     std::ranges::all_of(scheme, [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
                     });
  if (named && scheme != "https" && !(scheme == "http" && rules.plainHttp)) {
    return Fail(StrCat("refused a result URL of scheme ", GoQuote(scheme), ": results are fetched over ",
                       rules.plainHttp ? "http or https" : "https"),
                ErrorCode::Service);
  }

  if (Status made = MakeOwnFolder(cacheDir); !made) return FailWrap("create cache dir", made.error());
  const std::string ext = ImageExtFromURL(rawURL);
  const std::int64_t millis = UnixMillis();
  const std::string dir = AbsPath(cacheDir);
  log::Debug("download: fetching", {{"url", rawURL}, {"dest", resultName(dir, kResultStem, millis, ext)}});

  // The URL is the service's answer, as are the failures of what it names below.
  if (Status valid = ValidateRequestURL(rawURL); !valid)
    return std::unexpected(Wrap("build request", valid.error()).WithCode(ErrorCode::Service));
  HttpRequest req;
  req.method = "GET";
  req.url = rawURL;
  req.headers.emplace_back("User-Agent", std::string(kUserAgent));
  // A result's URL carries no key: a CDN may send it on anywhere.
  req.redirects = Redirects::AnyOrigin;
  req.publicAddressesOnly = !rules.localAddresses;

  // The temporary file is created once a 200 answer is in, before any body byte arrives. Creating
  // and writing it happen on the exchange's writer thread, which may outlive this call when it is
  // cancelled: what the writer touches is shared with it.
  struct Sink {
    const WriterHold hold;  // first: let go of after the file
    std::optional<ResultFile> file;
    std::optional<Error> createErr;
    std::optional<Error> writeErr;
    std::atomic<bool> bodyStarted{false};  // read while the writer may still run
    // What the first answer names its body by (a strong ETag, else Last-Modified): a later answer
    // to If-Range with it continues the same body. Written by the writer, read between exchanges.
    std::string validator;
    std::int64_t resumeAt = -1;  // the offset a Range request asked for; -1: a whole body
    bool tooLarge = false;       // the body passed kMaxResultFileBytes: the sink ended it
  };
  auto out = std::make_shared<Sink>();
  auto onHeaders = [out, dir, ext, millis](int status, const HttpHeaders& headers) {
    const auto header = [&headers](std::string_view name) -> std::string_view {
      for (const auto& [k, v] : headers)
        if (EqualFoldASCII(k, name)) return v;
      return {};
    };
    if (status == 206 && out->file && out->resumeAt >= 0) {
      // Only the rest of this very body, from where it broke off, continues the file.
      const std::string_view range = header("Content-Range");
      if (!range.starts_with(StrCat("bytes ", out->resumeAt, "-"))) {
        out->createErr = Error(StrCat("resumed download: the service sent another range (", range, ")"));
        return false;
      }
      return true;
    }
    if (status != 200) return false;  // the body is not read
    if (out->file) {
      // A whole body again (the range was not honoured or the file changed): start over.
      if (Status rewound = out->file->Rewind(); !rewound) {
        out->createErr = rewound.error();
        return false;
      }
    } else {
      Result<ResultFile> created = ResultFile::Create(dir, kResultStem, ext, kDownloadFileMode, millis);
      if (!created) {
        out->createErr = created.error();
        return false;
      }
      out->file.emplace(std::move(*created));
    }
    const std::string_view etag = header("ETag");
    out->validator = !etag.empty() && !etag.starts_with("W/") ? etag : header("Last-Modified");
    out->bodyStarted = true;
    return true;
  };
  auto sink = [out](std::string_view chunk) -> Status {
    if (!out->file) return Fail("body arrived before the headers");
    if (out->file->Written() + static_cast<std::int64_t>(chunk.size()) > kMaxResultFileBytes) {
      out->tooLarge = true;
      return Fail(StrCat("the result is larger than the ", kMaxResultFileBytes >> 20, " MiB a download may be"),
                  ErrorCode::Service);
    }
    Status wrote = out->file->Write(chunk);
    if (!wrote) out->writeErr = wrote.error();
    return wrote;
  };
  Result<HttpResponse> resp = downloadClient().StreamToWriter(ctx, req, onHeaders, sink);
  // A body that broke off (the connection reset or closed early) is taken up again; nothing else
  // is: a refusal, a write error, a body past its bound or a cancel would end the same way again.
  for (int resumes = 0;
       !resp && out->bodyStarted && !out->writeErr && !out->createErr && !out->tooLarge && resumes < kDownloadResumes &&
       !resp.error().Is(ErrorKind::Cancelled) && !resp.error().Is(ErrorKind::Timeout);
       ++resumes) {
    const std::optional<ResultFile>& file = out->file;
    const std::int64_t have = file ? file->Written() : 0;
    log::Info("download: taking up a broken-off body", {{"url", rawURL}, {"bytes", have}, {"err", resp.error()}});
    if (!ctx.SleepFor(std::chrono::milliseconds(200) * (resumes + 1))) break;
    HttpRequest again = req;
    out->resumeAt = -1;
    if (!out->validator.empty() && have > 0) {
      out->resumeAt = have;
      again.headers.emplace_back("Range", StrCat("bytes=", out->resumeAt, "-"));
      again.headers.emplace_back("If-Range", out->validator);
    }
    resp = downloadClient().StreamToWriter(ctx, again, onHeaders, sink);
  }
  // The writer has finished unless the call failed. From here on every way out that does not commit
  // removes the temporary file (ResultFile's destructor, on whichever thread lets go last).
  const bool bodyStarted = out->bodyStarted;
  if (!resp && (resp.error().Is(ErrorKind::Cancelled) || resp.error().Is(ErrorKind::Timeout))) {
    // The writer may still be running: nothing else of its state is read.
    return FailWrap(bodyStarted ? "write file" : "http get", resp.error());
  }
  // The writer is done with the file: it is this call's to commit, or to remove on the way out.
  std::optional<ResultFile> file = std::move(out->file);
  const std::optional<Error>& createErr = out->createErr;
  if (!resp) {
    if (const std::optional<Error>& writeErr = out->writeErr) return FailWrap("write file", *writeErr);
    if (bodyStarted) return FailWrap("write file", resp.error());  // the body broke off
    if (createErr) return FailWrap("create temp file", *createErr);
    return FailWrap("http get", resp.error());
  }
  if (resp->status == 206 && out->resumeAt >= 0) {
    if (createErr) return std::unexpected(Wrap("resume download", *createErr).WithCode(ErrorCode::Service));
    resp->status = 200;  // the rest of the body, appended to what came before
  }
  if (resp->status != 200)
    return Fail(StrCat("download failed: HTTP ", resp->status, " for ", rawURL), ErrorCode::Service);
  if (createErr) return FailWrap("create temp file", *createErr);
  if (!file) return Fail(StrCat("download produced empty file: ", rawURL), ErrorCode::Service);
  if (Status closed = file->Close(); !closed) return FailWrap("close temp file", closed.error());
  const std::int64_t bytes = file->Written();
  if (bytes == 0) return Fail(StrCat("download produced empty file: ", rawURL), ErrorCode::Service);
  Result<std::string> path = file->Commit();
  if (!path) return FailWrap("rename temp file", path.error());
  log::Info("download: saved", {{"path", *path}, {"bytes", bytes}});
  return DownloadedFile{std::move(*path), bytes};
}

Result<std::vector<DownloadedFile>> DownloadImages(const Context& ctx, const std::vector<std::string>& urls,
                                                   const std::string& cacheDir, ResultURLRules rules) {
  if (urls.empty()) return std::vector<DownloadedFile>{};
  if (urls.size() > kMaxResultsPerJob)
    return Fail(
        StrCat("the service named ", urls.size(), " results, more than the ", kMaxResultsPerJob, " a job takes"),
        ErrorCode::Service);
  // Every task holds the queue, so a task that finishes after this call returned still has
  // somewhere to put its result.
  if (urls.size() == 1) {
    // One file: the job's own thread fetches it; a task of its own would only wait beside it.
    Result<DownloadedFile> f;
    try {
      const CountedDownload counted(ctx);
      f = DownloadImage(counted.ctx(), urls[0], cacheDir, rules);
    } catch (const std::exception& e) {
      f = Fail(e.what());
    }
    if (!f) return FailWrap("download [0]", f.error());
    return std::vector<DownloadedFile>{std::move(*f)};
  }
  auto queue = std::make_shared<DownloadOutcomeQueue>();
  const auto start = [&](std::size_t i) {
    Status started =
        StartOwnedThread(kTaskStackBytes, [queue, counted = CountedDownload(ctx), url = urls[i], cacheDir, i, rules] {
          DownloadOutcome r;
          r.idx = i;
          try {
            Result<DownloadedFile> f = DownloadImage(counted.ctx(), url, cacheDir, rules);
            if (f) {
              r.file = std::move(*f);
            } else {
              r.err = f.error();
            }
          } catch (const std::exception& e) {
            r.err = Error(e.what());
          }
          queue->put(std::move(r));
        });
    if (!started) {
      // No thread could be started: the download counts as failed.
      DownloadOutcome failed;
      failed.idx = i;
      failed.err = Error(StrCat("start download: ", started.error().message));
      queue->put(std::move(failed));
    }
  };
  std::size_t next = 0;
  for (; next < std::min(urls.size(), kMaxDownloadsAtOnce); ++next) start(next);
  std::vector<DownloadedFile> files(urls.size());
  for (std::size_t n = 0; n < urls.size(); ++n) {
    DownloadOutcome r = queue->take();
    if (r.err) return FailWrap(StrCat("download [", r.idx, "]"), *r.err);
    files[r.idx] = std::move(r.file);
    if (next < urls.size()) start(next++);
  }
  return files;
}

}  // namespace sidecar
