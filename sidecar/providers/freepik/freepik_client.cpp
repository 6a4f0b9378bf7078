// What both Freepik engines share: the provider entry point, task creation with its one retry,
// the poll loop and the remote cancel.
#include <algorithm>
#include <array>
#include <boost/json/array.hpp>
#include <boost/json/error.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/string.hpp>
#include <cctype>
#include <cmath>
#include <limits>

#include "sidecar/base/json_write.hpp"
#include "sidecar/base/logger.hpp"
#include "sidecar/base/params.hpp"
#include "sidecar/base/preferences.hpp"
#include "sidecar/base/scrub.hpp"
#include "sidecar/base/text.hpp"
#include "sidecar/http/http_client.hpp"
#include "sidecar/http/url.hpp"
#include "sidecar/providers/freepik/freepik.hpp"
#include "sidecar/providers/images.hpp"
#include "sidecar/providers/polling.hpp"
#include "sidecar/providers/rate_limit.hpp"
#include "sidecar/providers/task_journal.hpp"

namespace sidecar {

namespace json = boost::json;

namespace {

constexpr std::string_view kKeyHeader = "x-freepik-api-key";
// A task's status is a few KiB of JSON; a reply past this is a broken or hostile service, and is
// not held in memory.
constexpr std::size_t kMaxFreepikReply = std::size_t{4} << 20;

// A reply cut at the bound, as the job's error.
Error replyTooLarge() {
  return Error(StrCat("the Freepik reply is larger than the ", kMaxFreepikReply >> 20, " MiB a reply may be"))
      .WithCode(ErrorCode::Service);
}

// Decodes the first JSON value of a reply body, which must be an object (null reads as an empty
// one). Text after that value is not looked at.
Result<json::object> decodeObject(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return Fail("EOF");
  json::parse_options opts;
  opts.allow_invalid_utf8 = true;
  opts.max_depth = 1000;
  json::stream_parser parser({}, opts);
  json::error_code ec;
  parser.write_some(body.data(), body.size(), ec);
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec == json::error::incomplete) return Fail("unexpected EOF");
  if (ec) return Fail(ec.message());
  json::value v = parser.release();
  if (v.is_null()) return json::object();
  if (!v.is_object())
    return Fail(StrCat("cannot decode a JSON ", std::string_view(json::to_string(v.kind())), " as an object"));
  return std::move(v.get_object());
}

// The member's text; empty when it is missing or not a text.
std::string_view textMember(const json::object& obj, std::string_view key) {
  if (const json::value* v = obj.if_contains(key); v != nullptr && v->is_string()) return v->get_string();
  return {};
}

const json::object* objectMember(const json::object& obj, std::string_view key) {
  const json::value* v = obj.if_contains(key);
  return v != nullptr ? v->if_object() : nullptr;
}

// The first non-empty text among `message` and `error`, at the top level and then inside `data`.
std::string extractFreepikError(const json::object& reply) {
  for (std::string_view k : {"message", "error"}) {
    if (std::string_view s = textMember(reply, k); !s.empty()) return std::string(s);
  }
  if (const json::object* data = objectMember(reply, "data")) {
    for (std::string_view k : {"message", "error"}) {
      if (std::string_view s = textMember(*data, k); !s.empty()) return std::string(s);
    }
  }
  return "unknown Freepik error";
}

std::string extractFreepikTaskID(const json::object& reply) {
  if (std::string_view id = textMember(reply, "task_id"); !id.empty()) return std::string(id);
  if (const json::object* data = objectMember(reply, "data")) return std::string(textMember(*data, "task_id"));
  return {};
}

// Rounds half up, saturating at the 64-bit range.
std::int64_t roundHalfUp(double d) {
  // Boost.JSON 1.81 reads a zero with a large exponent ("0e400") as NaN; it spells 0.
  if (std::isnan(d)) return 0;
  constexpr double kTwo63 = 9223372036854775808.0;
  const double r = std::trunc(d + 0.5);
  if (r >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  if (r < -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

}  // namespace

std::string FreepikBaseURL() { return ServiceBaseURL("ORVANE_FREEPIK_BASE_URL", "https://api.freepik.com/v1/ai"); }

FreepikOptions FreepikOptions::Default() {
  FreepikOptions opts;
  opts.magnificBaseURL = FreepikBaseURL();
  opts.mysticBaseURL = opts.magnificBaseURL;
  return opts;
}

HttpClient& FreepikClient() {
  static HttpClient client(kFreepikExchangeLimit);
  return client;
}

HttpClient& FreepikCancelClient() {
  static HttpClient client(kFreepikCancelLimit);
  return client;
}

void CloseIdleFreepikConnections() {
  FreepikClient().CloseIdleConnections();
  FreepikCancelClient().CloseIdleConnections();
}

std::string EncodeFreepikPayload(const FreepikPayload& payload) {
  // Room for every member up front: the image text is by far the largest part and is copied once.
  std::size_t size = 2;
  for (const auto& [name, value] : payload) {
    size += name.size() + 8;
    if (const auto* s = std::get_if<std::string>(&value))
      size += s->size() + 2;
    else
      size += 24;
  }
  std::string out;
  out.reserve(size);
  out.push_back('{');
  bool first = true;
  for (const auto& [name, value] : payload) {
    if (!first) out.push_back(',');
    first = false;
    AppendJsonString(out, name);
    out.push_back(':');
    if (const auto* s = std::get_if<std::string>(&value))
      AppendJsonString(out, *s);
    else if (const auto* n = std::get_if<std::int64_t>(&value))
      AppendJsonInt(out, *n);
    else
      out.append(std::get<bool>(value) ? "true" : "false");
  }
  out.push_back('}');
  return out;
}

std::string InferFreepikMode(const json::object& params) {
  if (const json::value* mode = params.if_contains("mode"); mode != nullptr && mode->is_string()) {
    if (ToLowerASCII(std::string_view(mode->get_string())) == "mystic") return "mystic";
  }
  if (const json::value* model = params.if_contains("model"); model != nullptr && model->is_string()) {
    if (ToLowerASCII(std::string_view(model->get_string())).find("mystic") != std::string::npos) return "mystic";
  }
  return "magnific";
}

Result<std::string> PostFreepikTask(const Context& ctx, const std::string& endpoint, const std::string& key,
                                    FreepikPayload payload, const WaitNotice& onWait, const Context* sendCtx) {
  std::string body = EncodeFreepikPayload(payload);
  // The encoded body is the only copy of the image that the exchange needs.
  payload.clear();

  RateWaiter waiter(ctx, RateGateOf("Freepik"), onWait);
  for (;;) {
    if (!waiter.AwaitGate()) return FailCancelled();
    FreepikCreateReply seen;
    // Once sent, the exchange is the create's: a cancel of the job does not abandon it.
    Result<std::string> taskID = PostFreepikTaskOnce(sendCtx != nullptr ? *sendCtx : ctx, endpoint, key, body, &seen);
    if (taskID) return taskID;

    RateWaiter::Outcome next = RateWaiter::Outcome::BudgetSpent;
    if (seen.status != 0 && IsTryLater(seen.status, seen.retryAfter)) {
      // Refused for now, not carried out: wait as the service asks and send it again.
      next = waiter.AfterRefusal(ParseRetryAfter(seen.retryAfter, CurrentWaitClock().WallNow()), seen.status == 429);
      if (next == RateWaiter::Outcome::BudgetSpent && seen.status == 429)
        return std::unexpected(std::move(taskID.error()).WithCode(ErrorCode::RateLimited));
    } else if (ShouldRetryFreepikCreate(endpoint, taskID.error(), ctx) && waiter.NotSentResendsLeft()) {
      log::Warn("freepik: retrying transient create failure", {{"endpoint", endpoint}, {"err", taskID.error()}});
      // The failed exchange may have left a broken connection in the pool: start the retry afresh.
      CloseIdleFreepikConnections();
      next = waiter.AfterNotSent();
    } else if (seen.exchangeFailed && !ctx.Done()) {
      log::Warn(
          "freepik: create failed after the request may have reached the service; the service may have "
          "started the task, so it is not sent again",
          {{"endpoint", endpoint}, {"err", taskID.error()}});
    }
    if (next == RateWaiter::Outcome::Cancelled) return FailCancelled();
    if (next != RateWaiter::Outcome::Retry) return taskID;
  }
}

Result<std::string> PostFreepikTaskOnce(const Context& ctx, const std::string& endpoint, const std::string& key,
                                        std::string& body, FreepikCreateReply* seen) {
  if (Status ok = CheckURLEscapes(endpoint); !ok) return FailWrap("build Freepik request", ok.error());

  HttpRequest req;
  req.method = "POST";
  req.url = endpoint;
  req.headers = {{std::string(kKeyHeader), key}, {"Content-Type", "application/json"}};
  req.body = std::move(body);
  Result<HttpResponse> resp = FreepikClient().Do(ctx, req, kMaxFreepikReply);
  body = std::move(req.body);
  if (!resp) {
    if (seen != nullptr) seen->exchangeFailed = true;
    return std::unexpected(ScrubSecret(Wrap("call Freepik API", resp.error()), key));
  }
  if (resp->truncated) return std::unexpected(Wrap("call Freepik API", replyTooLarge()));
  if (seen != nullptr) {
    seen->status = resp->status;
    seen->retryAfter = resp->Header("Retry-After");
  }

  Result<json::object> reply = decodeObject(resp->body);
  const ErrorCode refused = resp->status >= 400 ? CodeForHTTPStatus(resp->status) : ErrorCode::Service;
  if (!reply)
    return std::unexpected(ScrubSecret(Wrap("decode Freepik response", reply.error()), key).WithCode(refused));
  // The service's own text may quote the key back.
  if (resp->status >= 400)
    return Fail(ScrubSecret(StrCat("Freepik API error: ", extractFreepikError(*reply)), key), refused);

  std::string taskID = extractFreepikTaskID(*reply);
  if (taskID.empty()) return Fail("failed to get task ID from Freepik response", ErrorCode::Service);
  if (!IsSafeServiceID(taskID))
    return Fail("the task ID in the Freepik response is not one a URL may hold", ErrorCode::Service);
  return taskID;
}

bool ShouldRetryFreepikCreate(std::string_view /*endpoint*/, const Error& err, const Context& ctx) {
  if (ctx.Done()) return false;
  // Only a request that provably never left: any other may have started a paid task, and a
  // second create would start another.
  return err.notSent;
}

std::optional<std::int64_t> CoerceProgress(const json::value& raw) {
  switch (raw.kind()) {
    case json::kind::string: {
      std::string_view s = raw.get_string();
      if (s.ends_with('%')) s.remove_suffix(1);
      s = TrimSpace(s);
      if (s.empty()) return std::nullopt;
      IntParamResult n = ParseIntText(s);
      if (!n.found) return std::nullopt;
      return n.value;
    }
    case json::kind::int64: return raw.get_int64();
    case json::kind::uint64:
      return raw.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? std::numeric_limits<std::int64_t>::max()
                 : static_cast<std::int64_t>(raw.get_uint64());
    case json::kind::double_: return roundHalfUp(raw.get_double());
    default: return std::nullopt;
  }
}

FreepikPollResult ParseFreepikPollResponse(const json::object& parsed) {
  const json::object* dataObj = objectMember(parsed, "data");
  const json::object& obj = dataObj != nullptr ? *dataObj : parsed;

  FreepikPollResult result;
  result.Status = std::string(textMember(obj, "status"));
  if (const json::value* progress = obj.if_contains("progress")) {
    if (std::optional<std::int64_t> p = CoerceProgress(*progress)) {
      result.HasProgress = true;
      result.Progress = *p;
    }
  }

  auto firstText = [&](std::string_view a, std::string_view b) {
    std::string_view s = textMember(obj, a);
    if (s.empty()) s = textMember(obj, b);
    return std::string(s);
  };

  if (result.Status == "ERROR" || result.Status == "FAILED") {
    result.Message = firstText("error", "message");
    if (result.Message.empty()) result.Message = "unknown error";
  } else if (result.Status == "COMPLETED") {
    if (const json::value* generated = obj.if_contains("generated"); generated != nullptr && generated->is_array()) {
      for (const json::value& item : generated->get_array()) {
        if (item.is_string()) {
          if (!item.get_string().empty()) result.URLs.emplace_back(item.get_string());
        } else if (const json::object* o = item.if_object()) {
          std::string_view url = textMember(*o, "url");
          if (url.empty()) url = textMember(*o, "image_url");
          if (!url.empty()) result.URLs.emplace_back(url);
        }
      }
    }
    result.RetryEmpty = result.URLs.empty();
  } else {
    result.Message = firstText("logs", "message");
    if (result.Message.empty() && result.HasProgress) result.Message = StrCat("progress: ", result.Progress, "%");
  }
  return result;
}

Result<std::vector<std::string>> PollFreepikTask(const Context& ctx, const std::string& key, const std::string& url,
                                                 bool mystic, const ProgressFn& onProgress, const std::string& msgID,
                                                 const FreepikOptions& opts) {
  const Clock::time_point start = Clock::now();
  const int maxAttempts = mystic ? kMysticMaxAttempts : kMagnificMaxAttempts;
  int completedEmptyRetries = 0;
  std::int64_t lastPercent = 10;  // what the job showed when its task was submitted
  RateWaiter waiter(ctx, RateGateOf("Freepik"), [&](std::string logs) {
    onProgress(ProgressMsg(msgID, "processing", lastPercent, ElapsedStr(start), std::move(logs)));
  });

  for (int i = 0; i < maxAttempts; ++i) {
    // The task id in the path is the service's.
    if (Status ok = CheckURLEscapes(url); !ok)
      return std::unexpected(Wrap("build Freepik poll request", ok.error()).WithCode(ErrorCode::Service));
    HttpRequest req;
    req.method = "GET";
    req.url = url;
    req.headers = {{std::string(kKeyHeader), key}};

    // A failed exchange or an unreadable reply is not fatal: the task is asked again after the pause.
    Result<HttpResponse> resp = FreepikClient().Do(ctx, req, kMaxFreepikReply);
    // What the service did on purpose (a redirect away from it, a reply past the bound) will not
    // change on the next poll.
    if (resp && resp->truncated) return std::unexpected(Wrap("poll Freepik task", replyTooLarge()));
    if (!resp && resp.error().code == ErrorCode::Service)
      return std::unexpected(ScrubSecret(Wrap("poll Freepik task", resp.error()), key));
    if (resp && (resp->status == 429 || resp->status >= 500)) {
      // Refused for now, or the service failed: wait and ask again, without spending an attempt.
      const RateWaiter::Outcome next = waiter.AfterRefusal(
          ParseRetryAfter(resp->Header("Retry-After"), CurrentWaitClock().WallNow()), resp->status == 429);
      if (next == RateWaiter::Outcome::Cancelled) return FailCancelled();
      if (next == RateWaiter::Outcome::Retry) {
        --i;
        continue;
      }
      // Past the waiting budget the refused poll counts as one, as any other reply does.
    }
    if (resp && resp->status >= 400 && resp->status < 500 && resp->status != 408 && resp->status != 429) {
      // The service refused to show the task (a revoked key, a task it does not know): asking
      // again gets the same answer, so the job fails now with what the refusal means.
      Result<json::object> reply = decodeObject(resp->body);
      std::string why = reply ? extractFreepikError(*reply) : StrCat("HTTP ", resp->status);
      return Fail(ScrubSecret(StrCat("poll Freepik task: Freepik API error: ", why), key),
                  CodeForHTTPStatus(resp->status));
    }
    if (!resp) {
      if (ctx.Done()) return FailCancelled();
    } else if (Result<json::object> reply = decodeObject(resp->body); reply) {
      FreepikPollResult poll = ParseFreepikPollResponse(*reply);
      const std::string elapsed = ElapsedStr(start);

      if (poll.Status == "ERROR" || poll.Status == "FAILED")
        return Fail(ScrubSecret(StrCat("Freepik processing failed: ", poll.Message), key), ErrorCode::Service);
      if (poll.Status == "COMPLETED" && !poll.RetryEmpty) {
        onProgress(ProgressMsg(msgID, "downloading", 100, elapsed, ""));
        return std::move(poll.URLs);
      }
      if (poll.Status == "COMPLETED") {
        // The service sometimes reports completion a moment before the result URL is filled in.
        if (++completedEmptyRetries > kFreepikCompletedEmptyRetries)
          return Fail(std::string(kFreepikNoResultURL), ErrorCode::Service);
        if (!SleepWithCancel(ctx, opts.emptyResultPause)) return FailCancelled();
        continue;
      }

      std::int64_t percent = 0;
      if (poll.HasProgress) {
        percent = std::clamp<std::int64_t>(poll.Progress, 5, 95);
      } else {
        percent = static_cast<std::int64_t>(static_cast<double>(i + 1) / static_cast<double>(maxAttempts) * 100);
        percent = std::min<std::int64_t>(percent, 95);
      }
      lastPercent = percent;
      onProgress(ProgressMsg(msgID, "processing", percent, elapsed, ScrubSecret(poll.Message, key)));
    }

    if (!SleepWithCancel(ctx, opts.pollInterval)) return FailCancelled();
  }
  return Fail("Freepik processing timed out", ErrorCode::Timeout);
}

bool FreepikPollEndedTask(const Error& err, const Context& ctx) {
  if (ctx.Cancelled()) return false;  // the job's cancel settles it
  // A task still running, a result the service has not filled in yet, or one the key may no
  // longer see: each is left to the next start, which fetches or cancels it.
  if (err.message == kFreepikTimedOut || err.message == kFreepikNoResultURL) return false;
  return err.code != ErrorCode::Auth;
}

Status CancelFreepikTask(const std::string& taskURL, const std::string& key) {
  // The job's context has usually ended already; the cancel gets a deadline of its own.
  return CancelFreepikTask(Context::Background().WithTimeout(kFreepikCancelLimit), taskURL, key);
}

Status CancelFreepikTask(const Context& ctx, const std::string& taskURL, const std::string& key) {
  if (Status ok = CheckURLEscapes(taskURL); !ok) return FailWrap("build Freepik cancel request", ok.error());
  HttpRequest req;
  req.method = "DELETE";
  req.url = taskURL;
  req.headers = {{std::string(kKeyHeader), key}};
  // The reply body is not read.
  Result<HttpResponse> resp = FreepikCancelClient().Do(ctx, req, 0);
  if (!resp) return std::unexpected(ScrubSecret(Wrap("Freepik cancel request", resp.error()), key));

  switch (resp->status) {
    case 200:
    case 202:
    case 204:
    case 409:  // already finished
      CloseIdleFreepikConnections();
      log::Info("freepik: cancel request sent", {{"task_url", taskURL}, {"status_code", resp->status}});
      return {};
    // 404 included: a task the service cannot find is not one it confirms has stopped, so its
    // record stays for a later look.
    default: return Fail(StrCat("freepik cancel HTTP ", resp->status));
  }
}

RemoteCancelFn FreepikRemoteCancel(std::string taskURL, std::string key, std::string taskID,
                                   std::function<void()> onConfirmed) {
  return [taskURL = std::move(taskURL), key = std::move(key), taskID = std::move(taskID),
          onConfirmed = std::move(onConfirmed)] {
    if (Status cancelled = CancelFreepikTask(taskURL, key); !cancelled)
      log::Warn("freepik: cancel request failed", {{"task_id", taskID}, {"err", cancelled.error()}});
    else if (onConfirmed)
      onConfirmed();
  };
}

// ---- The state of a task an earlier instance left ----

Result<FreepikTaskState> GetFreepikTask(const Context& ctx, const std::string& taskURL, const std::string& key) {
  if (Status ok = CheckURLEscapes(taskURL); !ok) return FailWrap("build Freepik poll request", ok.error());
  HttpRequest req;
  req.method = "GET";
  req.url = taskURL;
  req.headers = {{std::string(kKeyHeader), key}};
  Result<HttpResponse> resp = FreepikCancelClient().Do(ctx, req);
  if (!resp) return std::unexpected(ScrubSecret(Wrap("get Freepik task", resp.error()), key));
  FreepikTaskState out;
  out.httpStatus = resp->status;
  if (Result<json::object> reply = decodeObject(resp->body)) out.poll = ParseFreepikPollResponse(*reply);
  return out;
}

Result<ProviderResult> RunFreepikGeneration(const Job& job, const FreepikOptions& opts) {
  const std::string key = job.prefs.Keys().Freepik;
  if (key.empty()) return Fail("Freepik API key not configured", ErrorCode::Auth);
  const std::string mode = InferFreepikMode(job.params);
  job.onProgress(ProgressMsg(job.id, "starting", 0, "0s", ""));
  Result<ProviderResult> result =
      mode == "mystic" ? RunMysticGeneration(job, key, opts) : RunMagnificGeneration(job, key, opts);
  // Whatever a reply or a failing exchange put into the error, the key does not leave the provider.
  if (!result) return std::unexpected(ScrubSecret(std::move(result.error()), key));
  return result;
}

Result<ProviderResult> RunFreepikTask(const Job& job, const std::string& key, const std::string& endpoint,
                                      FreepikPayload payload, std::string_view pollBase, bool mystic,
                                      const FreepikOptions& opts) {
  const Clock::time_point start = Clock::now();
  // The service has no list to look a task up in; the record lets the next start at least say
  // that a task may have been started and not followed.
  PendingCreate pending(job, CreateRecord{.provider = "freepik", .engine = mystic ? "mystic" : "magnific"});
  Result<std::string> taskID = [&] {
    const CreatingScope creating(job);
    return PostFreepikTask(
        job.ctx, endpoint, key, std::move(payload),
        [&](std::string logs) {
          job.onProgress(ProgressMsg(job.id, "processing", 10, ElapsedStr(start), std::move(logs)));
        },
        &CreateContext(job));
  }();
  if (!taskID) {
    if (PendingCreate::MayHaveStarted(taskID.error(), CreateContext(job))) pending.Keep();
    if (CreateContext(job).Done() && !taskID.error().notSent)
      log::Error("freepik: create abandoned at shutdown; the service may have started the task",
                 {{"job_id", job.id}, {"endpoint", endpoint}});
    return std::unexpected(taskID.error());
  }

  const std::string taskURL = StrCat(pollBase, *taskID);
  // Recorded before anything else can end the job, so that a sidecar that dies from here on
  // leaves the task to the next one to settle.
  const std::shared_ptr<RecordedTask> recorded =
      RecordRemoteTask(job, "freepik", taskURL, mystic ? "mystic" : "magnific");
  pending.Answered();
  RemoteCancelFn cancelRemote = FreepikRemoteCancel(taskURL, key, *taskID, [recorded] { recorded->Settled(); });
  if (Status live = RegisterRemoteCancel(job, cancelRemote); !live) return std::unexpected(live.error());
  Result<std::vector<std::string>> urls = PollFreepikTask(job.ctx, key, taskURL, mystic, job.onProgress, job.id, opts);
  if (!urls) {
    if (FreepikPollEndedTask(urls.error(), job.ctx)) recorded->Settled();
    return std::unexpected(urls.error());
  }
  // The task has ended at the service: a cancel from here on would stop nothing, and its answer
  // would pass for settling a result that has not been fetched yet.
  if (job.registerServerCancel) job.registerServerCancel({});

  Result<std::vector<DownloadedFile>> files =
      SaveResults(job.ctx, *urls, job.prefs.AiCacheDir(),
                  ResultURLRules::ForService(mystic ? opts.mysticBaseURL : opts.magnificBaseURL));
  // Until the files are in the cache the record stays: a download that fails or is cut short by a
  // shutdown leaves the finished task to the next start, which fetches it again.
  if (!files) return FailWrap("download", files.error());
  recorded->Settled();
  ProviderResult result;
  result.Files = std::move(*files);
  return result;
}

}  // namespace sidecar
