// Request handling: what "ping", "generate" and "cancel" do. Jobs themselves belong to the hub's
// runner (jobs/job_runner.hpp); a client only submits and cancels them.
#include "sidecar/base/logger.hpp"
#include "sidecar/jobs/job_runner.hpp"
#include "sidecar/ws/ws_client.hpp"

namespace sidecar {

namespace {

// A refused request of the protocol, unless another code is given.
Msg errorMsg(std::string id, std::string message, ErrorCode code = ErrorCode::InvalidRequest) {
  Msg m;
  m.Type = "error";
  m.ID = std::move(id);
  m.Message = std::move(message);
  m.Code = ErrorCodeName(code);
  return m;
}

}  // namespace

void Client::answerPing(std::string_view id) {
  log::Debug("rx", {{"type", "ping"}, {"id", id}});
  hub.MarkHeartbeat();
  static const std::string pong = [] {
    Msg p;
    p.Type = "pong";
    return EncodeMsg(p);
  }();
  SendRaw(pong);
}

void Client::dispatch(std::string_view received, Msg m) {
  if (m.Type == "ping") return answerPing(m.ID);
  log::Debug("rx", {{"type", m.Type}, {"id", m.ID}});
  hub.MarkHeartbeat();
  if (m.Type == "cancel") {
    handleCancel(m);
  } else if (m.Type == "generate") {
    handleGenerate(std::move(m));
  } else {
    // The decoded record is not needed for the echo; free it before building the reply.
    m = Msg();
    SendRaw(EncodeEcho(received));
  }
}

void Client::handleGenerate(Msg m) {
  if (hub.IsShuttingDown()) return SendMsg(errorMsg(m.ID, "sidecar is shutting down"));
  if (m.ID.empty()) return SendMsg(errorMsg({}, "generate: missing id field"));
  if (m.Provider.empty()) return SendMsg(errorMsg(m.ID, "generate: missing provider field"));
  // The job holds its client until it has sent its closing message.
  hub.Runner().Submit(jobOwner(), std::move(m), [self = shared_from_this()](const Msg& p, WrittenFn written) {
    self->SendMsg(p, std::move(written));
  });
}

void Client::handleCancel(const Msg& m) {
  if (m.ID.empty()) return SendMsg(errorMsg({}, "cancel: missing id field"));
  if (!hub.Runner().Cancel(jobOwner(), m.ID)) SendMsg(errorMsg(m.ID, "no active job with that id"));
}

void Client::CancelAllJobs() { hub.Runner().CancelOwner(jobOwner()); }

}  // namespace sidecar
