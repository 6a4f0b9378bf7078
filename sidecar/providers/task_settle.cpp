/*
 * Settles the records that ended sidecars left in the journal. A pass takes each record, skips it
 * while its owner lives, asks the record's service through the provider table what became of the
 * task or create, and turns the verdict into removing the file or leaving it. The services' own
 * settling code reports back through the verdict and recovery helpers here. A background thread
 * repeats the passes, with growing pauses while something is kept and at once when an owner's lock
 * file closes. Cancelling the shared context ends waits and passes, and a verdict of Stopped
 * leaves the record untouched for the next start.
 */
#include "sidecar/providers/task_settle.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <stop_token>
#include <string_view>

#include <boost/json/array.hpp>

#include "sidecar/base/json_write.hpp"
#include "sidecar/base/logger.hpp"
#include "sidecar/base/os.hpp"
#include "sidecar/base/preferences.hpp"
#include "sidecar/base/text.hpp"
#include "sidecar/http/download.hpp"
#include "sidecar/providers/images.hpp"
#include "sidecar/providers/registry.hpp"

namespace sidecar {
namespace {

// The second look after an owner's lock file was closed.
constexpr std::chrono::milliseconds kLockRecheck{200};

}  // namespace

// Dropped is the only outcome that makes the settling functions remove the record.
SettleVerdict SettleDropped(std::string_view why) { return {SettleOutcome::Dropped, why}; }
// Kept leaves the file in place and asks for another pass, until the record outlives maxAge.
SettleVerdict SettleKept(std::string_view why) { return {SettleOutcome::Kept, why}; }

// A call cut short by our own cancel says nothing about the task. Stopped therefore bypasses the
// age check, which could otherwise drop an old record merely because the sidecar was closing.
SettleVerdict SettleUnanswered(const Context& ctx, std::string_view why) {
  return ctx.Cancelled() ? SettleVerdict{SettleOutcome::Stopped, "stopped"} : SettleKept(why);
}

SettleVerdict RecoverFiles(const SettleScope& scope, const TaskRecord& record, const std::vector<std::string>& urls,
                           ResultURLRules rules) {
  Result<std::vector<DownloadedFile>> files = SaveResults(scope.ctx, urls, scope.prefs.AiCacheDir(), rules);
  if (!files) {
    // Checked before the error is read, so that a download aborted by shutdown never counts as a
    // lost result.
    if (scope.ctx.Cancelled()) return {SettleOutcome::Stopped, "stopped"};
    // A refused download (the service removed the outputs) will not get better; anything else may.
    const bool gone = files.error().message.find("download failed: HTTP 4") != std::string::npos;
    log::Warn("task journal: result download failed",
              {{"provider", record.provider}, {"task_id", record.task}, {"err", files.error()}});
    // The choice hangs on the wording of the download error: "download failed: HTTP 404" drops the
    // record, "download failed: HTTP 503" keeps it for another try.
    return gone ? SettleDropped("result no longer available") : SettleKept("result download failed");
  }
  Msg msg;
  msg.Type = "recovered";
  msg.ID = record.jobID;
  msg.Provider = record.provider;
  boost::json::array paths;
  for (DownloadedFile& f : *files) {
    // The path is copied for the log before the next line moves it into the message; swapping the
    // two would log empty paths.
    paths.emplace_back(f.Path);
    msg.Paths.push_back(std::move(f.Path));
    msg.FileSizes.push_back(f.Size);
  }
  std::string pathsText;
  AppendJsonValue(pathsText, paths);
  log::Info("recovered result",
            {{"provider", record.provider}, {"task_id", record.task}, {"job_id", record.jobID}, {"paths", pathsText}});
  // The message goes out before the caller removes the record. A crash in between leaves the
  // record, so the result may be delivered twice but is not lost.
  if (scope.onRecovered) scope.onRecovered(std::move(msg));
  return SettleDropped("result recovered");
}

// The text is already in hand, so nothing is downloaded and this always ends in Dropped.
SettleVerdict RecoverText(const SettleScope& scope, const TaskRecord& record, std::string text) {
  Msg msg;
  msg.Type = "recovered";
  msg.ID = record.jobID;
  msg.Provider = record.provider;
  msg.Text = std::move(text);
  log::Info("recovered result",
            {{"provider", record.provider}, {"task_id", record.task}, {"job_id", record.jobID}, {"paths", "[]"}});
  if (scope.onRecovered) scope.onRecovered(std::move(msg));
  return SettleDropped("result recovered");
}

// Logged as an error because no task id is known to cancel or fetch by. A create without a model
// is shown by its engine instead.
void LogPossibleOrphan(const CreateRecord& r, std::string_view why, std::string_view candidates) {
  log::Error("task journal: a create that got no answer may have started a task nobody follows",
             {{"provider", r.provider},
              {"job_id", r.jobID},
              {"model", r.model.empty() ? r.engine : r.model},
              {"created_ms", r.createdMillis},
              {"why", why},
              {"candidates", candidates}});
}

SettleOutcome SettleCreate(const Context& ctx, TaskJournal& journal, const TaskJournal::StoredCreate& stored,
                           PrefsStore& prefs, const SettleOptions& opts, const RecoveredFn& onRecovered) {
  const CreateRecord& create = stored.record;
  // Holds the ended owner's lock until this function returns, so the removal below also happens
  // under it.
  const TaskJournal::OwnerCheck owner = journal.CheckOwner(create);
  if (owner.alive) return SettleOutcome::OwnerAlive;

  const SettleScope scope{ctx, journal, prefs, onRecovered};
  const RemoteService* service = FindService(create.provider);
  SettleVerdict verdict = service != nullptr && service->settleCreate != nullptr
                              ? service->settleCreate(scope, create)
                              : SettleDropped("not a service with remote tasks");
  // Age is judged only after the service was asked, so even a very old create gets one attempt in
  // this pass.
  if (verdict.outcome == SettleOutcome::Kept && UnixMillis() - create.createdMillis > opts.maxAge.count()) {
    LogPossibleOrphan(create, "the service could not be asked for a day", "");
    verdict = SettleDropped("too old");
  }
  if (verdict.outcome == SettleOutcome::Dropped) journal.Remove(stored.path);
  if (verdict.outcome != SettleOutcome::Stopped)
    log::Info(verdict.outcome == SettleOutcome::Dropped ? "task journal: settled a create"
                                                        : "task journal: create kept for later",
              {{"provider", create.provider}, {"job_id", create.jobID}, {"why", verdict.why}});
  return verdict.outcome;
}

SettleOptions SettleOptions::Default() {
  SettleOptions opts;
  if (const char* v = std::getenv("ORVANE_TEST_JOURNAL_RETRY_MS"); v != nullptr && *v != '\0') {
    long long ms = 0;
    const std::string_view text(v);
    // With "50" the pauses start at 50 ms and are capped at 200 ms. Empty, zero, negative or
    // unparsable values leave the defaults.
    if (auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), ms); ec == std::errc() && ms > 0) {
      opts.firstRetry = std::chrono::milliseconds(ms);
      opts.maxRetry = std::chrono::milliseconds(ms * 4);
    }
  }
  return opts;
}

