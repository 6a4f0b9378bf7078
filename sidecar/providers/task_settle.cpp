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
#include "sidecar/providers/rate_limit.hpp"

namespace sidecar {
namespace {

// A cancel gets the same 10 s as a job's remote cancel, but under the settling's context.
constexpr std::chrono::seconds kCancelLimit{10};
// The second look after an owner's lock file was closed.
constexpr std::chrono::milliseconds kLockRecheck{200};

// What settling one record comes to, before the record is dropped or kept.
struct Verdict {
  SettleOutcome outcome;
  std::string_view why;  // for the log
};

Verdict dropped(std::string_view why) { return {SettleOutcome::Dropped, why}; }
Verdict kept(std::string_view why) { return {SettleOutcome::Kept, why}; }

Verdict unanswered(const Context& ctx, std::string_view why) {
  return ctx.Cancelled() ? Verdict{SettleOutcome::Stopped, "stopped"} : kept(why);
}

// The result files downloaded into the cache folder (the usual names, committed whole), announced
// and logged; or why not.
Verdict recoverFiles(const Context& ctx, const TaskRecord& record, const std::vector<std::string>& urls,
                     ResultURLRules rules, PrefsStore& prefs, const RecoveredFn& onRecovered) {
  Result<std::vector<DownloadedFile>> files = SaveResults(ctx, urls, prefs.AiCacheDir(), rules);
  if (!files) {
    if (ctx.Cancelled()) return {SettleOutcome::Stopped, "stopped"};
    // A refused download (the service removed the outputs) will not get better; anything else may.
    const bool gone = files.error().message.find("download failed: HTTP 4") != std::string::npos;
    log::Warn("task journal: result download failed",
              {{"provider", record.provider}, {"task_id", record.task}, {"err", files.error()}});
    return gone ? dropped("result no longer available") : kept("result download failed");
  }
  Msg msg;
  msg.Type = "recovered";
  msg.ID = record.jobID;
  msg.Provider = record.provider;
  boost::json::array paths;
  for (DownloadedFile& f : *files) {
    paths.emplace_back(f.Path);
    msg.Paths.push_back(std::move(f.Path));
    msg.FileSizes.push_back(f.Size);
  }
  std::string pathsText;
  AppendJsonValue(pathsText, paths);
  log::Info("recovered result",
            {{"provider", record.provider}, {"task_id", record.task}, {"job_id", record.jobID}, {"paths", pathsText}});
  if (onRecovered) onRecovered(std::move(msg));
  return dropped("result recovered");
}

Verdict recoverText(const TaskRecord& record, std::string text, const RecoveredFn& onRecovered) {
  Msg msg;
  msg.Type = "recovered";
  msg.ID = record.jobID;
  msg.Provider = record.provider;
  msg.Text = std::move(text);
  log::Info("recovered result",
            {{"provider", record.provider}, {"task_id", record.task}, {"job_id", record.jobID}, {"paths", "[]"}});
  if (onRecovered) onRecovered(std::move(msg));
  return dropped("result recovered");
}

Verdict settleReplicate(const Context& ctx, const TaskRecord& record, PrefsStore& prefs, const SettleOptions& opts,
                        const RecoveredFn& onRecovered) {
  const std::string key = prefs.Keys().Replicate;
  if (key.empty()) return kept("no replicate key");
  Result<ReplicatePredictionState> reply = GetReplicatePrediction(ctx, opts.replicate.baseURL, record.task, key);
  if (!reply) return unanswered(ctx, "service unreachable");
  const ReplicatePredictionState& state = *reply;
  if (state.httpStatus == 404 || state.httpStatus == 410) return dropped("unknown to the service");
  if (state.httpStatus >= 400 || !state.record) return kept("service did not answer");

  const ReplicateResponse& prediction = *state.record;
  const std::string& status = prediction.Status;
  if (status == "succeeded") {
    if (Result<std::string> text = ExtractOutputText(prediction.Output))
      return recoverText(record, std::move(*text), onRecovered);
    Result<std::vector<std::string>> urls = ExtractOutputURLs(prediction.Output);
    if (!urls) return dropped("no output");
    return recoverFiles(ctx, record, *urls, ResultURLRules::ForService(opts.replicate.baseURL), prefs, onRecovered);
  }
  if (status == "failed" || status == "canceled" || status == "aborted") return dropped("ended at the service");
  // Still running, for a job that is gone: stop the billing.
  if (Status cancelled =
          CancelReplicatePrediction(ctx.WithTimeout(kCancelLimit), opts.replicate.baseURL, record.task, key);
      !cancelled)
    return unanswered(ctx, "cancel not confirmed");
  return dropped("cancelled");
}

// The task URL as this sidecar would form it: under the configured base, for the record's engine.
bool isConfiguredFreepikTask(const TaskRecord& record, const FreepikOptions& opts) {
  const std::string_view url = record.task;
  const std::string_view id = url.substr(url.rfind('/') + 1);
  if (record.engine == "mystic") return url == StrCat(opts.mysticBaseURL, "/mystic/", id);
  for (std::string_view endpoint : {"image-upscaler", "image-upscaler-precision", "image-upscaler-precision-v2"})
    if (url == StrCat(opts.magnificBaseURL, "/", endpoint, "/", id)) return true;
  return false;
}

Verdict settleFreepik(const Context& ctx, const TaskRecord& record, PrefsStore& prefs, const SettleOptions& opts,
                      const RecoveredFn& onRecovered) {
  // The key goes only to the service this sidecar is configured for.
  if (!isConfiguredFreepikTask(record, opts.freepik)) return dropped("task of another service");
  const std::string key = prefs.Keys().Freepik;
  if (key.empty()) return kept("no freepik key");
  Result<FreepikTaskState> reply = GetFreepikTask(ctx, record.task, key);
  if (!reply) return unanswered(ctx, "service unreachable");
  const FreepikTaskState& state = *reply;
  if (state.httpStatus == 404 || state.httpStatus == 410) return dropped("unknown to the service");
  if (state.httpStatus >= 400 || !state.poll) return kept("service did not answer");

  const FreepikPollResult& poll = *state.poll;
  if (poll.Status == "COMPLETED") {
    if (poll.URLs.empty()) return kept("result not filled in yet");
    return recoverFiles(ctx, record, poll.URLs, ResultURLRules::ForService(opts.freepik.magnificBaseURL), prefs,
                        onRecovered);
  }
  if (poll.Status == "FAILED" || poll.Status == "ERROR") return dropped("ended at the service");
  if (Status cancelled = CancelFreepikTask(ctx.WithTimeout(kCancelLimit), record.task, key); !cancelled)
    return unanswered(ctx, "cancel not confirmed");
  return dropped("cancelled");
}

// Logged at level error: with no record of the task left, the log is the only trace of what may
// still be running or billed at the service.
void logPossibleOrphan(const CreateRecord& r, std::string_view why, std::string_view candidates) {
  log::Error("task journal: a create that got no answer may have started a task nobody follows",
             {{"provider", r.provider},
              {"job_id", r.jobID},
              {"model", r.model.empty() ? r.engine : r.model},
              {"created_ms", r.createdMillis},
              {"why", why},
              {"candidates", candidates}});
}

}  // namespace

std::vector<std::string> MatchUnknownCreate(const CreateRecord& create,
                                            const std::vector<ReplicateListedPrediction>& list) {
  using std::chrono::milliseconds;
  const std::int64_t from = create.createdMillis - milliseconds(std::chrono::minutes(1)).count();
  const std::int64_t until =
      create.createdMillis + milliseconds(kRateWaitBudget + kReplicateCreateTimeout + std::chrono::minutes(1)).count();
  std::vector<std::string> ids;
  for (const ReplicateListedPrediction& p : list) {
    const bool sameModel = p.model == create.model || (!create.version.empty() && p.version == create.version);
    if (sameModel && p.promptHash == create.promptHash && p.createdMillis >= from && p.createdMillis <= until)
      ids.push_back(p.id);
  }
  return ids;
}

SettleOutcome SettleCreate(const Context& ctx, TaskJournal& journal, const TaskJournal::StoredCreate& stored,
                           PrefsStore& prefs, const SettleOptions& opts, const RecoveredFn& onRecovered) {
  const CreateRecord& create = stored.record;
  const TaskJournal::OwnerCheck owner = journal.CheckOwner(create);
  if (owner.alive) return SettleOutcome::OwnerAlive;

  Verdict verdict = dropped("possible orphan logged");
  if (create.provider != "replicate") {
    logPossibleOrphan(create, "the service cannot list its tasks", "");
  } else if (const std::string key = prefs.Keys().Replicate; key.empty()) {
    verdict = kept("no replicate key");
  } else if (Result<std::vector<ReplicateListedPrediction>> list =
                 ListReplicatePredictions(ctx, opts.replicate.baseURL, key);
             !list) {
    verdict = unanswered(ctx, "service did not list its predictions");
  } else if (const std::vector<std::string> ids = MatchUnknownCreate(create, *list); ids.size() != 1) {
    std::string candidates;
    for (const std::string& id : ids) candidates.append(candidates.empty() ? "" : " ").append(id);
    logPossibleOrphan(create, ids.empty() ? "no recent prediction matches" : "more than one recent prediction matches",
                      candidates);
  } else {
    TaskRecord task{"replicate", ids[0], create.jobID, "", create.createdMillis, create.owner, create.lock};
    const std::vector<TaskJournal::Stored> recorded = journal.List();
    if (std::ranges::any_of(recorded, [&](const TaskJournal::Stored& s) { return s.record.task == ids[0]; })) {
      verdict = dropped("its task is recorded");
    } else {
      log::Info("task journal: a create that got no answer started a prediction",
                {{"job_id", create.jobID}, {"task_id", ids[0]}});
      verdict = settleReplicate(ctx, task, prefs, opts, onRecovered);
    }
  }
  if (verdict.outcome == SettleOutcome::Kept && UnixMillis() - create.createdMillis > opts.maxAge.count()) {
    logPossibleOrphan(create, "the service could not be asked for a day", "");
    verdict = dropped("too old");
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
  opts.replicate = ReplicateOptions::Default();
  opts.freepik = FreepikOptions::Default();
  if (const char* v = std::getenv("ORVANE_TEST_JOURNAL_RETRY_MS"); v != nullptr && *v != '\0') {
    long long ms = 0;
    const std::string_view text(v);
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

  Verdict verdict = record.provider == "replicate" ? settleReplicate(ctx, record, prefs, opts, onRecovered)
                                                   : settleFreepik(ctx, record, prefs, opts, onRecovered);
  if (verdict.outcome == SettleOutcome::Kept && UnixMillis() - record.createdMillis > opts.maxAge.count()) {
    log::Warn("task journal: dropping a record older than a day",
              {{"provider", record.provider}, {"task_id", record.task}, {"job_id", record.jobID}});
    verdict = dropped("too old");
  }
  if (verdict.outcome == SettleOutcome::Dropped) journal.Remove(stored.path);
  if (verdict.outcome != SettleOutcome::Stopped)
    log::Info(
        verdict.outcome == SettleOutcome::Dropped ? "task journal: settled" : "task journal: kept for later",
        {{"provider", record.provider}, {"task_id", record.task}, {"job_id", record.jobID}, {"why", verdict.why}});
  return verdict.outcome;
}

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
  journal.RemoveStaleLocks();
  return retry;
}

JournalSettler::JournalSettler(std::shared_ptr<TaskJournal> j, PrefsStore& p, RecoveredFn fn, SettleOptions o)
    : journal(std::move(j)), prefs(p), onRecovered(std::move(fn)), opts(std::move(o)) {
  auto [c, cancelFn] = Context::WithCancel();
  ctx = std::move(c);
  cancel = std::move(cancelFn);
}

JournalSettler::~JournalSettler() { Stop(); }

void JournalSettler::Start() {
  thread = std::thread([this] { run(); });
}

namespace {

// Reads the pending events; true when one is a closed owner lock file.
bool lockLetGo(int watch) {
  alignas(inotify_event) char buf[4096];
  bool seen = false;
  for (;;) {
    const ssize_t n = ::read(watch, buf, sizeof buf);
    if (n <= 0) return seen;
    for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(n);) {
      const auto* e =
          reinterpret_cast<const inotify_event*>(buf + at);  // NOLINT(*-reinterpret-cast): inotify's record layout
      if (e->len > 0 && TaskJournal::IsLockName(std::string_view(e->name))) seen = true;
      at += sizeof(inotify_event) + e->len;
    }
  }
}

}  // namespace

void JournalSettler::run() {
  // poll(2) wakes for a cancel through this descriptor.
  const UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  const std::stop_callback onStop(ctx.Token(), [fd = wake.Get()] {
    const std::uint64_t one = 1;
    // Only fails when the counter is full, and then poll(2) wakes anyway.
    if (::write(fd, &one, sizeof one) < 0) return;
  });
  // A sidecar's lock file is open for writing for its whole life: its close is its end.
  const UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  const bool watching = watch && wake && ::inotify_add_watch(watch.Get(), journal->Dir().c_str(), IN_CLOSE_WRITE) >= 0;

  std::chrono::milliseconds pause = opts.firstRetry;
  bool retry = SettleJournalOnce(ctx, *journal, prefs, opts, onRecovered);
  // The kernel reports the close a moment before it lets go of the lock: one more look shortly after.
  bool recheck = false;
  for (;;) {
    if (ctx.Cancelled()) return;
    if (!watching) {
      if (!retry || !ctx.SleepFor(pause)) return;
      pause = std::min(pause * 2, opts.maxRetry);
      retry = SettleJournalOnce(ctx, *journal, prefs, opts, onRecovered);
      continue;
    }
    std::chrono::milliseconds wait = retry ? pause : std::chrono::milliseconds(-1);
    if (recheck && (wait.count() < 0 || wait > kLockRecheck)) wait = kLockRecheck;
    pollfd fds[2] = {{wake.Get(), POLLIN, 0}, {watch.Get(), POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(wait.count(), INT_MAX)));
    if (n < 0 && errno != EINTR) return;
    if (ctx.Cancelled()) return;
    const bool letGo = n > 0 && (fds[1].revents & POLLIN) != 0 && lockLetGo(watch.Get());
    if (n == 0 && !recheck) pause = std::min(pause * 2, opts.maxRetry);
    if (n == 0 || letGo) retry = SettleJournalOnce(ctx, *journal, prefs, opts, onRecovered);
    recheck = letGo;
  }
}

void JournalSettler::Cancel() { cancel(); }

void JournalSettler::Stop() {
  cancel();
  if (thread.joinable()) thread.join();
}

}  // namespace sidecar
