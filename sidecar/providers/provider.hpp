// The provider run contract: the one shape shared by the three providers' run operations, and what
// a run returns.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "sidecar/base/context.hpp"
#include "sidecar/base/error.hpp"
#include "sidecar/http/download.hpp"  // DownloadedFile
#include "sidecar/protocol/ws_msg.hpp"

namespace sidecar {

class PrefsStore;
class JobTasks;

struct ProviderResult {
  std::vector<DownloadedFile> Files;
  std::string Text;
  boost::json::object Metrics;  // copied unchanged into the "result" message
};

// A "progress" message of job `id` (empty for a message whose sender fills in the id).
Msg ProgressMsg(std::string id, std::string status, std::int64_t percent, std::string elapsed, std::string logs);

// Queues a "progress" message unchanged; never blocks; callable from any task.
using ProgressFn = std::function<void(Msg)>;
// Asks the outside service to cancel the job's remote task. Must tolerate running more than once
// and while the run is still going, and must not wait for the run.
using RemoteCancelFn = std::function<void()>;
// Registers (replacing any earlier) the remote cancel function of the job; an empty one withdraws
// it (the task has ended at the service). Empty for providers that have no remote task to cancel.
using RegisterServerCancelFn = std::function<void(RemoteCancelFn)>;

// One job as a provider run sees it. Everything is the caller's and outlives the run.
struct Job {
  const Context& ctx;  // ends when the job is cancelled or the sidecar stops
  const std::string& id;
  const boost::json::object& params;
  PrefsStore& prefs;  // the keys and the cache folder
  const ProgressFn& onProgress;
  const RegisterServerCancelFn& registerServerCancel;
  // Where the run records the remote tasks it creates (task_journal.hpp); null: not recorded.
  JobTasks* tasks = nullptr;
  // What a create that may reach the service is sent under: not ended by the job's cancel (the
  // service may start a paid task anyway, and only the create's answer names it, so that it can
  // be recorded and cancelled), only by shutdown when it stops waiting. Null: the job's context.
  const Context* createCtx = nullptr;
  // Told true while such a create is under way and false after: a job cancelled meanwhile is
  // answered "cancelled" at once, while the create finishes. Empty: nobody listens.
  std::function<void(bool)> creating;
};

// The context a create is sent under (job.createCtx, else job.ctx).
const Context& CreateContext(const Job& job);

// Tells job.creating of a create for as long as it lives.
class CreatingScope {
 public:
  explicit CreatingScope(const Job& job) : tell(job.creating) {
    if (tell) tell(true);
  }
  ~CreatingScope() {
    if (tell) tell(false);
  }
  CreatingScope(const CreatingScope&) = delete;
  CreatingScope& operator=(const CreatingScope&) = delete;

 private:
  const std::function<void(bool)>& tell;
};

// Registers the remote cancel of a task the job has just created. A cancel that came while the
// create was finishing found nothing to call, and the task would run on unwatched: when the job is
// cancelled already, the remote cancel runs here and the result is FailCancelled.
Status RegisterRemoteCancel(const Job& job, const RemoteCancelFn& cancelRemote);

// A run that ends by cancellation returns an error of kind Cancelled (FailCancelled), or any error
// once job.ctx is cancelled.
using ProviderRun = std::function<Result<ProviderResult>(const Job& job)>;

// Providers by exact name.
using ProviderTable = std::map<std::string, ProviderRun, std::less<>>;

// The code of a service's answer with an HTTP error status (400 or more) to a request of the job:
// 401 and 403 auth, 402 quota, 429 rate_limited, 5xx service, any other 4xx invalid_request.
ErrorCode CodeForHTTPStatus(int status);

// The run of every service of the registry (registry.hpp), by its name.
ProviderTable DefaultProviders();

}  // namespace sidecar