SettleOutcome SettleTask(const Context& ctx, TaskJournal& journal, const TaskJournal::Stored& stored, PrefsStore& prefs,
                         const SettleOptions& opts, const RecoveredFn& onRecovered) {
  const TaskRecord& record = stored.record;
  // Held until the record is settled or kept: no other sidecar settles it meanwhile.
  const TaskJournal::OwnerCheck owner = journal.CheckOwner(record);
  if (owner.alive) return SettleOutcome::OwnerAlive;

  const SettleScope scope{ctx, journal, prefs, onRecovered};
  // DecodeTaskRecord let in only records of services that settle their tasks.
  const RemoteService* service = FindService(record.provider);
  // A provider without a settling function is dropped, since no later pass could do better.
  SettleVerdict verdict = service != nullptr && service->settleTask != nullptr
                              ? service->settleTask(scope, record)
                              : SettleDropped("not a service with remote tasks");
  // Only Kept can age out; a clock set back gives a negative age and keeps the record.
  if (verdict.outcome == SettleOutcome::Kept && UnixMillis() - record.createdMillis > opts.maxAge.count()) {
    log::Warn("task journal: dropping a record older than a day",
              {{"provider", record.provider}, {"task_id", record.task}, {"job_id", record.jobID}});
    verdict = SettleDropped("too old");
  }
  if (verdict.outcome == SettleOutcome::Dropped) journal.Remove(stored.path);
  if (verdict.outcome != SettleOutcome::Stopped)
    log::Info(
        verdict.outcome == SettleOutcome::Dropped ? "task journal: settled" : "task journal: kept for later",
        {{"provider", record.provider}, {"task_id", record.task}, {"job_id", record.jobID}, {"why", verdict.why}});
  return verdict.outcome;
}

// Returns whether another timed pass is worthwhile. Records with a living owner don't count: the
// close of that owner's lock file brings them up again.
bool SettleJournalOnce(const Context& ctx, TaskJournal& journal, PrefsStore& prefs, const SettleOptions& opts,
                       const RecoveredFn& onRecovered) {
  bool retry = false;
  for (const TaskJournal::Stored& s : journal.List()) {
    if (ctx.Done()) return false;
    if (SettleTask(ctx, journal, s, prefs, opts, onRecovered) == SettleOutcome::Kept) retry = true;
  }
  for (const TaskJournal::StoredCreate& s : journal.ListCreates()) {
    if (ctx.Done()) return false;
    if (SettleCreate(ctx, journal, s, prefs, opts, onRecovered) == SettleOutcome::Kept) retry = true;
  }
  // Runs last, since a lock file can go only when no record names it, and the loops above may just
  // have removed the last one.
  journal.RemoveStaleLocks();
  return retry;
}

