// The Replicate provider: a prediction on a Replicate model, from the job parameters to downloaded
// result files or a text.
//
// replicate_request.cpp builds a prediction's request from the job parameters;
// replicate_client.cpp holds the calls to the service (create, poll, cancel); replicate_record.cpp
// reads the prediction record they receive, and replicate_progress.cpp the progress derived from
// it; replicate_run.cpp strings them together with the primary image, the reading of the output and
// the downloads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "sidecar/base/context.hpp"
#include "sidecar/base/error.hpp"
#include "sidecar/providers/provider.hpp"
#include "sidecar/providers/rate_limit.hpp"

namespace sidecar {

class PrefsStore;

// The placeholder the desktop application leaves in a model input where the primary image goes.
inline constexpr std::string_view kReplicateImageSentinel = "data:image/jpeg;base64,__QV_IMAGE_B64__";
// What replaces it, followed by the image's base64 text (always image/jpeg, whatever the image is).
inline constexpr std::string_view kReplicateImagePrefix = "data:image/jpeg;base64,";

// The parsed job parameters.
struct ReplicateJob {
  std::string ModelID;  // never empty
  bool IsOfficialModel = false;
  std::string Version;  // may be empty
  // The "input" object of the job parameters itself, not a copy; the parameters must outlive the job.
  const boost::json::object* Input = nullptr;
  // When not empty, every image sentinel in Input is sent as kReplicateImagePrefix + ImageB64. The
  // substitution happens while the request body is written, so a large image is never held in a
  // modified copy of the input besides the body. A view: its text must outlive the job.
  std::string_view ImageB64;
};

// "params.modelId is required", "params.input must be an object".
Result<ReplicateJob> ParseReplicateJob(const boost::json::object& params);

// The prediction record of create and poll replies. A member of another JSON kind than these fails
// the whole reply; null leaves a field empty.
struct ReplicateResponse {
  std::string ID;
  std::string Status;  // "starting", "processing", "succeeded", "failed", "canceled", or anything
  // The "output" member as received, undecoded: empty when the reply had none, "null" for null.
  std::string Output;
  std::string Error;
  std::string Logs;
  struct {
    std::int64_t InputTokenCount = 0;
    std::int64_t OutputTokenCount = 0;
  } Metrics;
};

Result<ReplicateResponse> ParseReplicateResponse(std::string_view body);

// Reads a prediction record as it arrives, piece by piece. The text itself is not kept: only the
// parsed record and the raw text of "output".
class ReplicateRecordReader {
 public:
  ReplicateRecordReader();
  ~ReplicateRecordReader();
  ReplicateRecordReader(const ReplicateRecordReader&) = delete;
  ReplicateRecordReader& operator=(const ReplicateRecordReader&) = delete;

  // The next piece; false once the text can no longer be a record (the rest need not be read).
  bool Write(std::string_view chunk);
  // Makes Finish fail with `why` (the reply was not read whole).
  void Abort(std::string why);
  // The record, or why the text is not one. Call once, after the last piece.
  Result<ReplicateResponse> Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

// Replies are read whole up to this size, as large as a WebSocket message may be; no real
// prediction record comes near it, however long its logs grow.
inline constexpr std::size_t kReplicateMaxReply = std::size_t{32} << 20;

// The request body of a create: {"input":..., "version":...} with the image sentinels replaced.
// "version" only for a model that is not official and has a version.
std::string ReplicatePredictionBody(const ReplicateJob& job);

// Creates the prediction and returns its id. A create refused for now (429, or 503 with a
// Retry-After) is waited out and sent again (rate_limit.hpp), telling `onWait` of each wait; one
// that failed before any of it left is sent again a few times; one that may have reached the
// service is never sent again. Errors: "http post: %w", "invalid Replicate API key (HTTP 401)",
// "Replicate account has insufficient credits (HTTP 402)", "Replicate API error HTTP %d: %s" (a 429
// past the waiting budget with code RateLimited), "parse response: %w", "no prediction ID in
// response: %s", "cancelled" (ended during a wait). `ctx` bounds the waits before a send; the
// exchange itself runs under `sendCtx` when given (a job's CreateContext), so that a cancel of the
// job lets a create that may have reached the service finish and name its prediction.
Result<std::string> CreateReplicatePrediction(const Context& ctx, const ReplicateJob& job, const std::string& key,
                                              std::string_view baseURL, const WaitNotice& onWait = {},
                                              const Context* sendCtx = nullptr);

// Timing of a poll loop. Tests shorten the pause; everything else uses the defaults.
struct ReplicatePollSettings {
  static constexpr std::chrono::seconds kInterval{5};
  static constexpr int kMaxAttempts = 120;

