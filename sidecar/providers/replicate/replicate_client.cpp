// The calls to the Replicate service: create, poll, cancel and the state of a prediction, each
// reply read through a ReplicateRecordReader.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <optional>

#include <boost/json/parse.hpp>

#include "sidecar/base/logger.hpp"
#include "sidecar/base/scrub.hpp"
#include "sidecar/base/text.hpp"
#include "sidecar/http/http_client.hpp"
#include "sidecar/http/url.hpp"
#include "sidecar/providers/polling.hpp"
#include "sidecar/providers/rate_limit.hpp"
#include "sidecar/providers/replicate/replicate.hpp"
#include "sidecar/providers/task_journal.hpp"

namespace sidecar {
namespace json = boost::json;
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kCancelTimeout{10};
// Bytes of a reply kept for the excerpt of an error text: room for the excerpt and for a key, in
// any spelling, that begins inside it.
constexpr std::size_t kReplyHead = 64 * 1024;
constexpr std::size_t kBodyExcerpt = 200;
// Added to the longest watch before the service may stop a prediction by itself.
constexpr std::chrono::minutes kCancelAfterMargin{5};

HttpClient& replicateClient() {
  static HttpClient client(kReplicateCreateTimeout);
  return client;
}

HttpClient& replicateCancelClient() {
  static HttpClient client(kCancelTimeout);
  return client;
}

std::string authorization(const std::string& key) { return StrCat("Token ", key); }

// The model's safety checker stopped the prediction: its error names NSFW content.
bool namesNSFW(std::string_view error) { return ToLowerASCII(error).find("nsfw") != std::string::npos; }

// A reply as far as it arrived.
struct ReplicateReply {
  int status = 0;
  std::string head;        // the first kReplyHead bytes of the body, for error texts
  std::string retryAfter;  // the Retry-After header, when the service sent one
};

// Sends `req` and reads the whole reply body (up to kReplicateMaxReply) into `record`, when given,
// keeping its beginning in `head`. Once the status line is in, a failure to read the rest is no
// error: the reply is judged by its status and what arrived (a cut record fails to parse). The
// error is the exchange's when no status arrived or `ctx` was cancelled.
Result<ReplicateReply> exchangeReply(HttpClient& client, const Context& ctx, const HttpRequest& req,
                                     ReplicateRecordReader* record) {
  ReplicateReply reply;
  std::size_t total = 0;
  bool tooLarge = false;
  bool enough = false;  // the reader ended the body itself: nothing more was needed
  const HeadersFn onHeaders = [&reply](int status, const HttpHeaders& headers) {
    reply.status = status;
    for (const auto& [name, value] : headers) {
      if (EqualFoldASCII(name, "Retry-After")) reply.retryAfter = value;
    }
    return true;
  };
  const BodySink sink = [&](std::string_view chunk) -> Status {
    total += chunk.size();
    if (reply.head.size() < kReplyHead) reply.head.append(chunk.substr(0, kReplyHead - reply.head.size()));
    if (total > kReplicateMaxReply) {
      tooLarge = true;
      return Fail("reply too large");
    }
    const bool recordWantsMore = record != nullptr && record->Write(chunk);
    // Past the head, only a record still being read needs the rest.
    if (!recordWantsMore && reply.head.size() >= kReplyHead) {
      enough = true;
      return Fail("rest of the reply not needed");
    }
    return {};
  };
  Result<HttpResponse> resp = client.Stream(ctx, req, onHeaders, sink);
  if (resp) {
    reply.status = resp->status;
    if (std::string_view ra = resp->Header("Retry-After"); !ra.empty()) reply.retryAfter = ra;
    return reply;
  }
  if (reply.status == 0 || ctx.Cancelled()) return std::unexpected(resp.error());
  if (record != nullptr && tooLarge) record->Abort(StrCat("reply larger than ", kReplicateMaxReply, " bytes"));
  if (record != nullptr && !enough) record->Abort("reply cut short");
  return reply;
}

// The beginning of a reply for an error text: at most 200 bytes and "…", without the key.
std::string excerpt(std::string_view head, const std::string& key) {
  return TruncateText(ScrubSecret(head, key), kBodyExcerpt);
}

}  // namespace

// ---- Create ----

