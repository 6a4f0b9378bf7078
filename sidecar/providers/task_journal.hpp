// The journal of remote tasks: one small file per Replicate prediction or Freepik task that a job
// created, kept in the application's temp folder (beside the PID file) from the moment the
// service gave the task's id until the job has closed and nothing is left running at the service.
// A sidecar that dies leaves its records behind; the next one settles them (task_settle.hpp).
//
// A record holds what settling needs and nothing secret: never an API key (the key is read from
// the preferences at settling time). Files are written by create-and-rename, so a crash leaves
// each record whole or absent; their names come from a hash, never from text a service sent.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sidecar/base/error.hpp"
#include "sidecar/base/os.hpp"
#include "sidecar/providers/provider.hpp"

namespace sidecar {

// The process that follows a task: its pid, when it started (ticks since boot) and the boot, so
// that a pid reused by another process, or a reboot, does not pass for the owner. Records keep it
// for the log and for records written before owners held a lock (TaskRecord::lock): a pid says
// nothing of a process in another pid namespace.
struct TaskOwner {
  int pid = 0;
  std::uint64_t startTicks = 0;
  std::string bootID;

  static TaskOwner Self();
  // The owner still runs: a live process with this pid, started at this tick, in this boot.
  bool Alive() const;
  bool operator==(const TaskOwner&) const = default;
};

struct TaskRecord {
  std::string provider;  // "replicate" or "freepik"
  // Replicate: the prediction id; Freepik: the task URL (its engine's endpoint and the task id).
  std::string task;
  std::string jobID;               // the job that created it
  std::string engine;              // Freepik: "magnific" or "mystic"; empty for Replicate
  std::int64_t createdMillis = 0;  // Unix time of the create
  TaskOwner owner;
  // The name of the lock file in the journal's folder that the owner holds while it lives
  // ("sidecar-owner-<16 hex digits>.lock"); empty in records written before there were any.
  std::string lock;
};

// One JSON object on one line. The "lock" member is written only when there is one, so that the
// sidecars that came before read the record as they always did.
std::string EncodeTaskRecord(const TaskRecord& r);
// The record, or why the text is not one: every member present with its kind, a known provider
// and engine, a task that can be settled (IsSettleableTaskID on the id).
Result<TaskRecord> DecodeTaskRecord(std::string_view text);

// A create whose answer never came: the sidecar stopped, died or lost the connection while it was
// under way, after the request may have reached the service. The service may have started a task
// whose id nobody knows; what identifies the request is kept so that the next start can look for
// it among the service's recent tasks. Written before the create is sent, removed once it has its
// answer (the task, if any, is then recorded as a TaskRecord).
struct CreateRecord {
  std::string provider;  // "replicate" or "freepik"
  std::string jobID;
  std::string engine;  // Freepik: "magnific" or "mystic"; empty for Replicate
  // Replicate: the model the create named ("owner/name") and its version, when it named one.
  std::string model;
  std::string version;
  // 16 hex digits of the prompt's hash (PromptHash), empty when the job had no prompt: the prompt
  // itself is the user's and not written down.
  std::string promptHash;
  std::int64_t createdMillis = 0;  // Unix time just before the create was sent
  TaskOwner owner;
  std::string lock;  // as TaskRecord::lock
};

std::string EncodeCreateRecord(const CreateRecord& r);
Result<CreateRecord> DecodeCreateRecord(std::string_view text);
// The 64-bit FNV-1a hash of `prompt` in 16 hex digits; empty for an empty prompt. The same in
// every build, unlike std::hash.
std::string PromptHash(std::string_view prompt);

// A task id as it may go into a URL path: 1 to 256 characters of letters, digits, '-', '_', '.'
// and '~' (the unreserved ones), and not "." or "..". The services' ids are; anything else is
// neither recorded nor settled.
bool IsSettleableTaskID(std::string_view id);

// The files of the journal in one folder. Safe for concurrent use.
class TaskJournal {
 public:
  // Record files: "sidecar-task-<16 hex digits>.json"; while written, that name + ".<pid>.tmp".
  static constexpr std::string_view kPrefix = "sidecar-task-";
  static constexpr std::string_view kSuffix = ".json";
  // Creates of unknown outcome: "sidecar-create-<16 hex digits>.json". A prefix of their own,
  // which the sidecars that came before leave alone.
  static constexpr std::string_view kCreatePrefix = "sidecar-create-";
  // Owners' lock files: "sidecar-owner-<16 hex digits>.lock".
  static constexpr std::string_view kLockPrefix = "sidecar-owner-";
  static constexpr std::string_view kLockSuffix = ".lock";

  explicit TaskJournal(std::string dir);
  // Removes this process's lock file when no record names it any more.
  ~TaskJournal();
  TaskJournal(const TaskJournal&) = delete;
  TaskJournal& operator=(const TaskJournal&) = delete;

  const std::string& Dir() const { return dir; }

  // Writes the record (temporary file, flushed to the disk, renamed, the folder flushed) and
  // returns its path. The record names this process's lock file, taken at the first write and held
  // for the journal's life. A failure is logged once for the life of the journal ("task journal:
  // cannot record remote tasks"); the caller goes on without the record.
  Result<std::string> Write(TaskRecord r);
  // Removes a record written by Write or found by List; a missing file is no error.
  void Remove(const std::string& path);
  // Writes a create record as Write does a task record.
  Result<std::string> WriteCreate(CreateRecord r);

