// Gemini image mode: the model and its aspect ratios, the request, and saving the reply's image.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

#include "sidecar/base/json_write.hpp"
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

// Runs one image job from its parameters to a saved file. RunGeminiImage settles the model first,
// because the allowed aspect ratios and the number of reference images both depend on it, then has
// the request body written, sends it through CallGemini and saves the first image of the reply.
// Base64 is passed along as views into the job's parameters, the primary image or the parsed
// reply, so each of those owners must outlive the step that reads it. Failures come back as errors
// in the result, and the first one ends the run.
constexpr std::string_view kFlashImageModelName = "Nano Banana 2 (Gemini)";
constexpr std::string_view kFlashImageModel = "gemini-3.1-flash-image-preview";
constexpr std::string_view kProImageModel = "gemini-3-pro-image-preview";

// Both limits count entries of `referenceFilesBase64` only; the primary image is sent in addition
// to them.
constexpr std::size_t kFlashReferenceLimit = 13;
constexpr std::size_t kOtherReferenceLimit = 9;

constexpr std::string_view kDefaultImagePrompt = "enhance this image";
constexpr std::string_view kDefaultSafetyThreshold = "BLOCK_ONLY_HIGH";
constexpr std::string_view kSafetyCategories[] = {"HARM_CATEGORY_HARASSMENT", "HARM_CATEGORY_HATE_SPEECH",
                                                  "HARM_CATEGORY_SEXUALLY_EXPLICIT", "HARM_CATEGORY_DANGEROUS_CONTENT"};

// Larger than any distance between real ratios.
constexpr double kNoDistance = 1000000000;

// A decimal number filling the whole piece, else 0.
double ratioPiece(std::string_view piece) {
  double v = 0;
  // from_chars stops at the first character it cannot use, so "16x" reads 16 but leaves `end`
  // short of the piece and gives 0. An empty piece fails with an error code and gives 0 too.
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
  if (ec != std::errc() || end != piece.data() + piece.size()) return 0;
  return v;
}

// Writes one complete part object and no comma; the caller separates the parts.
void appendInlineData(std::string& out, const GeminiInlinePart& part) {
  out.append(R"({"inlineData":{"mimeType":)");
  AppendJsonString(out, part.mimeType);
  out.append(R"(,"data":)");
  AppendJsonString(out, part.data);
  out.append("}}");
}

}  // namespace

GeminiImageModel ChooseGeminiImageModel(const json::object& params) {
  // A case-sensitive substring match, so text around the name does no harm. Every other value, a
  // missing one included, falls through to the pro model.
  if (StringParam(params, "model", "").find(kFlashImageModelName) != std::string::npos) {
    return {std::string(kFlashImageModel),
            {"1:1", "1:4", "1:8", "2:3", "3:2", "3:4", "4:1", "4:3", "4:5", "5:4", "8:1", "9:16", "16:9", "21:9"}};
  }
  return {std::string(kProImageModel), {"1:1", "2:3", "3:2", "3:4", "4:3", "4:5", "5:4", "9:16", "16:9", "21:9"}};
}

// Never fails: " 4k " becomes "4K", while an empty or unknown size such as "8K" becomes "2K".
std::string NormalizeGeminiImageSize(std::string_view raw) {
  std::string size = ToUpperASCII(TrimSpace(raw));
  if (size == "1K" || size == "4K") return size;
  return "2K";
}

// Tries the sources from most to least specific: the ratio asked for, the detected ratio's own
// string, then the detected width and height. A string outside `supported` is passed over rather
// than refused, so the next source decides.
std::string ChooseGeminiAspectRatio(const json::object& params, const std::vector<std::string>& supported) {
  std::string explicitRatio = StringParam(params, "aspectRatio", "");
  if (!explicitRatio.empty() && ContainsString(supported, explicitRatio)) return explicitRatio;

  const json::value* detectedValue = params.if_contains("detectedAspectRatio");
  if (const json::object* detected = detectedValue != nullptr ? detectedValue->if_object() : nullptr) {
    const json::value* ratio = detected->if_contains("ratioString");
    if (ratio != nullptr && ratio->is_string() && ContainsString(supported, std::string_view(ratio->get_string())))
      return std::string(ratio->get_string());
    const double width = FloatParamFromMap(*detected, "width");
    const double height = FloatParamFromMap(*detected, "height");
    // Both must be positive, which also rules out dividing by zero. 1920 by 1080 gives 1.778 and
    // so "16:9".
    if (width > 0 && height > 0) return NearestRatio(width / height, supported);
  }
  // Both models list "1:1", so this fallback is valid for either.
  return "1:1";
}