std::string ReplicateCancelAfter() {
  using std::chrono::seconds;
  const seconds longestWatch =
      kReplicateCreateTimeout + ReplicatePollSettings::kMaxAttempts *
                                    (seconds(ReplicatePollSettings::kInterval) + seconds(kReplicatePollTimeout));
  const auto minutes = std::chrono::ceil<std::chrono::minutes>(longestWatch + kCancelAfterMargin);
  return StrCat(minutes.count(), "m");
}

Result<std::string> CreateReplicatePrediction(const Context& ctx, const ReplicateJob& job, const std::string& key,
                                              std::string_view base, const WaitNotice& onWait, const Context* sendCtx) {
  const Context& send = sendCtx != nullptr ? *sendCtx : ctx;
  HttpRequest req;
  req.method = "POST";
  req.url = job.IsOfficialModel && !job.ModelID.empty() ? StrCat(base, "/models/", job.ModelID, "/predictions")
                                                        : StrCat(base, "/predictions");
  // Only the model id of the job's parameters goes into the path.
  if (auto st = CheckURLEscapes(req.url); !st)
    return std::unexpected(Wrap("build request", st.error()).WithCode(ErrorCode::InvalidRequest));
  req.body = ReplicatePredictionBody(job);
  req.headers = {{"Authorization", authorization(key)},
                 {"Content-Type", "application/json"},
                 {"Prefer", "wait=60"},
                 {"Cancel-After", ReplicateCancelAfter()}};

  log::Info("replicate: creating prediction", {{"model", job.ModelID}, {"official", job.IsOfficialModel}});
  RateWaiter waiter(ctx, RateGateOf("Replicate"), onWait);
  std::unique_ptr<ReplicateRecordReader> record;
  Result<ReplicateReply> reply;
  for (;;) {
    if (!waiter.AwaitGate()) return FailCancelled();
    record = std::make_unique<ReplicateRecordReader>();
    // Once sent, the exchange is the create's: a cancel of the job does not abandon it.
    reply = exchangeReply(replicateClient(), send, req, record.get());
    if (!reply) {
      Error err = ScrubSecret(Wrap("http post", reply.error()), key);
      if (send.Done() || ctx.Done()) return std::unexpected(std::move(err));
      // Only a request that provably never left is sent again: any other may have started a
      // prediction that a second create would pay for twice.
      if (!err.notSent) {
        log::Warn(
            "replicate: create failed after the request may have reached the service; the service may have "
            "started the prediction, so it is not sent again",
            {{"err", err}});
        return std::unexpected(std::move(err));
      }
      const RateWaiter::Outcome next = waiter.AfterNotSent();
      if (next == RateWaiter::Outcome::Cancelled) return FailCancelled();
      if (next == RateWaiter::Outcome::BudgetSpent) return std::unexpected(std::move(err));
      continue;
    }
    if (!IsTryLater(reply->status, reply->retryAfter)) break;
    // Refused for now, not carried out: wait as the service asks and send it again.
    std::optional<Clock::duration> hint = ParseRetryAfter(reply->retryAfter, CurrentWaitClock().WallNow());
    if (!hint) hint = ReplicateBodyWait(reply->head);
    const RateWaiter::Outcome next = waiter.AfterRefusal(hint, reply->status == 429);
    if (next == RateWaiter::Outcome::Cancelled) return FailCancelled();
    if (next == RateWaiter::Outcome::BudgetSpent) {
      return Fail(StrCat("Replicate API error HTTP ", reply->status, ": ", excerpt(reply->head, key)),
                  reply->status == 429 ? ErrorCode::RateLimited : ErrorCode::Service);
    }
  }
  // The request body may be as large as the input image; it is not needed any more.
  std::string().swap(req.body);

  if (reply->status == 401) return Fail("invalid Replicate API key (HTTP 401)", ErrorCode::Auth);
  if (reply->status == 402) return Fail("Replicate account has insufficient credits (HTTP 402)", ErrorCode::Quota);
  if (reply->status >= 400)
    return Fail(StrCat("Replicate API error HTTP ", reply->status, ": ", excerpt(reply->head, key)),
                CodeForHTTPStatus(reply->status));

  Result<ReplicateResponse> rec = record->Finish();
  if (!rec) return std::unexpected(ScrubSecret(Wrap("parse response", rec.error()), key).WithCode(ErrorCode::Service));
  if (rec->ID.empty())
    return Fail(StrCat("no prediction ID in response: ", excerpt(reply->head, key)), ErrorCode::Service);
  if (!IsSafeServiceID(rec->ID))
    return Fail("the prediction ID in the response is not one a URL may hold", ErrorCode::Service);
  log::Info("replicate: prediction created", {{"id", rec->ID}, {"initial_status", ScrubSecret(rec->Status, key)}});
  return std::move(rec->ID);
}

