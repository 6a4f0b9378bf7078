// The Freepik provider: Magnific upscaling and Mystic image generation, both run as asynchronous
// tasks at the service (a POST creates the task, GETs on its URL poll it, a DELETE cancels it).
//
// freepik_client.cpp holds what both engines share (entry point, task creation and its retries,
// the poll loop, the remote cancel); freepik_magnific.cpp and freepik_mystic.cpp build their
// engine's request and run a job from parameters to saved files.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sidecar/base/context.hpp"
#include "sidecar/base/error.hpp"
#include "sidecar/providers/provider.hpp"
#include "sidecar/providers/rate_limit.hpp"

namespace sidecar {

class HttpClient;

// ---- Settings ----

inline constexpr std::chrono::seconds kFreepikExchangeLimit{90};
inline constexpr std::chrono::seconds kFreepikCancelLimit{10};
inline constexpr std::chrono::seconds kFreepikPollInterval{5};
// Pause after a "COMPLETED" reply that does not carry its result URL yet.
inline constexpr std::chrono::seconds kFreepikEmptyResultPause{3};
inline constexpr int kMagnificMaxAttempts = 180;
inline constexpr int kMysticMaxAttempts = 120;
// "COMPLETED" replies without URL tolerated; the next one ends the poll.
inline constexpr int kFreepikCompletedEmptyRetries = 7;

// The service's base URL: ORVANE_FREEPIK_BASE_URL, else the production one.
std::string FreepikBaseURL();

// Where a job's requests go and how long its poll loop pauses. The defaults are the production
// values; tests point the base URLs at a fake service and shorten the pauses.
struct FreepikOptions {
  std::string magnificBaseURL;  // freepikMagnificBaseURL
  std::string mysticBaseURL;    // freepikMysticBaseURL
  std::chrono::milliseconds pollInterval = kFreepikPollInterval;
  std::chrono::milliseconds emptyResultPause = kFreepikEmptyResultPause;