  struct Stored {
    std::string path;
    TaskRecord record;
  };
  // The records in the folder. A record file that does not decode is removed (logged); temporary
  // files older than a minute (a writer that died between create and rename) are removed; other
  // names are never touched, symbolic links neither followed nor removed.
  std::vector<Stored> List();
  struct StoredCreate {
    std::string path;
    CreateRecord record;
  };
  // The create records, as List does the task records.
  std::vector<StoredCreate> ListCreates();

  // Whether the record's owner is still running, by the lock it holds for its life; a record
  // without a lock is judged by its pid (TaskOwner::Alive). When the owner has ended, its lock is
  // taken and handed back in `held`, so that no other settler takes its records meanwhile.
  struct OwnerCheck {
    bool alive = false;
    FileLock held;
  };
  OwnerCheck CheckOwner(const TaskRecord& r) { return checkOwner(r.lock, r.owner); }
  OwnerCheck CheckOwner(const CreateRecord& r) { return checkOwner(r.lock, r.owner); }

  // Removes the lock files of owners that have ended and that no record names any more.
  void RemoveStaleLocks();

  // Whether `name` is one of an owner's lock files.
  static bool IsLockName(std::string_view name);

 private:
  // The name of this process's lock file, taken at the first call; empty when it cannot be.
  std::string ownLock();
  OwnerCheck checkOwner(const std::string& lockName, const TaskOwner& owner);
  // Writes `text` under `name` in the folder: temporary file, flushed, renamed, folder flushed.
  Result<std::string> writeFile(const std::string& name, const std::string& text);
  // The regular files of this user in the folder whose names start with `prefix` and are
  // `prefix`<16 hex digits>.json, read whole; half-written ones past their age are removed.
  template <class Record, class Decode>
  std::vector<std::pair<std::string, Record>> listFiles(std::string_view prefix, Decode decode);
  // The lock names that records of either kind name.
  std::unordered_set<std::string> namedLocks();

  const std::string dir;
  std::atomic<bool> failureLogged{false};
  std::mutex lockMu;
  FileLock lock;
  std::string lockName;
  bool lockTried = false;
};

// One recorded task of a job. The record goes once the job has closed and the service has
// nothing left running for it: it reported a final state, or confirmed a cancel.
class RecordedTask {
 public:
  RecordedTask(std::shared_ptr<TaskJournal> journal, std::string path);

  // The service reported a final state, or confirmed a cancel. Any thread.
  void Settled();
  // The job's closing message was sent.
  void JobClosed();

 private:
  void removeIfDone(std::unique_lock<std::mutex>& lock);

  const std::shared_ptr<TaskJournal> journal;  // null: nothing was recorded
  const std::string path;
  std::mutex mu;
  bool settled = false;
  bool closed = false;
  bool removed = false;
};

// The remote tasks of one job: recorded by its run; closed by the runner once the job's closing
// message is out (for a result: once it is on the application's socket).
class JobTasks {
 public:
  JobTasks(std::shared_ptr<TaskJournal> journal, std::string jobID);

  // Records a task the job just created. Never null: without a journal, or when the record cannot
  // be written, the handle records nothing.
  std::shared_ptr<RecordedTask> Record(std::string_view provider, std::string task, std::string_view engine);
  // Records a create about to be sent (CreateRecord; owner, time and lock are filled in here); the
  // path of the record, empty when there is no journal or it cannot be written.
  std::string RecordCreate(CreateRecord r);
  // Removes a record RecordCreate wrote: the create has its answer.
  void CreateAnswered(const std::string& path);
  // The job's closing message was sent: records whose task is settled go now, the others when
  // their task settles.
  void Closed();

 private:
  const std::shared_ptr<TaskJournal> journal;
  const std::string jobID;
  std::vector<std::shared_ptr<RecordedTask>> recorded;
};

// A create of a job, recorded from before it is sent until it has its answer. A create that ends
// without one after the request may have left (`MayHaveStarted`) keeps its record for the next
// start; any other ending removes it.
class PendingCreate {
 public:
  PendingCreate(const Job& job, CreateRecord r);
  ~PendingCreate();  // removes the record unless Keep was called
  PendingCreate(const PendingCreate&) = delete;
  PendingCreate& operator=(const PendingCreate&) = delete;

  // The create ended without an answer after its request may have reached the service.
  void Keep() { keep = true; }
  // The create has its answer (and its task, if any, its own record): the record goes now.
  void Answered();

  // Whether a create that failed with `err` may have started a task: the request may have left
  // (not `notSent`) and no answer of the service was read (the exchange failed below HTTP, ran out
  // of time, or was abandoned at shutdown: `createCtx` ended).
  static bool MayHaveStarted(const Error& err, const Context& createCtx);

 private:
  JobTasks* tasks;
  std::string path;
  bool keep = false;
};

// job.tasks->Record(...), or a handle that records nothing when the job has no journal.
std::shared_ptr<RecordedTask> RecordRemoteTask(const Job& job, std::string_view provider, std::string task,
                                               std::string_view engine = {});

}  // namespace sidecar
