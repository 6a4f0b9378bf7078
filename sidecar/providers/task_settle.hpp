// Settling the remote tasks an earlier sidecar left in the journal (task_journal.hpp): for each
// record whose owner is gone, ask the service; a task still running is cancelled, a finished one
// has its result downloaded and announced as "recovered", one that failed or that the service no
// longer knows is dropped, and one the service cannot answer for now is kept and tried again later.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "sidecar/base/context.hpp"
#include "sidecar/http/download.hpp"
#include "sidecar/protocol/ws_msg.hpp"
#include "sidecar/providers/task_journal.hpp"

namespace sidecar {

class PrefsStore;

struct SettleOptions {
  // Pause before the next pass over records that were kept, doubled after each pass up to maxRetry.
  std::chrono::milliseconds firstRetry{std::chrono::seconds(30)};
  std::chrono::milliseconds maxRetry{std::chrono::minutes(10)};
  // A record older than this is settled once more, and dropped when the service cannot answer for
  // it: no service keeps a task running for a day, and the record would otherwise wait forever.
  std::chrono::milliseconds maxAge{std::chrono::hours(24)};

  // The production pauses; ORVANE_TEST_JOURNAL_RETRY_MS shortens the first.
  static SettleOptions Default();
};

// The "recovered" message of a result fetched for a job of an earlier instance.
using RecoveredFn = std::function<void(Msg)>;

enum class SettleOutcome {
  Dropped,     // settled (or unsettleable): the record is gone
  Kept,        // to be tried again: no key, the service unreachable or answering 5xx, a cancel unconfirmed
  OwnerAlive,  // not ours to settle
  Stopped,     // the context ended
};

// ---- What a service's settling is made of (the registry's settleTask and settleCreate) ----

// What settling one record comes to, before the record is dropped or kept.
struct SettleVerdict {
  SettleOutcome outcome;
  std::string_view why;  // for the log
};
SettleVerdict SettleDropped(std::string_view why);
SettleVerdict SettleKept(std::string_view why);
// The service did not answer: kept, or Stopped once `ctx` ended.
SettleVerdict SettleUnanswered(const Context& ctx, std::string_view why);

// What a service's settling works with; all of it outlives the call.
struct SettleScope {
  const Context& ctx;
  TaskJournal& journal;
  PrefsStore& prefs;
  const RecoveredFn& onRecovered;
};

// A cancel gets the same 10 s as a job's remote cancel, but under the settling's context.
inline constexpr std::chrono::seconds kSettleCancelLimit{10};

// The result files of a finished task downloaded into the cache folder (the usual names, committed
// whole), announced and logged as "recovered result"; or why not.
SettleVerdict RecoverFiles(const SettleScope& scope, const TaskRecord& record, const std::vector<std::string>& urls,
                           ResultURLRules rules);
// A finished task's text, announced and logged the same way.
SettleVerdict RecoverText(const SettleScope& scope, const TaskRecord& record, std::string text);

// Logs, at level error, a create of unknown outcome that settling cannot follow to a task: with no
// record of it left, the log is the only trace of what may still run or be billed at the service.
void LogPossibleOrphan(const CreateRecord& r, std::string_view why, std::string_view candidates);

// ---- Settling the journal ----

// Settles one record: removes it from `journal` unless it is kept or its owner runs.
SettleOutcome SettleTask(const Context& ctx, TaskJournal& journal, const TaskJournal::Stored& stored, PrefsStore& prefs,
                         const SettleOptions& opts, const RecoveredFn& onRecovered);

// Settles one create of unknown outcome as its service can (looked for among its recent tasks,
// or logged as a possible orphan). Removes the record unless it is kept or its owner runs.
SettleOutcome SettleCreate(const Context& ctx, TaskJournal& journal, const TaskJournal::StoredCreate& stored,
                           PrefsStore& prefs, const SettleOptions& opts, const RecoveredFn& onRecovered);

// One pass over the journal; true when records were kept for a later pass.
bool SettleJournalOnce(const Context& ctx, TaskJournal& journal, PrefsStore& prefs, const SettleOptions& opts,
                       const RecoveredFn& onRecovered);

// The thread that settles the journal at start: a pass, then passes with a growing pause while
// records are kept, and a pass whenever another sidecar's owner lock is let go (it ended: inotify
// sees its lock file closed), so that a record it left is settled at once rather than at the next
// start. Every wait, exchange and download watches its context, so Stop ends it at once.
class JournalSettler {
 public:
  JournalSettler(std::shared_ptr<TaskJournal> journal, PrefsStore& prefs, RecoveredFn onRecovered,
                 SettleOptions opts = SettleOptions::Default());
  ~JournalSettler();  // Stop()
  JournalSettler(const JournalSettler&) = delete;
  JournalSettler& operator=(const JournalSettler&) = delete;

  void Start();
  // Cancels the settling without waiting; any thread.
  void Cancel();
  // Cancels and waits for the thread to end.
  void Stop();

 private:
  void run();

  const std::shared_ptr<TaskJournal> journal;
  PrefsStore& prefs;
  const RecoveredFn onRecovered;
  const SettleOptions opts;
  Context ctx;
  std::function<void()> cancel;
  std::thread thread;
};

}  // namespace sidecar
