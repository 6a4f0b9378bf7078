// The primary input image of a job, data URLs, and saving base64 image data as a result file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "sidecar/base/error.hpp"
#include "sidecar/http/download.hpp"

namespace sidecar {

// Image bytes in standard base64 and their MIME type.
struct PrimaryImage {
  std::string data;
  std::string mimeType;
};

// Takes the primary image from `imagePath` (a hand-off file, deleted after the first read attempt),
// `imageData`, `imageBase64` or `referenceFile`, the first that yields data. Errors: "read image
// file %q: %w", "invalid referenceFile data URL", "missing primary image data".
Result<PrimaryImage> GetPrimaryImageData(const boost::json::object& params);

struct DataURL {
  std::string mimeType;
  std::string data;
  bool ok = false;
};

// Splits "data:<mime>[;params],<data>". A text without the "data:" prefix is bare base64 data with
// an empty MIME type. Fails (ok false) only for a data URL without a comma. Data is never decoded.
DataURL ParseDataURL(std::string_view raw);

// Decodes `data` and writes it into `cacheDir` as "<prefix>_<ms><ext>" (ext from `mimeType`:
// ".jpg", ".webp" or ".png"). The file appears under its final name only whole, and never replaces
// another file. Errors: "create cache dir: %w", "decode base64 image: %w", "write image file: %w".
Result<DownloadedFile> SaveBase64Image(std::string_view data, std::string_view mimeType, const std::string& cacheDir,
                                       std::string_view prefix);

// The results a service named, saved into `cacheDir` in their order: a "data:" URL (some models
// answer a file that way) is decoded and saved like a download, the others are downloaded by
// `rules` (DownloadImages). More than kMaxResultsPerJob fail with code Service.
Result<std::vector<DownloadedFile>> SaveResults(const Context& ctx, const std::vector<std::string>& urls,
                                                const std::string& cacheDir, ResultURLRules rules);

// The last element of a slash-separated path, trailing slashes ignored; "." for an empty path.
std::string BaseName(std::string_view path);

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string Base64Encode(std::string_view bytes);

// Decodes standard base64 with "=" padding required. Carriage returns and line feeds are skipped
// anywhere; any other character outside the alphabet, missing or misplaced padding fails with
// "illegal base64 data at input byte %d".
Result<std::string> Base64DecodeStrict(std::string_view text);

}  // namespace sidecar