// ---- Poll ----

std::string ReplicateBaseURL() { return ServiceBaseURL("ORVANE_REPLICATE_BASE_URL", "https://api.replicate.com/v1"); }

ReplicateOptions ReplicateOptions::Default() { return {ReplicateBaseURL(), {}}; }

std::string ReplicatePollSettings::TimeoutText() const {
  const double minutes = std::chrono::duration<double>(interval).count() * maxAttempts / 60;
  char minutesText[32];
  std::snprintf(minutesText, sizeof minutesText, "%.0f", minutes);
  return StrCat("timed out after ", maxAttempts, " poll attempts (", minutesText, " min)");
}

Result<ReplicatePollResult> PollReplicatePrediction(const Context& ctx, const std::string& predID,
                                                    const std::string& key, Clock::time_point startTime,
                                                    const ProgressFn& onProgress, const ReplicateOptions& opts) {
  const ReplicatePollSettings& settings = opts.poll;
  const std::string url = StrCat(opts.baseURL, "/predictions/", predID);
  HttpClient pollClient(kReplicatePollTimeout);
  // What the job showed last, repeated while it waits out a refused poll.
  std::string lastStatus = "starting";
  std::int64_t lastPercent = AttemptsPercent(0, settings.maxAttempts);
  auto report = [&](Msg m) {
    lastStatus = m.Status;
    lastPercent = m.Percent;
    if (onProgress) onProgress(std::move(m));
  };

  RateWaiter waiter(ctx, RateGateOf("Replicate"), [&](std::string logs) {
    report(ProgressMsg({}, lastStatus, lastPercent, ElapsedStr(startTime), std::move(logs)));
  });

  for (int attempt = 0;; ++attempt) {
    if (attempt >= settings.maxAttempts)
      return std::unexpected(Error(settings.TimeoutText(), ErrorKind::Timeout).WithCode(ErrorCode::Timeout));
    if (ctx.Done()) return FailCancelled();

    HttpRequest req;
    req.url = url;
    // The prediction id in the path is the service's.
    if (auto st = CheckURLEscapes(req.url); !st)
      return std::unexpected(Wrap("build poll request", st.error()).WithCode(ErrorCode::Service));
    req.headers = {{"Authorization", authorization(key)}};

    // A new reader per reply: the parsed record of the last poll is dropped before the next one.
    ReplicateRecordReader record;
    Result<ReplicateReply> reply = exchangeReply(pollClient, ctx, req, &record);
    // A redirect away from the service will not change on the next poll.
    if (!reply && reply.error().code == ErrorCode::Service)
      return std::unexpected(ScrubSecret(Wrap("poll prediction", reply.error()), key));
    if (reply && (reply->status == 429 || reply->status >= 500)) {
      // Refused for now, or the service failed: wait and ask again, without spending an attempt.
      std::optional<Clock::duration> hint = ParseRetryAfter(reply->retryAfter, CurrentWaitClock().WallNow());
      if (!hint) hint = ReplicateBodyWait(reply->head);
      const RateWaiter::Outcome next = waiter.AfterRefusal(hint, reply->status == 429);
      if (next == RateWaiter::Outcome::Cancelled) return FailCancelled();
      if (next == RateWaiter::Outcome::Retry) {
        --attempt;
        continue;
      }
      // Past the waiting budget the refused poll counts as one, as any other reply does.
    }
    Result<ReplicateResponse> rec = reply ? record.Finish() : Fail("no reply");
    if (!reply) {
      log::Warn("replicate: poll request failed", {{"attempt", attempt}, {"err", ScrubSecret(reply.error(), key)}});
    } else if (!rec) {
      log::Warn("replicate: poll parse failed", {{"err", ScrubSecret(rec.error(), key)}});
    } else {
      // Any reply that parses is the prediction's state, whatever its HTTP status.
      const int n = attempt + 1;
      std::string elapsed = ElapsedStr(startTime);
      const std::int64_t fallback = AttemptsPercent(n, settings.maxAttempts);
      const std::string& status = rec->Status;
      if (status == "succeeded") {
        log::Info("replicate: succeeded", {{"id", predID}, {"attempts", n}, {"elapsed", elapsed}});
        return ReplicatePollResult{std::move(rec->Output), ExtractReplicateMetrics(*rec)};
      }
      if (status == "failed") {
        std::string reason = rec->Error;
        if (reason.empty()) reason = LastNonEmptyLine(rec->Logs);
        if (reason.empty()) reason = "generation failed (no error detail)";
        if (namesNSFW(rec->Error))
          return Fail(ScrubSecret(StrCat("replicate: ", reason), key), ErrorCode::ContentBlocked, "NSFW");
        return Fail(ScrubSecret(StrCat("replicate: ", reason), key), ErrorCode::Service);
      }
      if (status == "canceled") return FailCancelled();
      if (status == "starting") {
        report(ProgressMsg({}, "starting", fallback, std::move(elapsed), "Initialising AI model..."));
      } else if (status == "processing") {
        LogsProgress p = ParseLogsProgress(rec->Logs, fallback, key);
        report(ProgressMsg({}, "processing", p.percent, std::move(elapsed), std::move(p.excerpt)));
      } else {
        // The service's own words, like the logs: they may quote the key back.
        report(ProgressMsg({}, ScrubSecret(status, key), fallback, std::move(elapsed), ""));
      }
    }

    if (!SleepWithCancel(ctx, settings.interval)) return FailCancelled();
  }
}

