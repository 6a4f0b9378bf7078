#include "sidecar/jobs/job_runner.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "sidecar/base/logger.hpp"
#include "sidecar/base/params.hpp"
#include "sidecar/base/text.hpp"
#include "sidecar/providers/images.hpp"
#include "sidecar/providers/rate_limit.hpp"
#include "sidecar/providers/task_journal.hpp"

namespace sidecar {

// One job: what it was asked, where its messages go, and how it is cancelled. `queued`, `creating`
// and the remote cancel's members are guarded by the runner's mutex once the job is in its table;
// `report` and `closed` by `reportMu`, so that nothing follows the closing message. `reportMu` may
// be taken while the runner's mutex is held, never the other way round.
struct JobRunner::Entry {
  Owner owner = 0;
  Msg request;
  Context ctx;
  std::function<void()> cancel;
  bool queued = true;
  bool creating = false;
  RemoteCancelFn remoteCancel;
  bool remoteCancelRunning = false;

  std::mutex reportMu;
  JobReport report;
  bool closed = false;

  // Sends `m` unless the job has closed; a closing message closes it.
  void send(const Msg& m, WrittenFn written, bool closing) {
    std::lock_guard lock(reportMu);
    if (closed || !report) return;
    closed = closing;
    report(m, std::move(written));
  }
};

namespace {

// A thread that only sends one request and waits for its answer needs little stack.
constexpr std::size_t kRemoteCancelStackBytes = std::size_t{256} << 10;

// What a job was asked to do, for the log; image data only by its length.
void logJobParams(const Msg& m) {
  if (!log::Enabled(log::Level::Info)) return;
  // A parameter's text; empty when it is missing, empty or not a text.
  auto text = [&m](std::string_view key) -> std::string_view {
    const boost::json::string* s = PresentText(m.Params, key);
    return s != nullptr ? std::string_view(*s) : std::string_view();
  };
  auto imagePath = text("imagePath");
  auto imageData = text("imageData");
  auto imageBase64 = text("imageBase64");
  auto model = text("model");
  if (model.empty()) model = text("modelId");
  auto input = m.Params.find("input");
  bool hasInput = input != m.Params.end() && !input->value().is_null();
  log::Info("generate job params", {{"id", m.ID},
                                    {"provider", m.Provider},
                                    {"model", model},
                                    {"has_image_path", !imagePath.empty()},
                                    {"image_path", BaseName(imagePath)},
                                    {"has_image_data", !imageData.empty()},
                                    {"image_data_len", imageData.size()},
                                    {"has_image_base64", !imageBase64.empty()},
                                    {"image_base64_len", imageBase64.size()},
                                    {"has_input", hasInput}});
}

// The message that closes a job: its result, its cancellation or its error.
Msg closingReply(const Msg& m, Result<ProviderResult> outcome, const Context& ctx) {
  Msg reply;
  reply.ID = m.ID;
  if (!outcome) {
    if (outcome.error().Is(ErrorKind::Cancelled) || ctx.Cancelled()) {
      reply.Type = "cancelled";
    } else {
      log::Warn("generation error", {{"id", m.ID}, {"provider", m.Provider}, {"err", outcome.error()}});
      reply.Type = "error";
      reply.Code = ErrorCodeName(JobErrorCode(outcome.error()));
      reply.Detail = std::move(outcome.error().detail);
      reply.Message = std::move(outcome.error().message);
    }
    return reply;
  }
  reply.Type = "result";
  for (auto& f : outcome->Files) {
    reply.Paths.push_back(std::move(f.Path));
    reply.FileSizes.push_back(f.Size);
  }
  reply.Text = std::move(outcome->Text);
  reply.Metrics = std::move(outcome->Metrics);
  return reply;
}

Msg cancelledMsg(std::string id) {
  Msg m;
  m.Type = "cancelled";
  m.ID = std::move(id);
  return m;
}

}  // namespace

ErrorCode JobErrorCode(const Error& e) {
  if (e.code != ErrorCode::None) return e.code;
  switch (e.kind) {
    case ErrorKind::Network: return ErrorCode::Network;
    case ErrorKind::Timeout: return ErrorCode::Timeout;
    default: return ErrorCode::Internal;
  }
}

JobRunner::JobRunner(PrefsStore& p, ProviderTable table, int bound)
    : prefs(p), providers(std::move(table)), maxRunning(bound) {
  auto [ctx, cancel] = Context::WithCancel();
  createCtx = std::move(ctx);
  abandonCreates = std::move(cancel);
}

void JobRunner::Abandon() { abandonCreates(); }

JobRunner::~JobRunner() {
  Abandon();
  std::vector<std::shared_ptr<Entry>> jobs;
  {
    std::lock_guard lock(mu);
    for (auto& [owner, own] : table)
      for (auto& [id, job] : own) jobs.push_back(job);
    // A waiting job whose id a later one took is in no table, but would start all the same.
    jobs.insert(jobs.end(), waiting.begin(), waiting.end());
  }
  for (const auto& job : jobs) cancelJob(job);
  std::unique_lock lock(mu);
  // Every thread has handed itself over to `ended` once it no longer touches the runner.
  allEnded.wait(lock, [this] { return accepted == 0 && remoteCancels == 0 && threads.empty(); });
  lock.unlock();
  reap();
}

void JobRunner::SetMaxRunning(int bound) {
  std::unique_lock lock(mu);
  maxRunning = bound;
}

void JobRunner::Submit(Owner owner, Msg request, JobReport report) {
  reap();
  auto job = std::make_shared<Entry>();
  job->owner = owner;
  job->request = std::move(request);
  job->report = std::move(report);
  auto [ctx, cancel] = Context::WithCancel();
  job->ctx = std::move(ctx);
  job->cancel = std::move(cancel);

  std::unique_lock lock(mu);
  table[owner][job->request.ID] = job;
  ++accepted;
  if (running < maxRunning) return startLocked(job, lock);
  waiting.push_back(job);
  // Told before the lock goes, so that no message of its start can come first.
  job->send(ProgressMsg(job->request.ID, "queued", 0, "0s", ""), {}, false);
}

void JobRunner::startLocked(const std::shared_ptr<Entry>& job, std::unique_lock<std::mutex>& lock) {
  job->queued = false;
  ++running;
  const std::uint64_t key = nextThread++;
  // The thread waits for this lock before it can end, so it finds its own entry in `threads`.
  Result<TaskThread> thread = TaskThread::Start(kTaskStackBytes, [this, job, key] {
    run(job);
    handOver(key);
  });
  if (thread) {
    threads.emplace(key, std::move(*thread));
    return;
  }
  // No thread, no job: it is forgotten and says so.
  --running;
  forgetLocked(job);
  --accepted;
  lock.unlock();
  Msg m;
  m.Type = "error";
  m.ID = job->request.ID;
  m.Message = StrCat("start job: ", thread.error().message);
  m.Code = ErrorCodeName(ErrorCode::Internal);
  job->send(m, {}, true);
  {
    std::lock_guard reportLock(job->reportMu);
    job->report = nullptr;
  }
  lock.lock();
  allEnded.notify_all();
}

void JobRunner::run(const std::shared_ptr<Entry>& job) {
  {
    JobFootprint counted;
    // The create's waits and the poll's draw on one budget.
    const JobWaitBudget waits;
    const Msg& m = job->request;
    // The report is the job's own until it ends: no one else touches it while the job runs.
    const ProgressFn onProgress = [&job](const Msg& p) { job->send(p, {}, false); };
    const RegisterServerCancelFn registerServerCancel = [this, &job](RemoteCancelFn fn) {
      std::lock_guard lock(mu);
      job->remoteCancel = std::move(fn);
    };
    const auto creating = [this, &job](bool on) {
      std::lock_guard lock(mu);
      job->creating = on;
    };
    logJobParams(m);
    const auto tasks = std::make_shared<JobTasks>(journal, m.ID);
    Result<ProviderResult> outcome = [&]() -> Result<ProviderResult> {
      auto provider = providers.find(m.Provider);
      if (provider == providers.end())
        return Fail(StrCat("unknown provider ", GoQuote(m.Provider), " (not yet implemented)"),
                    ErrorCode::InvalidRequest);
      try {
        return provider->second(
            Job{job->ctx, m.ID, m.Params, prefs, onProgress, registerServerCancel, tasks.get(), &createCtx, creating});
      } catch (const std::exception& e) {
        // A fault inside a provider ends its job, never the process.
        return Fail(StrCat("internal error: ", e.what()), ErrorCode::Internal);
      } catch (...) {
        return Fail("internal error", ErrorCode::Internal);
      }
    }();
    Msg closing = closingReply(m, std::move(outcome), job->ctx);
    if (closing.Type == "result") {
      // The result is the application's once it is on its socket; until then the records stay.
      job->send(
          closing, [tasks] { tasks->Closed(); }, true);
    } else {
      // A job answered "cancelled" during its create has closed already; this goes nowhere.
      job->send(closing, {}, true);
      // Nothing is left to hand over: a task that has ended at the service needs no record.
      tasks->Closed();
    }
  }
  finish(job);
}

void JobRunner::finish(const std::shared_ptr<Entry>& job) {
  std::unique_lock lock(mu);
  forgetLocked(job);
  lock.unlock();
  // The report may hold the connection: it goes before the job is counted out, so that once every
  // job is counted out none holds a connection any more.
  {
    JobReport report;
    {
      std::lock_guard reportLock(job->reportMu);
      report = std::move(job->report);
    }
  }
  lock.lock();
  --running;
  --accepted;
  while (running < maxRunning && !waiting.empty()) {
    std::shared_ptr<Entry> next = std::move(waiting.front());
    waiting.pop_front();
    startLocked(next, lock);
  }
  allEnded.notify_all();
}

bool JobRunner::Cancel(Owner owner, const std::string& id) {
  std::unique_lock lock(mu);
  auto own = table.find(owner);
  if (own == table.end()) return false;
  auto it = own->second.find(id);
  if (it == own->second.end()) return false;
  std::shared_ptr<Entry> job = it->second;
  lock.unlock();
  cancelJob(job);
  log::Info("job cancelled by client", {{"id", id}});
  return true;
}

void JobRunner::cancelJob(const std::shared_ptr<Entry>& job) {
  std::unique_lock lock(mu);
  if (job->queued) {
    // It never started: it ends here, with its closing message (unless its owner is gone).
    if (std::ranges::find(waiting, job) == waiting.end()) return;  // ended already
    forgetLocked(job);
    std::erase(waiting, job);
    --accepted;
    lock.unlock();
    job->send(cancelledMsg(job->request.ID), {}, true);
    {
      std::lock_guard reportLock(job->reportMu);
      job->report = nullptr;
    }
    lock.lock();
    allEnded.notify_all();
    return;
  }
  // A create that may have started a paid task finishes under its own context, so that its task
  // can be recorded and cancelled; the application need not wait for that.
  const bool answerNow = job->creating;
  lock.unlock();
  if (answerNow) job->send(cancelledMsg(job->request.ID), {}, true);
  // Outside the lock: a cancel runs the callbacks registered on the job's context. The remote
  // cancel comes after it, so that a task the run registers meanwhile is cancelled either here or
  // by the run itself, which finds its context cancelled.
  job->cancel();
  lock.lock();
  startRemoteCancelLocked(job);
}

void JobRunner::forgetLocked(const std::shared_ptr<Entry>& job) {
  auto own = table.find(job->owner);
  if (own == table.end()) return;
  if (auto it = own->second.find(job->request.ID); it != own->second.end() && it->second == job) own->second.erase(it);
  if (own->second.empty()) table.erase(own);
}

void JobRunner::CancelOwner(Owner owner) {
  std::vector<std::shared_ptr<Entry>> jobs;
  {
    std::lock_guard lock(mu);
    auto own = table.find(owner);
    if (own == table.end()) return;
    for (auto& [id, job] : own->second) {
      // Nobody is left to tell: a job that never started goes without a word.
      if (job->queued) {
        std::lock_guard reportLock(job->reportMu);
        job->report = nullptr;
      }
      jobs.push_back(job);
    }
    table.erase(own);
  }
  for (const auto& job : jobs) {
    cancelJob(job);
    log::Info("job cancelled (connection closed)", {{"id", job->request.ID}});
  }
}

void JobRunner::startRemoteCancelLocked(const std::shared_ptr<Entry>& job) {
  // One at a time per job: while one runs, the service already has the job's cancel on its way.
  if (!job->remoteCancel || job->remoteCancelRunning) return;
  job->remoteCancelRunning = true;
  ++remoteCancels;
  const std::uint64_t key = nextThread++;
  Result<TaskThread> thread = TaskThread::Start(kRemoteCancelStackBytes, [this, job, key, fn = job->remoteCancel] {
    try {
      fn();
    } catch (...) {
      // A remote cancel is best effort; its failure changes nothing here.
    }
    {
      std::lock_guard lock(mu);
      job->remoteCancelRunning = false;
      --remoteCancels;
    }
    handOver(key);
  });
  if (thread) {
    threads.emplace(key, std::move(*thread));
    return;
  }
  job->remoteCancelRunning = false;
  --remoteCancels;
  log::Warn("remote cancel not started", {{"err", thread.error()}});
}

bool JobRunner::WaitForJobs(Clock::duration timeout) {
  std::unique_lock lock(mu);
  const bool done = allEnded.wait_for(lock, timeout, [this] { return accepted == 0 && remoteCancels == 0; });
  lock.unlock();
  reap();
  return done;
}

int JobRunner::Jobs() const {
  std::lock_guard lock(mu);
  return accepted;
}

int JobRunner::RemoteCancels() const {
  std::lock_guard lock(mu);
  return remoteCancels;
}

void JobRunner::handOver(std::uint64_t key) {
  std::vector<TaskThread> others;
  {
    std::lock_guard lock(mu);
    // The threads that ended before this one are joined here and now, so that their stacks go
    // back at once; this one waits for the next to end, or for reap.
    others.swap(ended);
    ended.push_back(std::move(threads[key]));
    threads.erase(key);
    allEnded.notify_all();
  }
  for (TaskThread& t : others) t.Join();
}

void JobRunner::reap() {
  std::vector<TaskThread> done;
  {
    std::lock_guard lock(mu);
    done.swap(ended);
  }
  // Each has returned from its function, or is about to: the joins are short.
  for (TaskThread& t : done) t.Join();
}

}  // namespace sidecar
