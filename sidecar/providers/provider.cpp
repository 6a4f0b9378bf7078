/*
 * Builds progress messages, hooks up the remote cancel of a job and maps HTTP statuses to error
 * codes for the provider runs.
 */
#include "sidecar/providers/provider.hpp"

namespace sidecar {

Msg ProgressMsg(std::string id, std::string status, std::int64_t percent, std::string elapsed, std::string logs) {
  Msg m;
  m.Type = "progress";
  m.ID = std::move(id);
  m.Status = std::move(status);
  m.Percent = percent;
  m.Elapsed = std::move(elapsed);
  m.Logs = std::move(logs);
  return m;
}

Status RegisterRemoteCancel(const Job& job, const RemoteCancelFn& cancelRemote) {
  if (job.registerServerCancel) job.registerServerCancel(cancelRemote);
  // Checked after registering, not before: a cancel arriving between the two steps would otherwise
  // be missed. The function may therefore run twice, here and through the registration.
  if (job.ctx.Cancelled()) {
    cancelRemote();
    return FailCancelled();
  }
  return {};
}

const Context& CreateContext(const Job& job) { return job.createCtx != nullptr ? *job.createCtx : job.ctx; }

ErrorCode CodeForHTTPStatus(int status) {
  if (status == 401 || status == 403) return ErrorCode::Auth;
  if (status == 402) return ErrorCode::Quota;
  if (status == 429) return ErrorCode::RateLimited;
  if (status >= 500) return ErrorCode::Service;
  return ErrorCode::InvalidRequest;
}

}  // namespace sidecar
