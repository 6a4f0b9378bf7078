// The Gemini provider entry, the choice between its two modes, and the image-to-prompt text mode.
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

#include "sidecar/base/config.hpp"
#include "sidecar/base/json_write.hpp"
#include "sidecar/base/logger.hpp"
#include "sidecar/base/os.hpp"
#include "sidecar/base/params.hpp"
#include "sidecar/base/preferences.hpp"
#include "sidecar/base/scrub.hpp"
#include "sidecar/base/text.hpp"
#include "sidecar/providers/gemini/gemini.hpp"
#include "sidecar/providers/images.hpp"

namespace sidecar {
namespace json = boost::json;
namespace {

// Sent as the prompt when the job brings none of its own.
constexpr std::string_view kDefaultTextPrompt =
    "Describe this image in detail and generate a comprehensive prompt for recreating it.";

// The member as it was sent (not trimmed), when it is a text.
const json::string* rawText(const json::object& params, std::string_view key) {
  // A missing member and one of another type both come back as null, so a numeric "mode" counts as
  // not given. The pointer refers into `params` and is valid only while that object stays
  // unchanged.
  const json::value* v = params.if_contains(key);
  return v != nullptr ? v->if_string() : nullptr;
}

// What StringParam would find a value for, without copying a large image text to learn it.
bool nonBlankText(const json::object& params, std::string_view key) {
  const json::string* s = rawText(params, key);
  return s != nullptr && !TrimSpace(*s).empty();
}

}  // namespace

// Either sign is enough for text mode: a "mode" equal to "text" in any letter case, or a model
// name containing "image-to-prompt". No other "mode" value overrules the model, so "image"
// together with an image-to-prompt model still gives "text". Surrounding blanks are not trimmed,
// so " text" does not match.
std::string InferGeminiMode(const json::object& params) {
  if (const json::string* mode = rawText(params, "mode"); mode != nullptr && ToLowerASCII(*mode) == "text")
    return "text";
  if (const json::string* model = rawText(params, "model");
      model != nullptr && ToLowerASCII(*model).find("image-to-prompt") != std::string::npos)
    return "text";
  return "image";
}

std::string BuildGeminiTextPayload(std::string_view prompt, const GeminiInlinePart& image, bool imageSearch,
                                   bool googleSearch) {
  std::string body;
  body.reserve(256 + 6 * (prompt.size() + image.mimeType.size()) + image.data.size());
  AdviseHugePages(body.data(), body.capacity());
  body.append(R"({"contents":[{"parts":[{"text":)");
  AppendJsonString(body, prompt);
  body.append(R"(},{"inline_data":{"mime_type":)");
  AppendJsonString(body, image.mimeType);
  body.append(R"(,"data":)");
  AppendJsonString(body, image.data);
  // Closes inline_data, its part, the parts list, the content and the contents list. The outermost
  // object stays open so that "tools" can follow as its second member; the last push_back closes
  // it.
  body.append("}}]}]");
  if (imageSearch || googleSearch) {
    body.append(R"(,"tools":[)");
    if (imageSearch) body.append(R"({"imageSearch":{}})");
    // The comma belongs only between two entries; with a single tool it would make the JSON
    // invalid.
    if (imageSearch && googleSearch) body.push_back(',');
    if (googleSearch) body.append(R"({"googleSearch":{}})");
    body.push_back(']');
  }
  body.push_back('}');
  return body;
}

Result<ProviderResult> RunGeminiText(const Job& job, std::string_view key, const GeminiOptions& opts) {
  Result<PrimaryImage> primary = GetPrimaryImageData(job.params);
  if (!primary) return std::unexpected(primary.error());

  const std::string prompt = StringParam(job.params, "prompt", kDefaultTextPrompt);
  std::string body =
      BuildGeminiTextPayload(prompt, {primary->mimeType, primary->data}, BoolParam(job.params, "image_search", false),
                             BoolParam(job.params, "google_search", false));
  primary->data = std::string();  // the body now holds the only copy the call needs

  job.onProgress(ProgressMsg(job.id, "processing", 25, kGeminiElapsed, "Calling Gemini text model..."));
  Result<json::object> resp =
      CallGemini(job.ctx, opts.baseURL, key, kGeminiTextModel, std::move(body), [&](std::string logs) {
        job.onProgress(ProgressMsg(job.id, "processing", 25, kGeminiElapsed, std::move(logs)));
      });
  if (!resp) return std::unexpected(resp.error());
  // An exchange that succeeded can still carry an error in its JSON, so this is checked before any
  // text is looked for. The code is worked out from the reply with 200 as the status.
  if (std::optional<std::string> apiErr = ExtractGeminiAPIError(*resp))
    return Fail(ScrubSecret(StrCat("Gemini API error: ", *apiErr), key), GeminiErrorCode(200, *resp));

  Result<std::string> text = ExtractGeminiText(*resp);
  if (!text) return std::unexpected(text.error());
  std::optional<json::object> usage = ExtractGeminiUsageMetrics(*resp);

  // Sent only after the text has been extracted, so a run that fails earlier never reports 100
  // percent.
  job.onProgress(ProgressMsg(job.id, "complete", 100, kGeminiElapsed, ""));
  ProviderResult result;
  result.Text = std::move(*text);
  if (usage) result.Metrics = std::move(*usage);
  return result;
}

Result<ProviderResult> RunGeminiGeneration(const Job& job, const GeminiOptions& opts) {
  if (log::Enabled(log::Level::Info)) {
    // The image members are logged only as present or not, which keeps their contents and the file
    // path out of the log.
    log::Info("gemini job start", {{"id", job.id},
                                   {"model", StringParam(job.params, "model", "")},
                                   {"has_image_path", nonBlankText(job.params, "imagePath")},
                                   {"has_image_data", nonBlankText(job.params, "imageData")},
                                   {"has_reference_file", nonBlankText(job.params, "referenceFile")}});
  }

  // Read once: a key changed while the job runs applies to the next job.
  const std::string key = job.prefs.Keys().Gemini;
  // Checked before the "starting" message, so a job without a key fails without having reported
  // progress.
  if (key.empty()) return Fail("Google Gemini API key not configured", ErrorCode::Auth);

  const std::string mode = InferGeminiMode(job.params);
  job.onProgress(ProgressMsg(job.id, "starting", 0, kGeminiElapsed, ""));
  Result<ProviderResult> result = mode == "text" ? RunGeminiText(job, key, opts) : RunGeminiImage(job, key, opts);
  // Whatever a reply or a failing exchange put into the error, the key does not leave the provider.
  if (!result) return std::unexpected(ScrubSecret(std::move(result.error()), key));
  return result;
}

}  // namespace sidecar
