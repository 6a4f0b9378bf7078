/*
 * Keeps a small JSON file for each recorded remote task, and for a create still waiting for its
 * answer, so that a later process can find what a dead one left behind. Records are encoded,
 * written under a temporary name and renamed into place; listing reads them back and deletes those
 * that do not decode. A record carries its owner's process identity and, if one could be taken,
 * the name of a lock file the owner holds. The lock decides whether the owner lives, and the pid
 * only where no lock is named. A task's file goes once the task is settled and its job closed.
 */
#include "sidecar/providers/task_journal.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "sidecar/base/json_write.hpp"
#include "sidecar/base/logger.hpp"
#include "sidecar/base/os.hpp"
#include "sidecar/base/text.hpp"
#include "sidecar/providers/registry.hpp"

namespace sidecar {
namespace json = boost::json;
namespace {

// Records name jobs and tasks: for the user's eyes only.
constexpr mode_t kFilePerm = kPrivateFilePerm;
// A writer goes from create to rename in well under this; an older temporary file is a dead one's.
constexpr std::chrono::minutes kStaleTempAge{1};
// More than any record the writer makes (a job id is at most a WebSocket message).
constexpr std::size_t kMaxRecordBytes = std::size_t{40} << 20;
// A 64-bit value printed as hex, four bits to a digit.
constexpr std::size_t kHashDigits = 16;

// The length is compared first, so the sixteen characters between prefix and suffix are exactly
// what the loop checks. Only lower-case hex passes, which matches the %016llx of the writers and
// leaves no room for a slash.
bool isHexName(std::string_view name, std::string_view p = TaskJournal::kPrefix,
               std::string_view s = TaskJournal::kSuffix) {
  if (name.size() != p.size() + kHashDigits + s.size() || !name.starts_with(p) || !name.ends_with(s)) return false;
  for (char c : name.substr(p.size(), kHashDigits))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The file name of a record: a hash of what names the task and its owner, so that nothing a
// service sent ever becomes part of a path.
std::string recordName(const TaskRecord& r) {
  // The newlines keep neighbouring fields apart: without them pid 12 with start 3 and pid 1 with
  // start 23 would hash the same text. The same task and owner give the same name, so writing the
  // record again replaces its file.
  const std::size_t h =
      std::hash<std::string>{}(StrCat(r.provider, '\n', r.task, '\n', r.owner.pid, '\n', r.owner.startTicks));
  // Sixteen digits and the terminating zero. The format pads with zeros, so a hash of 255 becomes
  // 00000000000000ff and still has the length isHexName expects.
  char hex[kHashDigits + 1];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return StrCat(TaskJournal::kPrefix, hex, TaskJournal::kSuffix);
}

// Null covers both an absent member and one of another type; callers treat the two alike.
const json::string* stringMember(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr ? v->if_string() : nullptr;
}

// Only a value parsed as a signed 64-bit integer counts. 1.0 is a double and a number above the
// int64 range is unsigned, so both give nullopt.
std::optional<std::int64_t> intMember(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr) return std::nullopt;
  if (const std::int64_t* i = v->if_int64()) return *i;
  return std::nullopt;
}

// A regular file of at most kMaxRecordBytes, never through a symbolic link.
Result<std::string> readRecordFile(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer if the name belongs to a FIFO; the S_ISREG
  // test then refuses it.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::unexpected(PathError("open", path, errno));
  struct stat st {};
  // The checks use the open descriptor rather than the path, so they describe the very file that
  // is read even if the name is replaced meanwhile.
  if (::fstat(fd.Get(), &st) != 0) return std::unexpected(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(StrCat("read ", path, ": not a regular file"));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxRecordBytes) return Fail(StrCat("read ", path, ": too large"));
  std::string text;
  text.resize(static_cast<std::size_t>(st.st_size) + 1);
  if (const int err = ReadAll(fd.Get(), text); err != 0) return std::unexpected(PathError("read", path, err));
  return text;
}

// The JSON object of a record's text, read with a record's own nesting limit (nothing in one nests
// deeper than the general limit allows); `what` ("task record") leads every error.
Result<json::object> parseRecordObject(std::string_view text, std::string_view what) {
  json::parse_options opts;
  opts.max_depth = 4;
  json::error_code ec;
  json::value v = json::parse(text, ec, {}, opts);
  if (ec) return Fail(StrCat(what, ": ", ec.message()));
  json::object* o = v.if_object();
  if (o == nullptr) return Fail(StrCat(what, ": not an object"));
  return std::move(*o);
}

// The owner's members, which end every record, and its lock when there is one.
void appendOwner(std::string& out, const TaskOwner& owner, const std::string& lock) {
  // Starts with a comma and ends by closing the object, so the caller must have opened it and
  // written at least one member, and must add nothing afterwards.
  out.append(R"(,"pid":)");
  AppendJsonInt(out, owner.pid);
  out.append(R"(,"start":)");
  AppendJsonInt(out, static_cast<std::int64_t>(owner.startTicks));
  out.append(R"(,"boot":)");
  AppendJsonString(out, owner.bootID);
  // Written only when there is one, so that the sidecars that came before read the record as
  // they always did.
  if (!lock.empty()) {
    out.append(R"(,"lock":)");
    AppendJsonString(out, lock);
  }
  out.append("}\n");
}

// An empty lock means the record names none, which sends checkOwner to the pid test.
struct OwnerMembers {
  TaskOwner owner;
  std::string lock;
};

// The owner's members of a record, and its lock if it names one.
Result<OwnerMembers> readOwner(const json::object& o, std::string_view what) {
  const json::string* boot = stringMember(o, "boot");
  const auto pid = intMember(o, "pid");
  const auto start = intMember(o, "start");
  // These tests ask only whether the members are present: a pid of 0 passes here, since the
  // optional holds a value, and is refused on the next line.
  if (!boot || !pid || !start) return Fail(StrCat(what, ": a member is missing or of the wrong kind"));
  // The range is checked before the cast to int, where 4294967297 would turn into pid 1. A start
  // of 0 is allowed because Self() writes it when the start time cannot be read.
  if (*pid <= 0 || *pid > std::numeric_limits<int>::max() || *start < 0) return Fail(StrCat(what, ": bad owner"));
  OwnerMembers out{{static_cast<int>(*pid), static_cast<std::uint64_t>(*start), std::string(*boot)}, {}};
  // A lock member that is present but malformed fails the whole record instead of falling back to
  // the pid, which the record did not ask for.
  if (const json::value* lock = o.if_contains("lock")) {
    // A name in the journal's folder, never a path a record could steer elsewhere.
    if (!lock->is_string() || !TaskJournal::IsLockName(lock->get_string())) return Fail(StrCat(what, ": bad lock"));
    out.lock = std::string(lock->get_string());
  }
  return out;
}

// Whether `path` is a foreign record not met before: each is logged once in the process's life.
bool firstSightOfForeignRecord(const std::string& path) {
  static std::mutex mu;
  static std::unordered_set<std::string> seen;
  std::lock_guard lock(mu);
  // insert reports true only for a path that was not in the set yet, so test and entry are one
  // step under the mutex.
  return seen.insert(path).second;
}

}  // namespace

// ---- Owner ----

TaskOwner TaskOwner::Self() {
  // Worked out once, on the first call, and shared by later ones; initialisation of a local static
  // is thread-safe.
  static const TaskOwner self = [] {
    TaskOwner o;
    o.pid = OwnPID();
    o.startTicks = ProcessStartTicks(o.pid).value_or(0);
    o.bootID = BootID();
    return o;
  }();
  return self;
}

// A pid alone is not enough, because the system reuses it. If a record says pid 4210 started at
// tick 900 and the present 4210 started at tick 5000, the owner is gone. Pids and ticks count only
// within one boot, so a different boot id settles the question at once.
bool TaskOwner::Alive() const {
  if (pid <= 0 || bootID != BootID()) return false;
  const std::optional<std::uint64_t> start = ProcessStartTicks(pid);
  return start && *start == startTicks;
}

// ---- Records ----

bool IsSettleableTaskID(std::string_view id) {
  // The characters accepted below are those a URL carries unescaped, so an id such as a/b or a?b
  // is refused. The names . and .. consist of accepted characters but have a special meaning in a
  // path, so they are excluded here.
  if (id.empty() || id.size() > 256 || id == "." || id == "..") return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || c == '~';
    if (!ok) return false;
  }
  return true;
}

