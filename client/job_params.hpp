// Turns the command line of one "generate" into the provider and params of a job: a params object
// from a file (or standard input), then the convenience flags on top of it, each written where the
// chosen provider reads it.
#pragma once

#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "sidecar/base/error.hpp"

namespace orvane::client {

inline constexpr const char* kProviders[] = {"replicate", "freepik", "gemini"};
// The values the --scale and --resolution flags take (a resolution in either case).
inline constexpr std::string_view kScales[] = {"2x", "4x", "8x", "16x"};
inline constexpr std::string_view kResolutions[] = {"1k", "2k", "4k"};
// The values --mode takes: Freepik's engines, then Gemini's modes.
inline constexpr std::string_view kModes[] = {"magnific", "mystic", "image", "text"};
// The placeholder a Replicate model input holds where the sidecar puts the primary image.
inline constexpr const char* kReplicateImageSentinel = "data:image/jpeg;base64,__QV_IMAGE_B64__";

struct JobFlags {
  std::string provider;
  std::string paramsFile;  // "-" for standard input
  std::string prompt, model, image, ratio, scale, mode, resolution, version, input, imageKey = "image";
  std::vector<std::string> sets;  // key=value, the value read as JSON when it parses, else as text
  int repeat = 1;
};

struct JobRequest {
  std::string provider;
  boost::json::object params;
  // The user's picture, from --image or an "imagePath" of the params; each job sends a copy of its
  // own as "imagePath", since the sidecar deletes what it reads.
  std::optional<std::string> imageFile;
  std::string label;  // shown beside the bar; empty: the job id and provider
};

// Errors are one-line texts naming the flag or file at fault; `stdinStream` serves "--params -".
// The flags' values and each provider's required inputs (a model, a picture, a prompt) are checked
// here, so that a job the sidecar cannot run is never sent.
sidecar::Result<JobRequest> BuildJob(const JobFlags& flags, std::istream& stdinStream);

}  // namespace orvane::client
