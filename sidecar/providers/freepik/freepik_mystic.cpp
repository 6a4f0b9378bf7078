// Mystic image generation: a prompt, optional structure and style references, and a ratio chosen
// from Mystic's fixed set.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <utility>

#include "sidecar/base/os.hpp"
#include "sidecar/base/params.hpp"
#include "sidecar/base/preferences.hpp"
#include "sidecar/base/text.hpp"
#include "sidecar/http/download.hpp"
#include "sidecar/providers/freepik/freepik.hpp"
#include "sidecar/providers/images.hpp"

namespace sidecar {

namespace json = boost::json;

namespace {

// Builds a Mystic generation request from a job's parameters and runs it as a Freepik task.
// BuildMysticRequest insists on a prompt, gives defaults to the other settings, and uses
// ChooseMysticAspectRatio and GetOptionalReferenceData for the parts that have several possible
// sources. The two constant tables serve the ratio choice: one translates an exact ratio text, the
// other finds the closest shape for measured dimensions. RunMysticGeneration reports progress and
// submits only after the payload has been built without error.
struct RatioName {
  std::string_view ratio;  // as the desktop application writes it
  std::string_view name;
};

// Names here and in kMysticRatioOptions must stay the same set; otherwise a ratio could be reached
// by its text but not by dimensions, or the reverse.
constexpr std::array<RatioName, 13> kMysticRatioMap = {{
    {"1:1", "square_1_1"},
    {"4:3", "classic_4_3"},
    {"3:4", "traditional_3_4"},
    {"16:9", "widescreen_16_9"},
    {"9:16", "social_story_9_16"},
    {"20:9", "smartphone_horizontal_20_9"},
    {"9:20", "smartphone_vertical_9_20"},
    {"3:2", "standard_3_2"},
    {"2:3", "portrait_2_3"},
    {"2:1", "horizontal_2_1"},
    {"1:2", "vertical_1_2"},
    {"5:4", "social_5_4"},
    {"4:5", "social_post_4_5"},
}};

struct MysticRatioOption {
  std::string_view name;
  double value;  // width / height
};

// The order decides ties: an earlier option wins.
constexpr std::array<MysticRatioOption, 13> kMysticRatioOptions = {{
    {"square_1_1", 1.0},
    {"horizontal_2_1", 2.0},
    {"widescreen_16_9", 16.0 / 9.0},
    {"classic_4_3", 4.0 / 3.0},
    {"standard_3_2", 1.5},
    {"social_5_4", 1.25},
    {"smartphone_horizontal_20_9", 20.0 / 9.0},
    {"traditional_3_4", 0.75},
    {"portrait_2_3", 2.0 / 3.0},
    {"social_post_4_5", 0.8},
    {"social_story_9_16", 0.5625},
    {"vertical_1_2", 0.5},
    {"smartphone_vertical_9_20", 0.45},
}};

constexpr std::string_view kDefaultRatio = "square_1_1";

// The comparison is exact, so "16:9" is found but "16x9" is not. An empty text matches nothing,
// which lets the caller go on to its next source.
std::optional<std::string_view> mysticNameForRatio(std::string_view ratio) {
  for (const RatioName& r : kMysticRatioMap) {
    if (r.ratio == ratio) return r.name;
  }
  return std::nullopt;
}

// Closeness is the plain difference between width / height values. For 1920 by 1200 the ratio is
// 1.6: standard_3_2 is 0.1 away and widescreen_16_9 about 0.18, so standard_3_2 is returned.
std::string_view nearestRatioName(double ratio) {
  const MysticRatioOption* best = &kMysticRatioOptions[0];
  double bestDiff = std::abs(ratio - best->value);
  for (const MysticRatioOption& opt : kMysticRatioOptions) {
    const double diff = std::abs(ratio - opt.value);
    // Strictly less keeps the earlier option on a tie: 1.125 lies 0.125 from both 1.0 and 1.25,
    // and square_1_1 wins.
    if (diff < bestDiff) {
      best = &opt;
      bestDiff = diff;
    }
  }
  return best->name;
}

// The whole content of a regular file; nothing for anything that cannot be read (other kinds of
// file are refused, since reading a FIFO might never end).
std::optional<std::string> readWholeFile(const std::string& path) {
  Result<std::string> data = ReadRegularFile(path);
  if (!data) return std::nullopt;
  return std::move(*data);
}

// The member as a text of at least one character, untrimmed; empty otherwise.
std::string_view rawText(const json::object& params, std::string_view key) {
  const json::value* v = params.if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  // The view points into params, so it is valid only while that object lives and the member is
  // unchanged.
  return std::string_view(v->get_string().data(), v->get_string().size());
}

}  // namespace

// Sources are tried in order: the requested ratio, the detected ratio text, the detected
// dimensions, then square. An unlisted request such as "21:9" is no error; it just falls through
// to the next source.
std::string ChooseMysticAspectRatio(const json::object& params) {
  if (auto name = mysticNameForRatio(StringParam(params, "aspectRatio", ""))) return std::string(*name);

  const json::value* detected = params.if_contains("detectedAspectRatio");
  if (detected != nullptr && detected->is_object()) {
    const json::object& d = detected->get_object();
    if (std::string_view ratio = rawText(d, "ratioString"); !ratio.empty()) {
      if (auto name = mysticNameForRatio(ratio)) return std::string(*name);
    }
    // Reached also when ratioString is present but unlisted: "7:5" with 1400 by 1000 gives 1.4,
    // and the nearest option is classic_4_3.
    const double width = FloatParamFromMap(d, "width");
    const double height = FloatParamFromMap(d, "height");
    // Both must be positive, which also keeps a zero height out of the division.
    if (width > 0 && height > 0) return std::string(nearestRatioName(width / height));
  }
  return std::string(kDefaultRatio);
}

// Inline data wins over a path, and the path is not looked at when inline text is present. No
// value means either that no reference was given or that its file could not be read; the caller
// leaves the reference out in both cases.
std::optional<std::string> GetOptionalReferenceData(const json::object& params, std::string_view base64Key,
                                                    std::string_view pathKey) {
  if (std::string_view text = rawText(params, base64Key); !text.empty()) {
    DataURL parsed = ParseDataURL(text);
    // For a data URL only the parsed data is returned, without the prefix. Text that does not
    // parse as one, or that names no MIME type, is passed on unchanged.
    if (parsed.ok && !parsed.mimeType.empty()) return std::move(parsed.data);
    return std::string(text);
  }
  if (std::string_view path = rawText(params, pathKey); !path.empty()) {
    // A reference file belongs to the user: it is read but never removed.
    std::optional<std::string> bytes = readWholeFile(CleanPath(path));
    if (!bytes) return std::nullopt;
    // File bytes are encoded here so that they fit in the JSON payload as text.
    return Base64Encode(*bytes);
  }
  return std::nullopt;
}

Result<FreepikPayload> BuildMysticRequest(const json::object& params) {
  FreepikPayload p;
  std::string prompt = StringParam(params, "prompt", "");
  if (prompt.empty()) return Fail("Mystic prompt is required", ErrorCode::InvalidRequest);
  p["prompt"] = std::move(prompt);
  p["resolution"] = ToLowerASCII(StringParam(params, "resolution", "2k"));
  p["aspect_ratio"] = ChooseMysticAspectRatio(params);
  p["model"] = StringParam(params, "mysticModel", "realism");
  p["engine"] = StringParam(params, "engine", "automatic");
  p["creative_detailing"] = IntOr(params, "creativeDetailing", 33);

  // Only a JSON true sets the field; the string "true" or the number 1 leaves it out.
  if (const json::value* fixed = params.if_contains("fixedGeneration");
      fixed != nullptr && fixed->is_bool() && fixed->get_bool())
    p["fixed_generation"] = true;

  // The strength goes along only with a structure reference, so structureStrength alone changes
  // nothing.
  if (auto ref = GetOptionalReferenceData(params, "structureReferenceBase64", "structureReference")) {
    p["structure_reference"] = std::move(*ref);
    p["structure_strength"] = IntOr(params, "structureStrength", 50);
  }
  // In the same way, adherence and hdr are sent only beside a style reference.
  if (auto ref = GetOptionalReferenceData(params, "styleReferenceBase64", "styleReference")) {
    p["style_reference"] = std::move(*ref);
    p["adherence"] = IntOr(params, "adherence", 50);
    p["hdr"] = IntOr(params, "hdr", 50);
  }
  return p;
}

Result<ProviderResult> RunMysticGeneration(const Job& job, const std::string& key, const FreepikOptions& opts) {
  Result<FreepikPayload> payload = BuildMysticRequest(job.params);
  if (!payload) return std::unexpected(payload.error());
  job.onProgress(ProgressMsg(job.id, "processing", 10, "0s", "Submitting Mystic generation..."));

  // The poll base ends in a slash so that a task ID can follow, the same form isConfiguredTask
  // expects for "mystic" records; change both together.
  return RunFreepikTask(job, key, opts.mysticBaseURL + "/mystic", std::move(*payload),
                        StrCat(opts.mysticBaseURL, "/mystic/"), true, opts);
}

}  // namespace sidecar