// Every member is written even when its text is empty, because DecodeTaskRecord refuses a record
// that lacks one. The names here and there have to change together.
std::string EncodeTaskRecord(const TaskRecord& r) {
  std::string out;
  out.reserve(160 + r.task.size() + r.jobID.size());
  out.append(R"({"provider":)");
  AppendJsonString(out, r.provider);
  out.append(R"(,"task":)");
  AppendJsonString(out, r.task);
  out.append(R"(,"job":)");
  AppendJsonString(out, r.jobID);
  out.append(R"(,"engine":)");
  AppendJsonString(out, r.engine);
  out.append(R"(,"created":)");
  AppendJsonInt(out, r.createdMillis);
  appendOwner(out, r.owner, r.lock);
  return out;
}

// Checks the shape first, then the owner, then the provider's own rules. An error from here makes
// listFiles delete the file, so a stricter check also discards records already on disk.
Result<TaskRecord> DecodeTaskRecord(std::string_view text) {
  Result<json::object> parsed = parseRecordObject(text, "task record");
  if (!parsed) return std::unexpected(parsed.error());
  const json::object& o = *parsed;
  const json::string* provider = stringMember(o, "provider");
  const json::string* task = stringMember(o, "task");
  const json::string* job = stringMember(o, "job");
  const json::string* engine = stringMember(o, "engine");
  const auto created = intMember(o, "created");
  if (!provider || !task || !job || !engine || !created)
    return Fail("task record: a member is missing or of the wrong kind");
  Result<OwnerMembers> owner = readOwner(o, "task record");
  if (!owner) return std::unexpected(owner.error());

  TaskRecord r;
  r.provider = std::string(*provider);
  r.task = std::string(*task);
  r.jobID = std::string(*job);
  r.engine = std::string(*engine);
  r.createdMillis = *created;
  r.owner = std::move(owner->owner);
  r.lock = std::move(owner->lock);

  // The provider's check takes the whole record, so it runs only after all the fields are filled
  // in.
  const RemoteService* service = FindService(r.provider);
  if (service == nullptr || service->checkRecord == nullptr) return Fail("task record: unknown provider");
  if (Status checked = service->checkRecord(r); !checked) return std::unexpected(checked.error());
  return r;
}