JournalSettler::JournalSettler(std::shared_ptr<TaskJournal> j, PrefsStore& p, RecoveredFn fn, SettleOptions o)
    : journal(std::move(j)), prefs(p), onRecovered(std::move(fn)), opts(o) {
  // Made here rather than in the thread, so that a cancel before Start is still seen by it.
  auto [c, cancelFn] = Context::WithCancel();
  ctx = std::move(c);
  cancel = std::move(cancelFn);
}

JournalSettler::~JournalSettler() { Stop(); }

// Call once: assigning over a thread that is still joinable terminates the process.
void JournalSettler::Start() {
  thread = std::thread([this] { run(); });
}

namespace {

// Reads the pending events; true when one is a closed owner lock file.
bool lockLetGo(int watch) {
  // Events vary in length, so one read may return several; the buffer must be aligned for the
  // struct laid over it.
  alignas(inotify_event) char buf[4096];
  bool seen = false;
  for (;;) {
    const ssize_t n = ::read(watch, buf, sizeof buf);
    // The descriptor doesn't block, so an empty queue ends the loop. Reading until then matters:
    // leftover events would make the next poll return at once.
    if (n <= 0) return seen;
    for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(n);) {
      const auto* e =
          reinterpret_cast<const inotify_event*>(buf + at);  // NOLINT(*-reinterpret-cast): inotify's record layout
      // The watch reports every written file in the folder, the journal's own records included,
      // hence the name test.
      if (e->len > 0 && TaskJournal::IsLockName(std::string_view(e->name))) seen = true;
      // The length counts the name's zero padding. A lock name of 35 characters is padded to 48
      // bytes, so the step is 16 + 48 = 64.
      at += sizeof(inotify_event) + e->len;
    }
  }
}

}  // namespace

void JournalSettler::run() {
  // poll(2) wakes for a cancel through this descriptor.
  const UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // Declared after the descriptor it writes to, so it is unregistered before that closes. If the
  // cancel came first, it runs right here.
  const std::stop_callback onStop(ctx.Token(), [fd = wake.Get()] {
    const std::uint64_t one = 1;
    // Only fails when the counter is full, and then poll(2) wakes anyway.
    if (::write(fd, &one, sizeof one) < 0) return;
  });
  // A sidecar's lock file is open for writing for its whole life: its close is its end.
  const UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  // Watching begins before the first pass, so an owner that ends during the pass leaves an event
  // waiting.
  const bool watching = watch && wake && ::inotify_add_watch(watch.Get(), journal->Dir().c_str(), IN_CLOSE_WRITE) >= 0;

  std::chrono::milliseconds pause = opts.firstRetry;
  bool retry = SettleJournalOnce(ctx, *journal, prefs, opts, onRecovered);
  // The kernel reports the close a moment before it lets go of the lock: one more look shortly after.
  bool recheck = false;
  for (;;) {
    if (ctx.Cancelled()) return;
    if (!watching) {
      // Without a watch only the timer is left, and the thread ends once a pass keeps nothing.
      if (!retry || !ctx.SleepFor(pause)) return;
      pause = std::min(pause * 2, opts.maxRetry);
      retry = SettleJournalOnce(ctx, *journal, prefs, opts, onRecovered);
      continue;
    }
    // A negative timeout makes poll wait for an event alone.
    std::chrono::milliseconds wait = retry ? pause : std::chrono::milliseconds(-1);
    // The recheck can only shorten the wait: a pause of 60000 ms becomes 200, one of 100 stays.
    if (recheck && (wait.count() < 0 || wait > kLockRecheck)) wait = kLockRecheck;
    pollfd fds[2] = {{wake.Get(), POLLIN, 0}, {watch.Get(), POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(wait.count(), INT_MAX)));
    if (n < 0 && errno != EINTR) return;
    if (ctx.Cancelled()) return;
    const bool letGo = n > 0 && (fds[1].revents & POLLIN) != 0 && lockLetGo(watch.Get());
    // Only a timed retry lengthens the pause; a recheck after a closed lock is no sign that the
    // service is still failing.
    if (n == 0 && !recheck) pause = std::min(pause * 2, opts.maxRetry);
    if (n == 0 || letGo) retry = SettleJournalOnce(ctx, *journal, prefs, opts, onRecovered);
    // Set only by a close just seen, so each gets one extra pass, not an endless series.
    recheck = letGo;
  }
}

void JournalSettler::Cancel() { cancel(); }

// Safe to repeat, as the destructor does after an explicit call. It must not be called from
// onRecovered, which runs on the thread being joined.
void JournalSettler::Stop() {
  cancel();
  if (thread.joinable()) thread.join();
}

}  // namespace sidecar