// ---- Cancel ----

Status CancelReplicatePrediction(std::string_view baseURL, const std::string& predID, const std::string& key) {
  // The job's context has in general ended by now: the cancel gets a deadline of its own.
  return CancelReplicatePrediction(Context::Background().WithTimeout(kCancelTimeout), baseURL, predID, key);
}

Status CancelReplicatePrediction(const Context& ctx, std::string_view baseURL, const std::string& predID,
                                 const std::string& key) {
  HttpRequest req;
  req.method = "POST";
  req.url = StrCat(baseURL, "/predictions/", predID, "/cancel");
  if (auto st = CheckURLEscapes(req.url); !st) return FailWrap("build cancel request", st.error());
  req.headers = {{"Authorization", authorization(key)}};

  Result<ReplicateReply> reply = exchangeReply(replicateCancelClient(), ctx, req, nullptr);
  if (!reply) return std::unexpected(ScrubSecret(Wrap("cancel prediction request", reply.error()), key));

  switch (reply->status) {
    case 200:
    case 201:
    case 202:
    case 204:
    case 409:  // already finished
      log::Info("replicate: cancel request sent", {{"prediction_id", predID}, {"status_code", reply->status}});
      return {};
    // 404 included: a prediction the service cannot find is not one it confirms has stopped, so
    // its record stays for a later look.
    default: return Fail(StrCat("replicate cancel HTTP ", reply->status, ": ", excerpt(reply->head, key)));
  }
}

// ---- The state of a prediction an earlier instance left ----

Result<ReplicatePredictionState> GetReplicatePrediction(const Context& ctx, std::string_view baseURL,
                                                        const std::string& predID, const std::string& key) {
  HttpRequest req;
  req.url = StrCat(baseURL, "/predictions/", predID);
  if (auto st = CheckURLEscapes(req.url); !st) return FailWrap("build poll request", st.error());
  req.headers = {{"Authorization", authorization(key)}};
  ReplicateRecordReader record;
  HttpClient& client = replicateCancelClient();  // 10 s, like a cancel: settling asks one thing at a time
  Result<ReplicateReply> reply = exchangeReply(client, ctx, req, &record);
  if (!reply) return std::unexpected(ScrubSecret(Wrap("get prediction", reply.error()), key));
  ReplicatePredictionState out;
  out.httpStatus = reply->status;
  if (Result<ReplicateResponse> rec = record.Finish()) out.record = std::move(*rec);
  return out;
}