// 64-bit FNV-1a as sixteen hex digits. The result is kept on disk and compared by a later process,
// so it must come out the same everywhere, which std::hash does not promise. An empty prompt gives
// an empty text, not the hash of nothing.
std::string PromptHash(std::string_view prompt) {
  if (prompt.empty()) return {};
  std::uint64_t h = 14695981039346656037ULL;
  for (const char c : prompt) {
    // Without the cast a byte such as 0xC3 could be sign-extended and flip the upper bits of the
    // hash too. The multiplication is meant to wrap modulo 2^64.
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  char hex[kHashDigits + 1];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return hex;
}

// There is no task id to store yet, so the model, version, prompt hash and time are kept as the
// means to recognise the prediction later. The prompt itself is not written.
std::string EncodeCreateRecord(const CreateRecord& r) {
  std::string out;
  out.reserve(200 + r.jobID.size() + r.model.size() + r.version.size());
  out.append(R"({"provider":)");
  AppendJsonString(out, r.provider);
  out.append(R"(,"job":)");
  AppendJsonString(out, r.jobID);
  out.append(R"(,"engine":)");
  AppendJsonString(out, r.engine);
  out.append(R"(,"model":)");
  AppendJsonString(out, r.model);
  out.append(R"(,"version":)");
  AppendJsonString(out, r.version);
  out.append(R"(,"prompt_hash":)");
  AppendJsonString(out, r.promptHash);
  out.append(R"(,"created":)");
  AppendJsonInt(out, r.createdMillis);
  appendOwner(out, r.owner, r.lock);
  return out;
}

// Works like DecodeTaskRecord, but the provider only has to offer settleCreate; with no task id,
// checkRecord has nothing to judge.
Result<CreateRecord> DecodeCreateRecord(std::string_view text) {
  Result<json::object> parsed = parseRecordObject(text, "create record");
  if (!parsed) return std::unexpected(parsed.error());
  const json::object& o = *parsed;
  const json::string* provider = stringMember(o, "provider");
  const json::string* job = stringMember(o, "job");
  const json::string* engine = stringMember(o, "engine");
  const json::string* model = stringMember(o, "model");
  const json::string* version = stringMember(o, "version");
  const json::string* prompt = stringMember(o, "prompt_hash");
  const auto created = intMember(o, "created");
  if (!provider || !job || !engine || !model || !version || !prompt || !created)
    return Fail("create record: a member is missing or of the wrong kind");
  Result<OwnerMembers> owner = readOwner(o, "create record");
  if (!owner) return std::unexpected(owner.error());
  if (const RemoteService* service = FindService(*provider); service == nullptr || service->settleCreate == nullptr)
    return Fail("create record: unknown provider");
  CreateRecord r;
  r.provider = std::string(*provider);
  r.jobID = std::string(*job);
  r.engine = std::string(*engine);
  r.model = std::string(*model);
  r.version = std::string(*version);
  r.promptHash = std::string(*prompt);
  r.createdMillis = *created;
  r.owner = std::move(owner->owner);
  r.lock = std::move(owner->lock);
  return r;
}

// ---- The folder ----

TaskJournal::TaskJournal(std::string d) : dir(std::move(d)) {}

// The lock member is released only after this body, so the file is unlinked while still held and
// no other process can take it in between.
TaskJournal::~TaskJournal() {
  if (!lock.Held()) return;
  if (namedLocks().contains(lockName)) return;  // the next start settles it under this lock
  (void)::unlink((std::filesystem::path(dir) / lockName).c_str());
}

// Records without a lock put an empty name into the set; this does no harm, as an empty name never
// passes IsLockName. Both kinds of record must be listed, or a lock named only by a create would
// look unused.
std::unordered_set<std::string> TaskJournal::namedLocks() {
  std::unordered_set<std::string> named;
  for (const Stored& s : List()) named.insert(s.record.lock);
  for (const StoredCreate& s : ListCreates()) named.insert(s.record.lock);
  return named;
}

bool TaskJournal::IsLockName(std::string_view name) { return isHexName(name, kLockPrefix, kLockSuffix); }

// Gives the name of this journal's lock, taking it on the first call. The attempt is made once:
// after a failure lockName stays empty and later records go without a lock. The mutex keeps two
// threads from each taking one.
std::string TaskJournal::ownLock() {
  std::lock_guard guard(lockMu);
  if (lockTried) return lockName;
  lockTried = true;
  std::uint64_t random = 0;
  if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return {};
  char hex[kHashDigits + 1];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(random));
  const std::string name = StrCat(kLockPrefix, hex, kLockSuffix);
  Result<std::optional<FileLock>> taken = FileLock::TryTake((std::filesystem::path(dir) / name).string(), true);
  // TryTake has three outcomes: an error, no lock because another holds it, or the lock. The first
  // two both end as an empty held, and the log line tells them apart.
  std::optional<FileLock> held = taken ? std::move(*taken) : std::nullopt;
  if (!held) {
    log::Warn("task journal: cannot take an owner lock; records fall back to the pid",
              {{"dir", dir}, {"err", taken ? Error("busy") : taken.error()}});
    return {};
  }
  lock = std::move(*held);
  lockName = name;
  return lockName;
}

