// Settling the Freepik tasks and creates an earlier sidecar left in the journal.
#include <string_view>

#include "sidecar/base/preferences.hpp"
#include "sidecar/base/text.hpp"
#include "sidecar/http/download.hpp"
#include "sidecar/providers/freepik/freepik.hpp"
#include "sidecar/providers/task_journal.hpp"
#include "sidecar/providers/task_settle.hpp"

namespace sidecar {
namespace {

// The task URL as this sidecar would form it: under the configured base, for the record's engine.
bool isConfiguredTask(const TaskRecord& record, const FreepikOptions& opts) {
  const std::string_view url = record.task;
  const std::string_view id = url.substr(url.rfind('/') + 1);
  if (record.engine == "mystic") return url == StrCat(opts.mysticBaseURL, "/mystic/", id);
  for (std::string_view endpoint : {"image-upscaler", "image-upscaler-precision", "image-upscaler-precision-v2"})
    if (url == StrCat(opts.magnificBaseURL, "/", endpoint, "/", id)) return true;
  return false;
}

}  // namespace

Status CheckFreepikRecord(const TaskRecord& record) {
  // The URL itself is checked against the configured service when the task is settled.
  const std::size_t slash = record.task.rfind('/');
  if ((record.engine != "magnific" && record.engine != "mystic") || slash == std::string::npos ||
      !IsSettleableTaskID(std::string_view(record.task).substr(slash + 1)))
    return Fail("task record: bad freepik task");
  return {};
}

SettleVerdict SettleFreepikTask(const SettleScope& scope, const TaskRecord& record) {
  const FreepikOptions opts = FreepikOptions::Default();
  // The key goes only to the service this sidecar is configured for.
  if (!isConfiguredTask(record, opts)) return SettleDropped("task of another service");
  const std::string key = scope.prefs.Keys().Freepik;
  if (key.empty()) return SettleKept("no freepik key");
  Result<FreepikTaskState> reply = GetFreepikTask(scope.ctx, record.task, key);
  if (!reply) return SettleUnanswered(scope.ctx, "service unreachable");
  const FreepikTaskState& state = *reply;
  if (state.httpStatus == 404 || state.httpStatus == 410) return SettleDropped("unknown to the service");
  if (state.httpStatus >= 400 || !state.poll) return SettleKept("service did not answer");

  const FreepikPollResult& poll = *state.poll;
  if (poll.Status == "COMPLETED") {
    if (poll.URLs.empty()) return SettleKept("result not filled in yet");
    return RecoverFiles(scope, record, poll.URLs, ResultURLRules::ForService(opts.magnificBaseURL));
  }
  if (poll.Status == "FAILED" || poll.Status == "ERROR") return SettleDropped("ended at the service");
  if (Status cancelled = CancelFreepikTask(scope.ctx.WithTimeout(kSettleCancelLimit), record.task, key); !cancelled)
    return SettleUnanswered(scope.ctx, "cancel not confirmed");
  return SettleDropped("cancelled");
}

SettleVerdict SettleFreepikCreate(const SettleScope& /*scope*/, const CreateRecord& create) {
  LogPossibleOrphan(create, "the service cannot list its tasks", "");
  return SettleDropped("possible orphan logged");
}

}  // namespace sidecar
