// The Gemini provider: one generateContent call per job, either generating an image from the
// primary image and a prompt, or describing the primary image as a prompt (image-to-prompt).
//
// Image replies carry the picture as several MiB of base64 inside JSON, and requests carry the
// input images the same way. So request bodies are written straight into one string (the base64 is
// copied once, into the body), and a reply is parsed once and handed to the readers as a value.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "sidecar/base/context.hpp"
#include "sidecar/base/error.hpp"
#include "sidecar/http/download.hpp"
#include "sidecar/providers/provider.hpp"
#include "sidecar/providers/rate_limit.hpp"

namespace sidecar {

class HttpClient;
class PrefsStore;

// ---- Client ----

// Bounds each whole call: connecting, sending, waiting for and reading the reply.
inline constexpr std::chrono::seconds kGeminiCallLimit{120};

// The one HTTP client every Gemini call goes through.
HttpClient& GeminiClient();

// The service's base URL: ORVANE_GEMINI_BASE_URL, else the production one.
std::string GeminiBaseURL();

// The service's `RetryInfo.retryDelay` ("12s", "0.5s") among a refusal's `error.details`.
std::optional<Clock::duration> GeminiRetryDelay(const boost::json::object& reply);

// Whether a refusal names a per-day quota (`QuotaFailure` violations): that does not come back
// soon and is not waited for.
bool IsGeminiPerDayQuota(const boost::json::object& reply);

// Calls `visit` with each object of a reply's `error.details` whose "@type" ends with `type` (as
// "google.rpc.ErrorInfo").
void VisitGeminiErrorDetails(const boost::json::object& reply, std::string_view type,
                             const std::function<void(const boost::json::object&)>& visit);

// Where a run's requests go. Tests point the base at a fake; the one call of a run has no pauses.
struct GeminiOptions {
  std::string baseURL;  // the models collection, no trailing slash

  // GeminiBaseURL().
  static GeminiOptions Default();
};

// POSTs `body` (a JSON text) to the model's generateContent method and returns the decoded reply
// object. A call refused for now (429, or 503 with a Retry-After) is waited out and sent again
// (rate_limit.hpp), telling `onWait` of each wait, unless a per-day quota is spent. Errors: "build Gemini request: %w", "call Gemini API: %w", "decode Gemini API response:
// %w", "Gemini API error: %s", "Gemini API returned HTTP %d". The key travels only as the escaped
// `key` query value and is removed from every error text (ScrubSecret).
Result<boost::json::object> CallGemini(const Context& ctx, std::string_view baseURL, std::string_view key,
                                       std::string_view modelID, std::string body, const WaitNotice& onWait = {});

// The reply part of CallGemini, for a body that has arrived with `status`: decodes it (whatever the
// status) and turns a status of 400 or above into its error.
Result<boost::json::object> DecodeGeminiReply(int status, std::string_view body);

// The message of the reply's `error` object ("unknown Gemini API error" when it has none); nullopt
// when the reply has no `error` object.
std::optional<std::string> ExtractGeminiAPIError(const boost::json::object& resp);

// The code of a Gemini error reply with `status` (that of the HTTP answer, or else the `error`
// object's own `code`): as CodeForHTTPStatus, but a key the service names invalid
// (ErrorInfo reason API_KEY_INVALID, sent with 400) is auth, and a per-day quota among the
// QuotaFailure violations of a 429 is quota.
ErrorCode GeminiErrorCode(int status, const boost::json::object& resp);

// `message` for a reply that holds no usable part, with why the service gave none: the prompt's
// `promptFeedback.blockReason`, else the first candidate's `finishReason`, as the detail, and that
// candidate's `finishMessage` after the message. A blocked prompt and the safety finishReasons are
// content_blocked; any other is service.
Error GeminiEmptyReplyError(const boost::json::object& resp, std::string message);

// The error of a reply a filter stopped (a block reason, or a safety finishReason on any
// candidate), as GeminiEmptyReplyError gives it; nothing for another reply. Such a reply may still
// hold the part it cut off, which is no answer.
std::optional<Error> GeminiWithheldReply(const boost::json::object& resp, std::string message);

// The first non-empty text part of the reply, unchanged. Error: "failed to extract text from
// Gemini response".
Result<std::string> ExtractGeminiText(const boost::json::object& resp);

// {"input_tokens", "output_tokens"} from `usageMetadata`, each only when its count is present;
// nullopt when neither is.
std::optional<boost::json::object> ExtractGeminiUsageMetrics(const boost::json::object& resp);

// Hands `visit` each part object of each candidate's content, in reply order, until it returns
// true. Candidates, contents and parts of the wrong kind are skipped, and so are thoughts
// (`"thought": true`), which are the model's working and not its answer.
void VisitGeminiParts(const boost::json::object& resp,
                      const std::function<bool(const boost::json::object& part)>& visit);

// ---- Image mode ----

struct GeminiImageModel {
  std::string modelID;
  std::vector<std::string> supported;  // aspect ratios, in the order NearestRatio breaks ties
};

// One inline image of a request. `data` is a view into the job's parameters or primary image, so
// the base64 is copied only into the request body.
struct GeminiInlinePart {
  std::string mimeType;
  std::string_view data;
};

// What an image request holds besides its images.
struct GeminiImageRequest {
  std::string prompt;
  double temperature = 1.0;
  std::optional<std::int64_t> seed;
  std::string imageSize;
  std::string aspectRatio;
  std::string safetyThreshold;
};

Result<ProviderResult> RunGeminiImage(const Job& job, std::string_view key, const GeminiOptions& opts);

GeminiImageModel ChooseGeminiImageModel(const boost::json::object& params);

// "1K", "2K" or "4K".
std::string NormalizeGeminiImageSize(std::string_view raw);

std::string ChooseGeminiAspectRatio(const boost::json::object& params, const std::vector<std::string>& supported);

// The supported ratio closest to `actual` (width / height); "1:1" when none reads.
std::string NearestRatio(double actual, const std::vector<std::string>& supported);

// The reference images of `referenceFilesBase64`, in order; views into `params`.
std::vector<GeminiInlinePart> BuildGeminiReferenceParts(const boost::json::object& params, std::string_view modelID);

// The image request body. Error: "marshal Gemini payload: %w" (a number JSON cannot spell).
Result<std::string> BuildGeminiImagePayload(const GeminiImageRequest& req, const GeminiInlinePart& primary,
                                            const std::vector<GeminiInlinePart>& references);

// Saves the reply's first image into `cacheDir` as "gemini_generated_<ms><ext>". Error: "failed to
// extract image data from Gemini response", or those of SaveBase64Image.
Result<DownloadedFile> ExtractAndSaveGeminiImage(const boost::json::object& resp, const std::string& cacheDir);

// ---- Text mode and the provider entry ----

// The elapsed time of every Gemini "progress" message: its one call reports no progress of its own.
inline constexpr const char* kGeminiElapsed = "0s";

inline constexpr std::string_view kGeminiTextModel = "gemini-3-flash-preview";

// The provider run; Gemini has no remote task, so `job.registerServerCancel` is not used.
Result<ProviderResult> RunGeminiGeneration(const Job& job, const GeminiOptions& opts = GeminiOptions::Default());

// "text" or "image".
std::string InferGeminiMode(const boost::json::object& params);

Result<ProviderResult> RunGeminiText(const Job& job, std::string_view key, const GeminiOptions& opts);

// The text request body: the prompt, the image as `inline_data`, and the tools that are on.
std::string BuildGeminiTextPayload(std::string_view prompt, const GeminiInlinePart& image, bool imageSearch,
                                   bool googleSearch);

}  // namespace sidecar