std::string NearestRatio(double actual, const std::vector<std::string>& supported) {
  std::string best = "1:1";
  double bestDistance = kNoDistance;
  for (const std::string& ratio : supported) {
    const std::size_t colon = ratio.find(':');
    if (colon == std::string::npos || ratio.find(':', colon + 1) != std::string::npos) continue;
    const double w = ratioPiece(std::string_view(ratio).substr(0, colon));
    const double h = ratioPiece(std::string_view(ratio).substr(colon + 1));
    // Zero is also what ratioPiece gives for a height it cannot read, so such an entry is skipped
    // instead of dividing by zero.
    if (h == 0) continue;
    const double distance = std::fabs(actual - w / h);
    if (distance < bestDistance) {  // on a tie the earlier ratio stays
      best = ratio;
      bestDistance = distance;
    }
  }
  return best;
}

std::vector<GeminiInlinePart> BuildGeminiReferenceParts(const json::object& params, std::string_view modelID) {
  std::vector<GeminiInlinePart> parts;
  const json::value* refs = params.if_contains("referenceFilesBase64");
  if (refs == nullptr || !refs->is_array()) return parts;
  // The flash model's ID contains "flash" and gets 13 entries; the pro model's does not and gets
  // 9.
  const std::size_t limit =
      modelID.find("flash") != std::string_view::npos ? kFlashReferenceLimit : kOtherReferenceLimit;
  const json::array& entries = refs->get_array();
  // Entries past the limit are not looked at; a skipped entry still takes its place in the count.
  for (std::size_t i = 0; i < entries.size() && i < limit; ++i) {
    const json::string* text = entries[i].if_string();
    if (text == nullptr || text->empty()) continue;
    // The views returned point into this string inside `params`, so `params` must stay alive and
    // unchanged while the parts are in use.
    const std::string_view raw(*text);
    DataURL split = ParseDataURL(raw);
    if (!split.ok) continue;
    // The data is the tail of the entry: keep a view of it rather than the split copy.
    parts.push_back({std::move(split.mimeType), raw.substr(raw.size() - split.data.size())});
  }
  return parts;
}

Result<std::string> BuildGeminiImagePayload(const GeminiImageRequest& req, const GeminiInlinePart& primary,
                                            const std::vector<GeminiInlinePart>& references) {
  if (!std::isfinite(req.temperature)) {
    const char* spelled = std::isnan(req.temperature) ? "NaN" : req.temperature > 0 ? "+Inf" : "-Inf";
    // Only the job's parameters can make the temperature a number JSON cannot spell.
    return Fail(StrCat("marshal Gemini payload: unsupported value: ", spelled), ErrorCode::InvalidRequest);
  }
  // Sized up front so that the images are copied into the body once, without regrowth. Escaping
  // can make a text up to six times longer; base64 needs none.
  std::size_t size =
      1024 + 6 * (req.prompt.size() + req.imageSize.size() + req.aspectRatio.size() + 4 * req.safetyThreshold.size());
  // The 64 covers an image's fixed text: 36 characters of keys and braces, 4 quotes around the two
  // values and a comma, 41 in all.
  size += 64 + primary.data.size() + 6 * primary.mimeType.size();
  for (const GeminiInlinePart& p : references) size += 64 + p.data.size() + 6 * p.mimeType.size();

  std::string body;
  body.reserve(size);
  // Has to follow the reserve, which fixes the block, and precede the first append, which starts
  // touching its pages.
  AdviseHugePages(body.data(), body.capacity());
  body.append(R"({"contents":[{"parts":[{"text":)");
  AppendJsonString(body, req.prompt);
  body.append("},");
  appendInlineData(body, primary);
  for (const GeminiInlinePart& ref : references) {
    body.push_back(',');
    appendInlineData(body, ref);
  }
  body.append(R"(]}],"generationConfig":{"responseModalities":["TEXT","IMAGE"],"temperature":)");
  AppendJsonNumber(body, req.temperature);
  body.append(R"(,"imageConfig":{"imageSize":)");
  AppendJsonString(body, req.imageSize);
  body.append(R"(,"aspectRatio":)");
  AppendJsonString(body, req.aspectRatio);
  // Closes `imageConfig` only. The seed belongs to `generationConfig`, which stays open until the
  // safety settings begin.
  body.push_back('}');
  if (req.seed) {
    body.append(R"(,"seed":)");
    AppendJsonInt(body, *req.seed);
  }
  body.append(R"(},"safetySettings":[)");
  bool first = true;
  for (std::string_view category : kSafetyCategories) {
    if (!first) body.push_back(',');
    first = false;
    body.append(R"({"category":)");
    AppendJsonString(body, category);
    body.append(R"(,"threshold":)");
    // The one threshold is written for each of the four categories, hence its factor of 4 in the
    // size estimate.
    AppendJsonString(body, req.safetyThreshold);
    body.push_back('}');
  }
  body.append("]}");
  return body;
}

