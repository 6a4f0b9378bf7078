// Request handling: what "ping", "generate" and "cancel" do, and the life of one job.
#include <exception>
#include <system_error>
#include <thread>

#include "sidecar/base/footprint.hpp"
#include "sidecar/base/logger.hpp"
#include "sidecar/base/params.hpp"
#include "sidecar/base/text.hpp"
#include "sidecar/providers/images.hpp"
#include "sidecar/providers/task_journal.hpp"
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

// The code a job's error was given where it arose; when none was, only what its kind says for certain.
ErrorCode codeFor(const Error& e) {
  if (e.code != ErrorCode::None) return e.code;
  switch (e.kind) {
    case ErrorKind::Network: return ErrorCode::Network;
    case ErrorKind::Timeout: return ErrorCode::Timeout;
    default: return ErrorCode::Internal;
  }
}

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

Result<ProviderResult> runProvider(Hub& hub, const Context& ctx, const Msg& m, const ProgressFn& onProgress,
                                   const RegisterServerCancelFn& registerServerCancel, JobTasks& tasks) {
  auto provider = hub.Providers().find(m.Provider);
  if (provider == hub.Providers().end()) {
    return Fail(StrCat("unknown provider ", GoQuote(m.Provider), " (not yet implemented)"), ErrorCode::InvalidRequest);
  }
  try {
    return provider->second(Job{ctx, m.ID, m.Params, hub.Prefs(), onProgress, registerServerCancel, &tasks});
  } catch (const std::exception& e) {
    // A fault inside a provider ends its job, never the process.
    return Fail(StrCat("internal error: ", e.what()), ErrorCode::Internal);
  } catch (...) {
    return Fail("internal error", ErrorCode::Internal);
  }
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
      reply.Code = ErrorCodeName(codeFor(outcome.error()));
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

  auto [ctx, cancel] = Context::WithCancel();
  const std::string id = m.ID;
  auto job = registerJob(id, std::move(cancel));
  hub.JobStarted();
  Status started =
      StartDetachedThread(kTaskStackBytes, [self = shared_from_this(), m = std::move(m), ctx, job]() mutable {
        JobFootprint counted;
        Client* c = self.get();
        c->runJob(std::move(self), m, ctx, job);
      });
  if (!started) {
    // No thread, no job: undo the registration and say so.
    unregisterJob(id);
    hub.JobEnded();
    SendMsg(errorMsg(id, StrCat("start job: ", started.error().message), ErrorCode::Internal));
  }
}

void Client::runJob(std::shared_ptr<Client> self, const Msg& m, const Context& ctx,
                    const std::shared_ptr<JobState>& job) {
  // The job lets go of its client before it is counted out, so that once every job is counted out
  // no job task holds a client any more.
  struct End {
    std::shared_ptr<Client> client;
    Hub& hub;
    const std::string& id;
    ~End() {
      client->unregisterJob(id);
      client.reset();
      hub.JobEnded();
    }
  } end{self, hub, m.ID};

  const ProgressFn onProgress = [self](const Msg& p) { self->SendMsg(p); };
  self.reset();
  const RegisterServerCancelFn registerServerCancel = [job](RemoteCancelFn fn) { job->SetRemoteCancel(std::move(fn)); };

  logJobParams(m);
  JobTasks tasks(hub.Journal(), m.ID);
  Result<ProviderResult> outcome = runProvider(hub, ctx, m, onProgress, registerServerCancel, tasks);
  SendMsg(closingReply(m, std::move(outcome), ctx));
  // The application has been told: a remote task that has ended at the service needs no record.
  tasks.Closed();
}

void Client::handleCancel(const Msg& m) {
  if (m.ID.empty()) return SendMsg(errorMsg({}, "cancel: missing id field"));
  std::shared_ptr<JobState> job;
  {
    std::lock_guard lock(jobsMu);
    if (auto it = jobs.find(m.ID); it != jobs.end()) job = it->second;
  }
  if (!job) return SendMsg(errorMsg(m.ID, "no active job with that id"));
  job->cancel();
  job->InvokeRemoteCancel();
  log::Info("job cancelled by client", {{"id", m.ID}});
}

std::shared_ptr<JobState> Client::registerJob(const std::string& id, std::function<void()> cancel) {
  auto job = std::make_shared<JobState>(std::move(cancel), hub.RemoteCancels());
  std::lock_guard lock(jobsMu);
  jobs[id] = job;
  return job;
}

void Client::unregisterJob(const std::string& id) {
  std::lock_guard lock(jobsMu);
  jobs.erase(id);
}

void Client::CancelAllJobs() {
  std::lock_guard lock(jobsMu);
  for (auto& [id, job] : jobs) {
    job->cancel();
    job->InvokeRemoteCancel();
    log::Info("job cancelled (connection closed)", {{"id", id}});
  }
  jobs.clear();
}

}  // namespace sidecar
