// The owner of every job and of every remote cancel a job starts. A connection submits a request
// and names itself as the job's owner; the runner runs the provider on a thread of its own, tells
// the job's report function its progress and its one closing message, and joins the thread. At
// most maxRunning jobs run at once; the others wait in order, told "queued". Cancelling a job, all
// jobs of a connection, or all jobs at shutdown goes through here, and nothing the runner starts
// outlives it: its destructor cancels what still runs and joins every thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "sidecar/base/context.hpp"
#include "sidecar/base/footprint.hpp"
#include "sidecar/protocol/ws_msg.hpp"
#include "sidecar/providers/provider.hpp"

namespace sidecar {

class PrefsStore;
class TaskJournal;

// Jobs running at once. Each holds a thread, a few sockets and, while it downloads, files; more
// than this is queued, so that a burst cannot take all of them.
inline constexpr int kMaxRunningJobs = 32;

// Runs once a message has reached its connection's socket.
using WrittenFn = std::function<void()>;
// Where a job's messages go: its progress and then its one closing message, in that order. Must
// not block; called from the job's thread and, for "queued" and the "cancelled" of a job cancelled
// while it waited, from the caller's. `written` is given with a "result" only: the job's remote
// tasks stay recorded until it runs, so that a result that never reached the application (the
// connection or the sidecar ended first) is fetched again at the next start.
using JobReport = std::function<void(const Msg& m, WrittenFn written)>;

class JobRunner {
 public:
  // Names the connection a job belongs to; jobs of one owner share one table of ids.
  using Owner = std::uintptr_t;

  JobRunner(PrefsStore& prefs, ProviderTable providers, int maxRunning = kMaxRunningJobs);
  // Cancels every job, locally and remotely, and joins every thread: those of jobs that ignore
  // cancellation too. Shutdown's bounded wait (WaitForJobs) comes first, so that this is quick.
  ~JobRunner();
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;

  // Where jobs record their remote tasks; null: not recorded. Set before the first job.
  void SetJournal(std::shared_ptr<TaskJournal> tasks) { journal = std::move(tasks); }
  const std::shared_ptr<TaskJournal>& Journal() const { return journal; }
  // The run operation of each provider, by exact name.
  const ProviderTable& Providers() const { return providers; }
  // Lowers the bound of jobs running at once (tests).
  void SetMaxRunning(int bound);

  // Accepts the job of `request` (its id, provider and params) for `owner`, in place of the
  // owner's job of the same id in the table (which runs on and closes on its own). It starts now,
  // or waits for a place (a "progress" with status "queued" tells the owner so).
  // When no thread can be made for it, the job ends with an "error" ("start job: ...", internal).
  void Submit(Owner owner, Msg request, JobReport report);

  // Cancels the owner's job with that id, here and at its service; false when there is none. A
  // job still waiting for a place ends at once with "cancelled", and so does one whose create may
  // have reached its service: the create finishes meanwhile, and its task is recorded and
  // cancelled at the service as soon as the create names it.
  bool Cancel(Owner owner, const std::string& id);
  // Cancels every job of the owner (its connection closed) and forgets them: a job that ends
  // later sends its closing message to a report that no longer reaches anyone.
  void CancelOwner(Owner owner);

  // True when every job accepted and every remote cancel started had ended before `timeout`.
  bool WaitForJobs(Clock::duration timeout);
  // Ends the creates still under way (shutdown's wait is over): their outcome stays unknown, and
  // each is logged as a task the service may have started.
  void Abandon();
  // Jobs accepted and not yet ended, those waiting for a place included.
  int Jobs() const;
  // Remote cancels running.
  int RemoteCancels() const;

 private:
  struct Entry;

  void startLocked(const std::shared_ptr<Entry>& job, std::unique_lock<std::mutex>& lock);
  void run(const std::shared_ptr<Entry>& job);
  void finish(const std::shared_ptr<Entry>& job);
  // Cancels a job here and at its service; one still waiting ends at once.
  void cancelJob(const std::shared_ptr<Entry>& job);
  // Takes the job out of its owner's table, unless another job of the same id took its place.
  void forgetLocked(const std::shared_ptr<Entry>& job);
  void startRemoteCancelLocked(const std::shared_ptr<Entry>& job);
  // The last step of a task's thread: its handle goes to `ended`, and those already there are
  // joined. Nothing after it touches the runner.
  void handOver(std::uint64_t key);
  // Joins the threads of tasks that have ended.
  void reap();

  PrefsStore& prefs;
  const ProviderTable providers;
  std::shared_ptr<TaskJournal> journal;
  // What creates are sent under: ended only by Abandon.
  Context createCtx;
  std::function<void()> abandonCreates;

  mutable std::mutex mu;
  std::condition_variable allEnded;
  int maxRunning;
  int running = 0;
  int accepted = 0;
  int remoteCancels = 0;
  std::unordered_map<Owner, std::unordered_map<std::string, std::shared_ptr<Entry>>> table;
  std::deque<std::shared_ptr<Entry>> waiting;
  // Every task's thread, by a number of its own, until it ends; then among `ended` to be joined.
  std::uint64_t nextThread = 0;
  std::unordered_map<std::uint64_t, TaskThread> threads;
  std::vector<TaskThread> ended;
};

// The code of a job's error as the "error" message carries it: the one given where it arose, else
// what its kind says for certain (network, timeout), else internal.
ErrorCode JobErrorCode(const Error& e);

}  // namespace sidecar