// The first value returned says whether the owner must be taken as alive, the second carries the
// lock when this call obtained it.
TaskJournal::OwnerCheck TaskJournal::checkOwner(const std::string& lockFile, const TaskOwner& owner) {
  if (lockFile.empty()) return {owner.Alive(), {}};
  const std::string path = (std::filesystem::path(dir) / lockFile).string();
  Result<std::optional<FileLock>> taken = FileLock::TryTake(path, false);
  if (!taken) {
    // No lock file: its owner is gone (an owner keeps it while any record names it). Any other
    // failure proves nothing, and the record waits.
    if (taken.error().Is(ErrorKind::NotFound)) return {false, {}};
    log::Warn("task journal: cannot check a record's owner", {{"path", path}, {"err", taken.error()}});
    return {true, {}};
  }
  std::optional<FileLock> held = std::move(*taken);
  // Somebody holds the lock, so the owner counts as alive whatever its pid says.
  if (!held) return {true, {}};
  // Getting the lock proves that the owner let go of it. It is handed to the caller, and while it
  // is held another process checking the same record finds it busy and leaves the record alone.
  return {false, std::move(*held)};
}

void TaskJournal::RemoveStaleLocks() {
  const std::unordered_set<std::string> named = namedLocks();
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Keeps a lock that a record still names: the next start uses it to learn whether that
    // record's owner is gone.
    if (!IsLockName(name) || named.contains(name)) continue;
    const std::string path = it->path().string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // Only a lock no one holds: a live owner's stays, even while it has no record.
    Result<std::optional<FileLock>> taken = FileLock::TryTake(path, false);
    // The file is unlinked while taken still holds the lock, so no one can acquire it just before
    // it disappears.
    if (taken && *taken) (void)::unlink(path.c_str());
  }
}