  // Both bases from FreepikBaseURL(), production pauses.
  static FreepikOptions Default();
};

// The shared clients: 90 s per exchange for creating and polling tasks, 10 s for cancelling them.
HttpClient& FreepikClient();
HttpClient& FreepikCancelClient();

// ---- Request payloads ----

// One member of a request payload: a text, an integer or a boolean.
using FreepikValue = std::variant<std::string, std::int64_t, bool>;
// A request payload, encoded as one JSON object with its members in this (ascending) order. Large
// texts such as the base64 image are moved in, so a payload never holds a second copy of them.
using FreepikPayload = std::map<std::string, FreepikValue, std::less<>>;

// The JSON text of a payload, built in one pass into a buffer sized up front.
std::string EncodeFreepikPayload(const FreepikPayload& payload);

// ---- Task client ----

// Answers "mystic" or "magnific".
std::string InferFreepikMode(const boost::json::object& params);

// Creates a task and returns its id. A create refused for now (429, or 503 with a Retry-After) is
// waited out and sent again (rate_limit.hpp), telling `onWait` of each wait; one that failed before
// any of it left is sent again a few times; one that may have reached the service never is. `ctx`
// bounds the waits before a send; the exchange runs under `sendCtx` when given (a job's
// CreateContext), so that a cancel of the job lets a create that may have left name its task.
Result<std::string> PostFreepikTask(const Context& ctx, const std::string& endpoint, const std::string& key,
                                    FreepikPayload payload, const WaitNotice& onWait = {},
                                    const Context* sendCtx = nullptr);

// What a create exchange received, for the decision to send it again.
struct FreepikCreateReply {
  int status = 0;  // 0 when no reply came
  std::string retryAfter;
  bool exchangeFailed = false;  // the request went to the HTTP client, which failed
};

// One create exchange. `body` is lent to the request and handed back afterwards, so a retry sends
// the same bytes without copying them. `seen`, when given, receives the status and Retry-After.
Result<std::string> PostFreepikTaskOnce(const Context& ctx, const std::string& endpoint, const std::string& key,
                                        std::string& body, FreepikCreateReply* seen = nullptr);

// Whether a failed create may be sent again: only when it provably never left and `ctx` is live.
bool ShouldRetryFreepikCreate(std::string_view endpoint, const Error& err, const Context& ctx);

// Closes the idle connections of both Freepik clients; exchanges in flight are not touched.
void CloseIdleFreepikConnections();

// Polls the task at `url` until it completes (its result URLs), fails, runs out of attempts
// (180 for Magnific, 120 for Mystic) or `ctx` ends ("cancelled", kind Cancelled). A poll the
// service refuses (a 4xx other than 408 and 429) fails at once with that status's code.
Result<std::vector<std::string>> PollFreepikTask(const Context& ctx, const std::string& key, const std::string& url,
                                                 bool mystic, const ProgressFn& onProgress, const std::string& msgID,
                                                 const FreepikOptions& opts);

// Creates the task at `endpoint`, registers its remote cancel, polls it at `pollBase` followed by
// its id, and downloads its images. A job cancelled before the registration (while the create was
// finishing) has its task cancelled here, since no one else will.
Result<ProviderResult> RunFreepikTask(const Job& job, const std::string& key, const std::string& endpoint,
                                      FreepikPayload payload, std::string_view pollBase, bool mystic,
                                      const FreepikOptions& opts);

// What one poll reply says.
struct FreepikPollResult {
  std::string Status;             // as the service wrote it; empty when absent
  std::vector<std::string> URLs;  // only for "COMPLETED"
  std::string Message;            // failure text, or the status line of a running task
  bool RetryEmpty = false;        // "COMPLETED" without any URL
  bool HasProgress = false;
  std::int64_t Progress = 0;  // unclamped
};

FreepikPollResult ParseFreepikPollResponse(const boost::json::object& parsed);

// A progress value from a number (rounded half up) or a text such as "45", "45%" or "45 %".
std::optional<std::int64_t> CoerceProgress(const boost::json::value& raw);

// Asks the service to cancel a task, under a 10 s deadline of its own. 200, 202, 204 and 409
// confirm it; any other answer (404 too) does not.
Status CancelFreepikTask(const std::string& taskURL, const std::string& key);
// The same under `ctx` (settling gives it one that shutdown ends at once).
Status CancelFreepikTask(const Context& ctx, const std::string& taskURL, const std::string& key);

// The function registered as a job's remote cancel: cancels the task and logs a failure;
// `onConfirmed`, when given, runs once the service has confirmed the cancel.
RemoteCancelFn FreepikRemoteCancel(std::string taskURL, std::string key, std::string taskID,
                                   std::function<void()> onConfirmed = {});

// The error of a poll loop that ran out of attempts while the task still ran.
inline constexpr std::string_view kFreepikTimedOut = "Freepik processing timed out";
// The error of a poll loop that saw the task completed but never saw its result URL.
inline constexpr std::string_view kFreepikNoResultURL = "Freepik task completed but result URL was never populated";

// Whether a poll that failed with `err` saw the task end at the service, so that its record may go.
// Not so for a cancelled job (its remote cancel settles it), a task still running when the poll
// gave up, a completion without URL, or a refusal of the key (auth): those stay recorded, and the
// next start fetches the result or cancels the task.
bool FreepikPollEndedTask(const Error& err, const Context& ctx);

// What the service says of a task now: its HTTP status and, when the reply is an object, its
// reading.
struct FreepikTaskState {
  int httpStatus = 0;
  std::optional<FreepikPollResult> poll;
};
// One GET of the task, for settling one that an earlier instance left. The error is the
// exchange's (no reply, or `ctx` ended): "get Freepik task: %w".
Result<FreepikTaskState> GetFreepikTask(const Context& ctx, const std::string& taskURL, const std::string& key);

// ---- Settling what an earlier sidecar left (the registry's entry; freepik_settle.cpp) ----

struct SettleScope;
struct SettleVerdict;
struct TaskRecord;
struct CreateRecord;
// A record's task is a task URL ending in an id, of engine "magnific" or "mystic".
Status CheckFreepikRecord(const TaskRecord& record);
// The task's URL must be one this sidecar's configured bases form (the key goes only there); one
// GET; running: cancelled; completed: its result recovered (kept while it has no URL yet); failed
// or unknown to the service: dropped.
SettleVerdict SettleFreepikTask(const SettleScope& scope, const TaskRecord& record);
// The service cannot list its tasks: the create is logged as a possible orphan.
SettleVerdict SettleFreepikCreate(const SettleScope& scope, const CreateRecord& create);

// ---- Provider entry point ----

// The provider run for "freepik".
Result<ProviderResult> RunFreepikGeneration(const Job& job, const FreepikOptions& opts = FreepikOptions::Default());

// ---- Magnific ----

struct MagnificRequest {
  std::string endpoint;
  std::string pollBase;  // endpoint followed by "/"
  FreepikPayload payload;
};

// Chooses the variant (precision v1, precision v2 or classic) and builds its payload around
// `imageData`, which is moved in.
MagnificRequest BuildMagnificRequest(const boost::json::object& params, std::string imageData,
                                     std::string_view baseURL);

Result<ProviderResult> RunMagnificGeneration(const Job& job, const std::string& key, const FreepikOptions& opts);

// ---- Mystic ----

Result<FreepikPayload> BuildMysticRequest(const boost::json::object& params);

// A Mystic ratio name: from `aspectRatio`, else from `detectedAspectRatio` (its ratioString, else
// the option nearest to width/height), else "square_1_1".
std::string ChooseMysticAspectRatio(const boost::json::object& params);

// A reference image in base64: from the text under `base64Key` (a data URL is cut to its data when
// it names a MIME type), else read from the file under `pathKey`. An unreadable file gives nothing;
// the file is never removed.
std::optional<std::string> GetOptionalReferenceData(const boost::json::object& params, std::string_view base64Key,
                                                    std::string_view pathKey);

Result<ProviderResult> RunMysticGeneration(const Job& job, const std::string& key, const FreepikOptions& opts);

}  // namespace sidecar
