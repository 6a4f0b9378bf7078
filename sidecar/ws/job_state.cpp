#include "sidecar/ws/job_state.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include "sidecar/base/logger.hpp"

namespace sidecar {

void JobState::SetRemoteCancel(RemoteCancelFn fn) {
  std::lock_guard lock(mu);
  remoteCancel = std::move(fn);
}

void JobState::InvokeRemoteCancel() {
  RemoteCancelFn fn;
  {
    std::lock_guard lock(mu);
    if (!remoteCancel || remoteCancelRunning) return;
    fn = remoteCancel;
    remoteCancelRunning = true;
  }
  const auto ended = [self = shared_from_this()] {
    std::lock_guard lock(self->mu);
    self->remoteCancelRunning = false;
  };
  // Counted while it runs, so that shutdown can let it reach the service before the process exits.
  if (running) running->Add(1);
  try {
    std::thread([fn = std::move(fn), running = running, ended] {
      try {
        fn();
      } catch (...) {
        // A remote cancel is best effort; its failure changes nothing here.
      }
      ended();
      if (running) running->Done();
    }).detach();
  } catch (const std::system_error& e) {
    ended();
    if (running) running->Done();
    log::Warn("remote cancel not started", {{"err", e.what()}});
  }
}

}  // namespace sidecar
