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
#include <vector>

#include "sidecar/base/error.hpp"
#include "sidecar/providers/provider.hpp"

namespace sidecar {

// The process that follows a task: its pid, when it started (ticks since boot) and the boot, so
// that a pid reused by another process, or a reboot, does not pass for the owner.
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
};

// One JSON object on one line.
std::string EncodeTaskRecord(const TaskRecord& r);
// The record, or why the text is not one: every member present with its kind, a known provider
// and engine, a task that can be settled (IsSettleableTaskID on the id).
Result<TaskRecord> DecodeTaskRecord(std::string_view text);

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

  explicit TaskJournal(std::string dir);

  const std::string& Dir() const { return dir; }

  // Writes the record (temporary file, flushed to the disk, renamed) and returns its path. A
  // failure is logged once for the life of the journal ("task journal: cannot record remote
  // tasks"); the caller goes on without the record.
  Result<std::string> Write(const TaskRecord& r);
  // Removes a record written by Write or found by List; a missing file is no error.
  void Remove(const std::string& path);

  struct Stored {
    std::string path;
    TaskRecord record;
  };
  // The records in the folder. A record file that does not decode is removed (logged); temporary
  // files older than a minute (a writer that died between create and rename) are removed; other
  // names are never touched, symbolic links neither followed nor removed.
  std::vector<Stored> List();

 private:
  const std::string dir;
  std::atomic<bool> failureLogged{false};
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

// The remote tasks of one job, owned by its job thread.
class JobTasks {
 public:
  JobTasks(std::shared_ptr<TaskJournal> journal, std::string jobID);

  // Records a task the job just created. Never null: without a journal, or when the record cannot
  // be written, the handle records nothing.
  std::shared_ptr<RecordedTask> Record(std::string_view provider, std::string task, std::string_view engine);
  // The job's closing message was sent: records whose task is settled go now, the others when
  // their task settles.
  void Closed();

 private:
  const std::shared_ptr<TaskJournal> journal;
  const std::string jobID;
  std::vector<std::shared_ptr<RecordedTask>> recorded;
};

// job.tasks->Record(...), or a handle that records nothing when the job has no journal.
std::shared_ptr<RecordedTask> RecordRemoteTask(const Job& job, std::string_view provider, std::string task,
                                               std::string_view engine = {});

}  // namespace sidecar