Result<std::string> TaskJournal::Write(TaskRecord r) {
  // The folder must exist before ownLock runs, since the lock file lives in it and the only
  // attempt would be wasted otherwise. A failure here is not reported at once: writeFile makes the
  // same call again and returns its error.
  if (Status made = MakeOwnFolder(dir); made) r.lock = ownLock();
  return writeFile(recordName(r), EncodeTaskRecord(r));
}

Result<std::string> TaskJournal::WriteCreate(CreateRecord r) {
  if (Status made = MakeOwnFolder(dir); made) r.lock = ownLock();
  // No task id exists yet, so the job id, the creation time and the owner tell one create's file
  // from another's.
  const std::size_t h = std::hash<std::string>{}(
      StrCat(r.provider, '\n', r.jobID, '\n', r.createdMillis, '\n', r.owner.pid, '\n', r.owner.startTicks));
  char hex[kHashDigits + 1];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return writeFile(StrCat(kCreatePrefix, hex, kSuffix), EncodeCreateRecord(r));
}

Result<std::string> TaskJournal::writeFile(const std::string& name, const std::string& text) {
  const std::string path = (std::filesystem::path(dir) / name).string();
  // The pid keeps two processes from writing to one temporary file, and the ending lets listFiles
  // recognise a leftover. It sits in the same folder as the target, because rename cannot cross
  // file systems.
  const std::string temp = StrCat(path, ".", OwnPID(), ".tmp");
  auto write = [&]() -> Status {
    if (auto made = MakeOwnFolder(dir); !made) return std::unexpected(made.error());
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kFilePerm));
    if (!fd) return std::unexpected(PathError("open", temp, errno));
    const WriteOutcome out = WriteAll(fd.Get(), text);
    if (out.err != 0) return std::unexpected(PathError("write", temp, out.err));
    // On the disk before it gets its name: after a power cut the name holds the whole record or
    // nothing, never an empty file.
    if (::fdatasync(fd.Get()) != 0) return std::unexpected(PathError("sync", temp, errno));
    // Closed by hand because an error at this point must stop the rename, and a destructor could
    // not report it.
    if (const int err = fd.Close(); err != 0) return std::unexpected(PathError("close", temp, err));
    // The rename replaces an older record in one step, so a reader finds either the old text or
    // the complete new one.
    if (::rename(temp.c_str(), path.c_str()) != 0) return std::unexpected(PathError("rename", temp, errno));
    // The new name is on the disk too: without this a power cut may leave no record at all.
    return SyncFolder(dir);
  };
  if (Status st = write(); !st) {
    (void)::unlink(temp.c_str());
    // exchange returns the previous value, so only the first failure of this journal is logged;
    // the error itself is returned each time.
    if (!failureLogged.exchange(true))
      log::Warn("task journal: cannot record remote tasks", {{"dir", dir}, {"err", st.error()}});
    return std::unexpected(st.error());
  }
  return path;
}

