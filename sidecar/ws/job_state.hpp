// One running job, as its client's job table sees it: how to cancel it here and at the service.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "sidecar/base/context.hpp"
#include "sidecar/providers/provider.hpp"

namespace sidecar {

// One running job, as the client's job table sees it. Always owned by a shared_ptr.
class JobState : public std::enable_shared_from_this<JobState> {
 public:
  // `remoteCancels`, when given, counts the remote cancels this job starts while they run.
  explicit JobState(std::function<void()> cancelFn, std::shared_ptr<WaitGroup> remoteCancels = {})
      : cancel(std::move(cancelFn)), running(std::move(remoteCancels)) {}

  void SetRemoteCancel(RemoteCancelFn fn);
  // Starts the stored remote cancel, if any, as a task of its own; never waits for it. While one
  // runs, another request starts nothing: the service already has the job's cancel on its way.
  void InvokeRemoteCancel();

  const std::function<void()> cancel;

 private:
  std::mutex mu;
  RemoteCancelFn remoteCancel;
  bool remoteCancelRunning = false;
  const std::shared_ptr<WaitGroup> running;
};

}  // namespace sidecar