  Clock::duration interval = kInterval;  // pause after each poll
  int maxAttempts = kMaxAttempts;        // polls before giving up

  // "timed out after %d poll attempts (%.0f min)": the attempts and the pauses they add up to.
  std::string TimeoutText() const;
};

// The service's base URL: ORVANE_REPLICATE_BASE_URL, else the production one.
std::string ReplicateBaseURL();

// Where a run's requests go and how its poll loop paces itself. Tests point the base at a fake and
// shorten the pauses.
struct ReplicateOptions {
  std::string baseURL;  // no trailing slash
  ReplicatePollSettings poll;

  // ReplicateBaseURL() and the production timing.
  static ReplicateOptions Default();
};

// Time limits of the create exchange and of each poll exchange.
inline constexpr std::chrono::seconds kReplicateCreateTimeout{90};
inline constexpr std::chrono::seconds kReplicatePollTimeout{15};

// The value of the create's Cancel-After header ("<n>m"): the service stops a prediction only
// after the longest time a run can watch it (the create, then every poll's request and pause) and
// a margin, so it never cancels one that a run still waits for, yet stops one that nobody will
// collect (the run gave up, or the sidecar died).
std::string ReplicateCancelAfter();

struct ReplicatePollResult {
  std::string Output;           // raw JSON text, as in ReplicateResponse
  boost::json::object Metrics;  // "input_tokens" and "output_tokens", or empty
};

// Polls until the prediction ends, the attempts run out or ctx ends, reporting progress through
// `onProgress` (messages without ID). A poll answered 429 or 5xx is waited out (rate_limit.hpp)
// without spending an attempt, as long as the job's waiting budget lasts. Errors: "replicate: %s" (the prediction failed), "cancelled"
// (ctx ended, or the service cancelled it), "timed out after %d poll attempts (%.0f min)",
// "build poll request: %w".
Result<ReplicatePollResult> PollReplicatePrediction(const Context& ctx, const std::string& predID,
                                                    const std::string& key, Clock::time_point startTime,
                                                    const ProgressFn& onProgress, const ReplicateOptions& opts);

// Asks the service to cancel the prediction, with a 10-second deadline of its own. 200, 201, 202,
// 204 and 409 confirm it; any other answer (404 too) does not. Errors: "build cancel request: %w", "cancel prediction request:
// %w", "replicate cancel HTTP %d: %s".
Status CancelReplicatePrediction(std::string_view baseURL, const std::string& predID, const std::string& key);
// The same under `ctx` (settling gives it one that shutdown ends at once).
Status CancelReplicatePrediction(const Context& ctx, std::string_view baseURL, const std::string& predID,
                                 const std::string& key);

// What the service says of a prediction now: its HTTP status and, when the reply parses, its record.
struct ReplicatePredictionState {
  int httpStatus = 0;
  std::optional<ReplicateResponse> record;
};
// One GET of the prediction, for settling one that an earlier instance left. The error is the
// exchange's (no reply, or `ctx` ended): "get prediction: %w".
Result<ReplicatePredictionState> GetReplicatePrediction(const Context& ctx, std::string_view baseURL,
                                                        const std::string& predID, const std::string& key);

// One prediction of the account's list of recent ones.
struct ReplicateListedPrediction {
  std::string id;
  std::string model;               // "owner/name"
  std::string version;             // empty when the list names none
  std::string promptHash;          // PromptHash of input.prompt
  std::int64_t createdMillis = 0;  // Unix time of created_at; 0 when it does not read
};
// The "results" of a list reply (GET /predictions: newest first). Entries without an id that could
// be settled are left out; a reply that is no such list fails: "list predictions: ...".
Result<std::vector<ReplicateListedPrediction>> ParseReplicatePredictionList(std::string_view body);
// One GET of the first page of the account's recent predictions, for finding what a create of
// unknown outcome started. Errors: the exchange's, "list predictions: HTTP <status>", or the parse's.
Result<std::vector<ReplicateListedPrediction>> ListReplicatePredictions(const Context& ctx, std::string_view baseURL,
                                                                        const std::string& key);
// The service's hints in a refusal's body: the member `retry_after` (seconds), else a text such as
// "resets in ~12s".
std::optional<Clock::duration> ReplicateBodyWait(std::string_view body);

// "2026-12-18T12:00:00.123456Z" (or with "+00:00") in Unix milliseconds.
std::optional<std::int64_t> ParseReplicateTime(std::string_view text);

// ---- Settling what an earlier sidecar left (the registry's entry; replicate_settle.cpp) ----

struct SettleScope;
struct SettleVerdict;
struct TaskRecord;
struct CreateRecord;
// A record's task is a prediction id, without an engine.
Status CheckReplicateRecord(const TaskRecord& record);
// One GET of the prediction; running: cancelled; succeeded: its output recovered; ended or unknown
// to the service: dropped; no key, no answer or an unconfirmed cancel: kept.
SettleVerdict SettleReplicateTask(const SettleScope& scope, const TaskRecord& record);
// The ids among `list` that may be the prediction a create of unknown outcome started: the same
// model (or the version it named) and the same prompt, created from a minute before the create was
// recorded to the end of the longest it may have waited and been sent.
std::vector<std::string> MatchUnknownCreate(const CreateRecord& create,
                                            const std::vector<ReplicateListedPrediction>& list);
// The account's recent predictions listed; the one that matches is settled as a recorded one
// (unless a record already names it); none, or more than one, is logged as a possible orphan and
// nothing is touched.
SettleVerdict SettleReplicateCreate(const SettleScope& scope, const CreateRecord& create);

struct LogsProgress {
  std::string excerpt;  // the last log lines joined with blanks, at most 160 bytes plus an ellipsis
  std::int64_t percent = 0;
};

// The excerpt and percentage of a "processing" progress message: the oldest of the last three log
// lines that reads "<n>%..." or "<a>/<b>..." decides; otherwise `fallbackPct`. The excerpt holds
// no `secret` (ScrubSecret), when one is given.
LogsProgress ParseLogsProgress(std::string_view logs, std::int64_t fallbackPct, std::string_view secret = {});

// Attempt n of `maxAttempts` (n from 1) as a percentage, held at 90: the progress of a poll whose
// logs show none.
std::int64_t AttemptsPercent(int n, int maxAttempts);

// The last line that is not blank, trimmed; empty when there is none.
std::string LastNonEmptyLine(std::string_view logs);

// At most `n` bytes of `s`; a longer text is cut at `n` bytes (possibly inside a character) and
// gets "…" appended.
std::string TruncateText(std::string_view s, std::size_t n);

// {"input_tokens": n, "output_tokens": m} when either count is not zero, else an empty object.
boost::json::object ExtractReplicateMetrics(const ReplicateResponse& response);

// ---- The generation run ----

// Whether a string equal to the sentinel is left anywhere in `v`.
bool ContainsReplicateImageSentinel(const boost::json::value& v);

// Reading the raw output of a prediction as a text or as result URLs.
Result<std::string> ExtractOutputText(std::string_view raw);
Result<std::vector<std::string>> ExtractOutputURLs(std::string_view raw);
// Lower-cased and trimmed, begins with "http://", "https://" or "file://".
bool LooksLikeOutputURL(std::string_view s);

// The provider run for "replicate".
Result<ProviderResult> RunReplicateGeneration(const Job& job,
                                              const ReplicateOptions& opts = ReplicateOptions::Default());

}  // namespace sidecar