// The result is ignored, so removing a file that is already gone is no error.
void TaskJournal::Remove(const std::string& path) { (void)::unlink(path.c_str()); }

// Reads the records of one kind, chosen by prefix and decoder. Listing also tidies up: it deletes
// stale temporary files and records that do not decode, so callers such as namedLocks and the
// destructor change the folder too. The order is whatever the directory yields.
template <class Record, class Decode>
std::vector<std::pair<std::string, Record>> TaskJournal::listFiles(std::string_view prefix, Decode decode) {
  std::vector<std::pair<std::string, Record>> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  const auto now = std::filesystem::file_time_type::clock::now();
  // A folder that is missing or cannot be opened sets ec, so the loop is not entered and the list
  // is empty.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string path = it->path().string();
    std::error_code stEc;
    const auto status = it->symlink_status(stEc);
    if (stEc || !std::filesystem::is_regular_file(status)) continue;
    // Another account's record would be settled with this user's key: it is left alone.
    struct stat owner {};
    if (::lstat(path.c_str(), &owner) != 0) continue;
    if (owner.st_uid != ::geteuid()) {
      if (firstSightOfForeignRecord(path))
        log::Warn("task journal: leaving a record of another user alone", {{"path", path}, {"uid", owner.st_uid}});
      continue;
    }

    // Has to come before the isHexName test, which a temporary name fails and which would skip it
    // without any cleaning.
    if (name.ends_with(".tmp")) {
      const auto written = std::filesystem::last_write_time(it->path(), stEc);
      // A file 61 seconds old is removed, while one 59 seconds old stays because its writer may
      // still be at work.
      if (!stEc && now - written > kStaleTempAge) {
        (void)::unlink(path.c_str());
        log::Info("task journal: removed a half-written record", {{"path", path}});
      }
      continue;
    }
    if (!isHexName(name, prefix)) continue;

    Result<std::string> text = readRecordFile(path);
    if (!text) {
      // NotFound means that the file went away between listing and opening, as when its owner
      // removed it, so it is not worth a warning.
      if (!text.error().Is(ErrorKind::NotFound))
        log::Warn("task journal: cannot read a record", {{"path", path}, {"err", text.error()}});
      continue;
    }
    Result<Record> rec = decode(*text);
    if (!rec) {
      log::Warn("task journal: dropping an unreadable record", {{"path", path}, {"err", rec.error()}});
      (void)::unlink(path.c_str());
      continue;
    }
    out.emplace_back(path, std::move(*rec));
  }
  return out;
}

std::vector<TaskJournal::Stored> TaskJournal::List() {
  std::vector<Stored> out;
  for (auto& [path, record] : listFiles<TaskRecord>(kPrefix, DecodeTaskRecord))
    out.push_back({std::move(path), std::move(record)});
  return out;
}

std::vector<TaskJournal::StoredCreate> TaskJournal::ListCreates() {
  std::vector<StoredCreate> out;
  for (auto& [path, record] : listFiles<CreateRecord>(kCreatePrefix, DecodeCreateRecord))
    out.push_back({std::move(path), std::move(record)});
  return out;
}

// ---- A job's tasks ----

RecordedTask::RecordedTask(std::shared_ptr<TaskJournal> j, std::string p) : journal(std::move(j)), path(std::move(p)) {}

// Settled and JobClosed may come in either order and more than once; whichever completes the pair
// removes the file.
void RecordedTask::Settled() {
  std::unique_lock lock(mu);
  settled = true;
  removeIfDone(lock);
}

void RecordedTask::JobClosed() {
  std::unique_lock lock(mu);
  closed = true;
  removeIfDone(lock);
}