Result<DownloadedFile> ExtractAndSaveGeminiImage(const json::object& resp, const std::string& cacheDir) {
  constexpr std::string_view kNoImage = "failed to extract image data from Gemini response";
  // Comes before the search for an image, so that a picture left in a filtered reply is not saved
  // as the result.
  if (std::optional<Error> withheld = GeminiWithheldReply(resp, std::string(kNoImage)))
    return std::unexpected(std::move(*withheld));
  // Views into the reply: the image's base64 is not copied before it is decoded.
  std::optional<std::pair<std::string_view, std::string_view>> image;  // data, MIME type
  VisitGeminiParts(resp, [&image](const json::object& part) {
    const json::value* inlineData = part.if_contains("inlineData");
    const json::object* inlineObj = inlineData != nullptr ? inlineData->if_object() : nullptr;
    const json::value* data = inlineObj != nullptr ? inlineObj->if_contains("data") : nullptr;
    // Returning false moves on to the next part, which passes over the text parts that the "TEXT"
    // modality allows beside the image.
    if (data == nullptr || !data->is_string() || data->get_string().empty()) return false;
    const json::value* mime = inlineObj->if_contains("mimeType");
    image.emplace(std::string_view(data->get_string()),
                  mime != nullptr && mime->is_string() ? std::string_view(mime->get_string()) : std::string_view());
    return true;
  });
  if (!image) return std::unexpected(GeminiEmptyReplyError(resp, std::string(kNoImage)));
  return SaveBase64Image(image->first, image->second, cacheDir, "gemini_generated");
}

Result<ProviderResult> RunGeminiImage(const Job& job, std::string_view key, const GeminiOptions& opts) {
  Result<PrimaryImage> primary = GetPrimaryImageData(job.params);
  if (!primary) return std::unexpected(primary.error());

  const GeminiImageModel model = ChooseGeminiImageModel(job.params);
  GeminiImageRequest req;
  req.prompt = StringParam(job.params, "prompt", kDefaultImagePrompt);
  req.imageSize = NormalizeGeminiImageSize(StringParam(job.params, "resolution", "2K"));
  req.aspectRatio = ChooseGeminiAspectRatio(job.params, model.supported);
  req.temperature = FloatParam(job.params, "temperature", 1.0);
  // A seed of 0 is sent; a negative one counts as none, and the field is left out.
  if (const IntParamResult seed = IntParam(job.params, "seed"); seed.found && seed.value >= 0) req.seed = seed.value;
  req.safetyThreshold = StringParam(job.params, "safety_filter_level", kDefaultSafetyThreshold);
  const std::vector<GeminiInlinePart> references = BuildGeminiReferenceParts(job.params, model.modelID);

  job.onProgress(ProgressMsg(job.id, "processing", 25, kGeminiElapsed, "Calling Gemini image model..."));
  Result<std::string> body = BuildGeminiImagePayload(req, {primary->mimeType, primary->data}, references);
  if (!body) return std::unexpected(body.error());
  // Must come after the body is built, since the part handed to BuildGeminiImagePayload only views
  // this string.
  primary->data = std::string();  // the body now holds the only copy the call needs

  // Only the call watches ctx: once the reply is here, the image is saved even if the job was
  // cancelled meanwhile.
  Result<json::object> resp =
      CallGemini(job.ctx, opts.baseURL, key, model.modelID, std::move(*body), [&](std::string logs) {
        // Wait notices repeat 25 percent, so a refused call changes the message but not the
        // progress.
        job.onProgress(ProgressMsg(job.id, "processing", 25, kGeminiElapsed, std::move(logs)));
      });
  if (!resp) return std::unexpected(resp.error());
  // CallGemini turns statuses of 400 and above into errors, but a lower status can still carry an
  // `error` object. Passing 200 makes GeminiErrorCode use that object's own code, and the key is
  // scrubbed here because CallGemini scrubs only the errors it returns itself.
  if (std::optional<std::string> apiErr = ExtractGeminiAPIError(*resp))
    return Fail(ScrubSecret(StrCat("Gemini API error: ", *apiErr), key), GeminiErrorCode(200, *resp));

  job.onProgress(ProgressMsg(job.id, "downloading", 90, kGeminiElapsed, "Saving generated image..."));
  Result<DownloadedFile> saved = ExtractAndSaveGeminiImage(*resp, job.prefs.AiCacheDir());
  if (!saved) return std::unexpected(saved.error());

  ProviderResult result;
  result.Files.push_back(std::move(*saved));
  if (std::optional<json::object> usage = ExtractGeminiUsageMetrics(*resp)) result.Metrics = std::move(*usage);
  return result;
}

}  // namespace sidecar