std::optional<std::int64_t> ParseReplicateTime(std::string_view text) {
  // The fixed part: "YYYY-MM-DDTHH:MM:SS", then an optional fraction, then "Z" or "+00:00".
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':')
    return std::nullopt;
  const auto number = [&text](std::size_t at, std::size_t n) -> std::optional<int> {
    int v = 0;
    const auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + n, v);
    if (ec != std::errc() || end != text.data() + at + n) return std::nullopt;
    return v;
  };
  const auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
  const auto hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (!year || !month || !day || !hour || !minute || !second || *month < 1 || *month > 12 || *day < 1 || *day > 31 ||
      *hour > 23 || *minute > 59 || *second > 60)
    return std::nullopt;
  std::size_t at = 19;
  std::int64_t millis = 0;
  if (text[at] == '.') {
    int digits = 0;
    for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits)
      if (digits < 3) millis = millis * 10 + (text[at] - '0');
    if (digits == 0) return std::nullopt;
    for (; digits < 3; ++digits) millis *= 10;
  }
  const std::string_view zone = text.substr(at);
  if (zone != "Z" && zone != "+00:00") return std::nullopt;
  std::tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = *month - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  return static_cast<std::int64_t>(::timegm(&tm)) * 1000 + millis;
}

Result<std::vector<ReplicateListedPrediction>> ParseReplicatePredictionList(std::string_view body) {
  json::error_code ec;
  json::value v = json::parse(body, ec);
  const json::object* o = ec ? nullptr : v.if_object();
  const json::value* results = o != nullptr ? o->if_contains("results") : nullptr;
  if (results == nullptr || !results->is_array()) return Fail("list predictions: not a list of predictions");
  const auto text = [](const json::object& e, std::string_view key) -> std::string_view {
    const json::value* m = e.if_contains(key);
    return m != nullptr && m->is_string() ? std::string_view(m->get_string()) : std::string_view();
  };
  std::vector<ReplicateListedPrediction> out;
  for (const json::value& item : results->get_array()) {
    const json::object* e = item.if_object();
    if (e == nullptr || !IsSettleableTaskID(text(*e, "id"))) continue;
    ReplicateListedPrediction p;
    p.id = std::string(text(*e, "id"));
    p.model = std::string(text(*e, "model"));
    p.version = std::string(text(*e, "version"));
    p.createdMillis = ParseReplicateTime(text(*e, "created_at")).value_or(0);
    if (const json::value* input = e->if_contains("input"); input != nullptr && input->is_object())
      p.promptHash = PromptHash(text(input->get_object(), "prompt"));
    out.push_back(std::move(p));
  }
  return out;
}

Result<std::vector<ReplicateListedPrediction>> ListReplicatePredictions(const Context& ctx, std::string_view baseURL,
                                                                        const std::string& key) {
  HttpRequest req;
  req.url = StrCat(baseURL, "/predictions");
  req.headers = {{"Authorization", authorization(key)}};
  // A page holds the inputs of up to a hundred predictions; the rest is not read.
  constexpr std::size_t kMaxList = std::size_t{16} << 20;
  Result<HttpResponse> reply = replicateCancelClient().Do(ctx, req, kMaxList);
  if (!reply) return std::unexpected(ScrubSecret(Wrap("list predictions", reply.error()), key));
  if (reply->status != 200) return Fail(StrCat("list predictions: HTTP ", reply->status));
  if (reply->truncated) return Fail("list predictions: the list is larger than it may be");
  return ParseReplicatePredictionList(reply->body);
}

std::optional<Clock::duration> ReplicateBodyWait(std::string_view body) {
  json::error_code ec;
  const json::value doc = json::parse(body, ec);
  if (!ec && doc.is_object()) {
    if (const json::value* v = doc.get_object().if_contains("retry_after")) {
      if (v->is_number()) {
        if (auto d = WaitFromSeconds(v->to_number<double>())) return d;
      } else if (v->is_string()) {
        if (auto d = ParseWaitSeconds(std::string_view(v->get_string()))) return d;
      }
    }
  }
  // "... Your rate limit resets in ~30s."
  constexpr std::string_view kResets = "resets in ~";
  const auto at = body.find(kResets);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = body.substr(at + kResets.size());
  const auto unit = rest.find('s');
  if (unit == std::string_view::npos) return std::nullopt;
  return ParseWaitSeconds(rest.substr(0, unit));
}

}  // namespace sidecar