void RecordedTask::removeIfDone(std::unique_lock<std::mutex>& lock) {
  // A handle without a journal has no file, and removed makes a repeated call do nothing.
  if (!settled || !closed || removed || !journal) return;
  removed = true;
  // removed is set before the mutex is released, so another thread returns early while this one
  // deletes the file without holding up the others.
  lock.unlock();
  journal->Remove(path);
}

JobTasks::JobTasks(std::shared_ptr<TaskJournal> j, std::string id) : journal(std::move(j)), jobID(std::move(id)) {}

// Returns a usable handle in every case. If there is no journal, the id is refused or the write
// fails, the handle has no journal and its calls do nothing, so the job goes on unrecorded.
std::shared_ptr<RecordedTask> JobTasks::Record(std::string_view provider, std::string task, std::string_view engine) {
  std::shared_ptr<TaskJournal> where;
  std::string path;
  TaskRecord r{std::string(provider), std::move(task), jobID, std::string(engine), UnixMillis(), TaskOwner::Self()};
  // Only what the next start would read back: the service's own check of its records.
  const RemoteService* service = FindService(provider);
  if (journal && (service == nullptr || service->checkRecord == nullptr || !service->checkRecord(r))) {
    log::Warn("task journal: task id not recorded", {{"provider", provider}, {"job_id", jobID}});
  } else if (journal) {
    if (Result<std::string> written = journal->Write(r)) {
      where = journal;
      path = std::move(*written);
    }
  }
  auto handle = std::make_shared<RecordedTask>(std::move(where), std::move(path));
  // Kept here as well, so that Closed can reach the task after the caller has let go of its
  // handle.
  recorded.push_back(handle);
  return handle;
}

// Overwrites the job id, time and owner with this process's own values, so callers fill in only
// what describes the request. An empty path means that nothing was written.
std::string JobTasks::RecordCreate(CreateRecord r) {
  if (!journal) return {};
  r.jobID = jobID;
  r.createdMillis = UnixMillis();
  r.owner = TaskOwner::Self();
  Result<std::string> written = journal->WriteCreate(std::move(r));
  return written ? std::move(*written) : std::string();
}

void JobTasks::CreateAnswered(const std::string& path) {
  if (journal && !path.empty()) journal->Remove(path);
}

// The initialiser of path reads tasks, so tasks has to be declared before path in the class. A job
// without tasks gets an empty path, and the later calls do nothing.
PendingCreate::PendingCreate(const Job& job, CreateRecord r)
    : tasks(job.tasks), path(tasks != nullptr ? tasks->RecordCreate(std::move(r)) : std::string()) {}

// Leaving the scope removes the record unless it was marked to be kept, which covers early returns
// where nothing can have started.
PendingCreate::~PendingCreate() {
  if (!keep) Answered();
}

void PendingCreate::Answered() {
  if (tasks != nullptr && !path.empty()) tasks->CreateAnswered(path);
  // Clearing the path makes a second call harmless, such as the destructor's after an explicit
  // Answered().
  path.clear();
}

// Tells whether the service may have begun work although no answer arrived. A request that was not
// sent cannot have started anything, whatever the error kind. A lost connection or a timeout
// leaves it open, and a cancellation counts only if the create's own context has ended. Other
// kinds give false.
bool PendingCreate::MayHaveStarted(const Error& err, const Context& createCtx) {
  if (err.notSent) return false;
  return err.Is(ErrorKind::Network) || err.Is(ErrorKind::Timeout) || (err.Is(ErrorKind::Cancelled) && createCtx.Done());
}

// Removes the files of tasks already settled. The others stay until Settled is called, or for a
// later start to find.
void JobTasks::Closed() {
  for (const auto& r : recorded) r->JobClosed();
}

// A job without tasks gets a handle that has no journal, so callers can use Settled without
// testing for null.
std::shared_ptr<RecordedTask> RecordRemoteTask(const Job& job, std::string_view provider, std::string task,
                                               std::string_view engine) {
  if (job.tasks == nullptr) return std::make_shared<RecordedTask>(nullptr, std::string());
  return job.tasks->Record(provider, std::move(task), engine);
}

}  // namespace sidecar
