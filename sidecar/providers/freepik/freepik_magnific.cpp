// Magnific upscaling: the job's primary image sent to one of three upscaler variants.
#include <utility>

#include "sidecar/base/params.hpp"
#include "sidecar/base/preferences.hpp"
#include "sidecar/base/text.hpp"
#include "sidecar/http/download.hpp"
#include "sidecar/providers/freepik/freepik.hpp"
#include "sidecar/providers/images.hpp"

namespace sidecar {

namespace json = boost::json;

namespace {

// Turns a job's parameters into an upscale request and runs it as a Freepik task.
// RunMagnificGeneration gets the primary image first, and a failure there ends the job before a
// request is built or progress reported. BuildMagnificRequest then picks the variant, fills in
// that variant's own fields with defaults for missing ones, and hands back the payload with the
// submit and poll addresses that RunFreepikTask needs.
enum class MagnificVariant { PrecisionV1, PrecisionV2, Classic };

MagnificVariant chooseVariant(const json::object& params) {
  const std::string variant = ToLowerASCII(StringParam(params, "variant", ""));
  // Matched as a lower-cased substring with a space, so "Magnific Precision V2" counts, while
  // "precision_v2" is recognised only in "variant".
  const std::string model = ToLowerASCII(StringParam(params, "model", ""));
  // Precision v1 first: a job that names both precision variants gets v1.
  if (variant == "precision_v1" || model.find("precision v1") != std::string::npos) return MagnificVariant::PrecisionV1;
  if (variant == "precision_v2" || model.find("precision v2") != std::string::npos) return MagnificVariant::PrecisionV2;
  return MagnificVariant::Classic;
}

// "4x" gives 4; only a lower-case "x" is taken off, and anything that is not an integer gives 2.
std::int64_t precisionScale(const json::object& params) {
  std::string scale = StringParam(params, "scale", "2x");
  if (scale.ends_with('x')) scale.pop_back();
  return ToIntFromString(scale, 2);
}

}  // namespace

MagnificRequest BuildMagnificRequest(const json::object& params, std::string imageData, std::string_view baseURL) {
  MagnificRequest req;
  FreepikPayload& p = req.payload;
  switch (chooseVariant(params)) {
    case MagnificVariant::PrecisionV1:
      // This variant gets no scale_factor, so the job's "scale" has no effect here. Its sharpen
      // default is 50, against 7 for v2.
      req.endpoint = StrCat(baseURL, "/image-upscaler-precision");
      p["sharpen"] = IntOr(params, "sharpen", 50);
      p["smart_grain"] = IntOr(params, "smartGrain", 7);
      p["ultra_detail"] = IntOr(params, "ultraDetail", 30);
      break;
    case MagnificVariant::PrecisionV2:
      req.endpoint = StrCat(baseURL, "/image-upscaler-precision-v2");
      p["sharpen"] = IntOr(params, "sharpen", 7);
      p["smart_grain"] = IntOr(params, "smartGrain", 7);
      p["ultra_detail"] = IntOr(params, "ultraDetail", 30);
      p["flavor"] = StringParam(params, "precisionFlavor", "sublime");
      // An integer here, while Classic sends text: "4x" becomes 4 for this endpoint.
      p["scale_factor"] = precisionScale(params);
      break;
    case MagnificVariant::Classic:
      req.endpoint = StrCat(baseURL, "/image-upscaler");
      p["scale_factor"] = StringParam(params, "scale", "2x");  // sent as written, e.g. "4x"
      p["engine"] = StringParam(params, "engine", "magnific_sparkle");
      p["optimized_for"] = StringParam(params, "optimizedFor", "standard");
      p["creativity"] = IntOr(params, "creativity", 0);
      p["hdr"] = IntOr(params, "hdr", 0);
      p["resemblance"] = IntOr(params, "resemblance", 0);
      p["fractality"] = IntOr(params, "fractality", 0);
      // An empty prompt leaves the field out instead of sending an empty string.
      if (std::string prompt = StringParam(params, "prompt", ""); !prompt.empty()) p["prompt"] = std::move(prompt);
      break;
  }
  p["image"] = std::move(imageData);
  // The slash lets a task ID follow directly. isConfiguredTask accepts a journal record only if
  // its URL has this form, so a new or renamed endpoint must be added to its list too, or such
  // tasks are dropped when settled.
  req.pollBase = req.endpoint + "/";
  return req;
}

Result<ProviderResult> RunMagnificGeneration(const Job& job, const std::string& key, const FreepikOptions& opts) {
  Result<PrimaryImage> image = GetPrimaryImageData(job.params);
  if (!image) return std::unexpected(image.error());

  MagnificRequest req = BuildMagnificRequest(job.params, std::move(image->data), opts.magnificBaseURL);
  job.onProgress(ProgressMsg(job.id, "processing", 10, "0s", "Submitting Freepik upscaler request..."));

  return RunFreepikTask(job, key, req.endpoint, std::move(req.payload), req.pollBase, false, opts);
}

}  // namespace sidecar
