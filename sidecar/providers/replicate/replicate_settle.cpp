// Settling the Replicate predictions and creates an earlier sidecar left in the journal.
#include <algorithm>
#include <chrono>

#include "sidecar/base/logger.hpp"
#include "sidecar/base/preferences.hpp"
#include "sidecar/http/download.hpp"
#include "sidecar/providers/rate_limit.hpp"
#include "sidecar/providers/replicate/replicate.hpp"
#include "sidecar/providers/task_journal.hpp"
#include "sidecar/providers/task_settle.hpp"

namespace sidecar {

// A Replicate record has an empty engine, and its task id has to pass IsSettleableTaskID before it
// goes into any request about the prediction.
Status CheckReplicateRecord(const TaskRecord& record) {
  if (!record.engine.empty() || !IsSettleableTaskID(record.task)) return Fail("task record: bad replicate task");
  return {};
}

// Asks for the prediction's state once and turns the reply into a verdict. A reply that leaves the
// outcome open keeps the record, while a known end either recovers the result or drops it.
SettleVerdict SettleReplicateTask(const SettleScope& scope, const TaskRecord& record) {
  const std::string key = scope.prefs.Keys().Replicate;
  if (key.empty()) return SettleKept("no replicate key");
  const std::string base = ReplicateOptions::Default().baseURL;
  Result<ReplicatePredictionState> reply = GetReplicatePrediction(scope.ctx, base, record.task, key);
  if (!reply) return SettleUnanswered(scope.ctx, "service unreachable");
  const ReplicatePredictionState& state = *reply;
  // Tested before the general error case below, which would also match 404 and keep the record of
  // a prediction the service does not know.
  if (state.httpStatus == 404 || state.httpStatus == 410) return SettleDropped("unknown to the service");
  // A 401, 429 or 500 says nothing about how the prediction ended, so the record is kept.
  if (state.httpStatus >= 400 || !state.record) return SettleKept("service did not answer");

  const ReplicateResponse& prediction = *state.record;
  const std::string& status = prediction.Status;
  if (status == "succeeded") {
    // Text is tried before URLs, as in runWithKey: a list of URLs fails the text reading and falls
    // through to the file download.
    if (Result<std::string> text = ExtractOutputText(prediction.Output))
      return RecoverText(scope, record, std::move(*text));
    Result<std::vector<std::string>> urls = ExtractOutputURLs(prediction.Output);
    if (!urls) return SettleDropped("no output");
    return RecoverFiles(scope, record, *urls, ResultURLRules::ForService(base));
  }
  // Any status not named up to here, even an unfamiliar one, counts as still running and leads to
  // the cancel below.
  if (status == "failed" || status == "canceled" || status == "aborted") return SettleDropped("ended at the service");
  // Still running, for a job that is gone: stop the billing.
  if (Status cancelled = CancelReplicatePrediction(scope.ctx.WithTimeout(kSettleCancelLimit), base, record.task, key);
      !cancelled)
    return SettleUnanswered(scope.ctx, "cancel not confirmed");
  return SettleDropped("cancelled");
}

std::vector<std::string> MatchUnknownCreate(const CreateRecord& create,
                                            const std::vector<ReplicateListedPrediction>& list) {
  using std::chrono::milliseconds;
  // The window opens a minute early to allow for clocks that differ: a create stamped 1,000,000
  // accepts predictions from 940,000 on. Its end also covers the rate-limit wait and the create
  // timeout, since the stamp is taken before both.
  const std::int64_t from = create.createdMillis - milliseconds(std::chrono::minutes(1)).count();
  const std::int64_t until =
      create.createdMillis + milliseconds(kRateWaitBudget + kReplicateCreateTimeout + std::chrono::minutes(1)).count();
  std::vector<std::string> ids;
  for (const ReplicateListedPrediction& p : list) {
    // An empty version must not match another empty one, or predictions of unrelated models would
    // pass.
    const bool sameModel = p.model == create.model || (!create.version.empty() && p.version == create.version);
    if (sameModel && p.promptHash == create.promptHash && p.createdMillis >= from && p.createdMillis <= until)
      ids.push_back(p.id);
  }
  return ids;
}

SettleVerdict SettleReplicateCreate(const SettleScope& scope, const CreateRecord& create) {
  const std::string key = scope.prefs.Keys().Replicate;
  if (key.empty()) return SettleKept("no replicate key");
  Result<std::vector<ReplicateListedPrediction>> list =
      ListReplicatePredictions(scope.ctx, ReplicateOptions::Default().baseURL, key);
  if (!list) return SettleUnanswered(scope.ctx, "service did not list its predictions");
  const std::vector<std::string> ids = MatchUnknownCreate(create, *list);
  // Only a single match identifies the prediction; with none or several, acting on a guess could
  // cancel someone else's work.
  if (ids.size() != 1) {
    std::string candidates;
    for (const std::string& id : ids) candidates.append(candidates.empty() ? "" : " ").append(id);
    LogPossibleOrphan(create, ids.empty() ? "no recent prediction matches" : "more than one recent prediction matches",
                      candidates);
    return SettleDropped("possible orphan logged");
  }
  const std::vector<TaskJournal::Stored> recorded = scope.journal.List();
  // runWithKey writes the task record before it removes the create record, so a process that dies
  // in between leaves both. The task record then settles the prediction.
  if (std::ranges::any_of(recorded, [&ids](const TaskJournal::Stored& s) { return s.record.task == ids[0]; }))
    return SettleDropped("its task is recorded");
  log::Info("task journal: a create that got no answer started a prediction",
            {{"job_id", create.jobID}, {"task_id", ids[0]}});
  // This record is built in memory only, with the create's time, owner and lock, so that the
  // ordinary task path can finish the work.
  const TaskRecord task{"replicate", ids[0], create.jobID, "", create.createdMillis, create.owner, create.lock};
  return SettleReplicateTask(scope, task);
}

}  // namespace sidecar
