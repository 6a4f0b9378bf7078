#include "client/job_params.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iterator>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "client/errno_text.hpp"
#include "sidecar/base/os.hpp"
#include "sidecar/base/text.hpp"

namespace orvane::client {
namespace {

namespace json = boost::json;
using sidecar::Fail;
using sidecar::StrCat;

sidecar::Result<json::object> readParams(const std::string& file, std::istream& in) {
  std::string text;
  if (file == "-") {
    text.assign(std::istreambuf_iterator<char>(in), {});
  } else {
    auto read = sidecar::ReadWholeFile(file);
    if (!read) return Fail(StrCat("--params: ", read.error().message));
    text = std::move(*read);
  }
  const std::string where = file == "-" ? "standard input" : file;
  boost::system::error_code ec;
  json::value parsed = json::parse(text, ec);
  if (ec) return Fail(StrCat("--params: ", where, " is not JSON: ", ec.message()));
  if (!parsed.is_object()) return Fail(StrCat("--params: ", where, " must hold one JSON object"));
  return std::move(parsed.get_object());
}

// The picture `path` (named by `flag`) as a job will read it, checked before any job starts: the
// sidecar would find an unreadable one only once the job had begun, and a folder or a device is
// no picture whatever its permissions.
sidecar::Result<std::string> checkPicture(std::string_view flag, const std::string& path) {
  struct stat st {};
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0)
    return Fail(
        StrCat(flag, ": ", path, ": ", errno == ENOENT || errno == ENOTDIR ? "no such file" : ErrnoText(errno)));
  const char* kind = S_ISDIR(st.st_mode)    ? "a directory"
                     : S_ISCHR(st.st_mode)  ? "a character device"
                     : S_ISBLK(st.st_mode)  ? "a block device"
                     : S_ISFIFO(st.st_mode) ? "a named pipe"
                     : S_ISSOCK(st.st_mode) ? "a socket"
                                            : nullptr;
  if (kind != nullptr) return Fail(StrCat(flag, ": ", path, ": is ", kind, ", not a picture"));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(StrCat(flag, ": ", path, ": ", ErrnoText(errno)));
  ::close(fd);
  std::error_code ec;
  return std::filesystem::absolute(path, ec).string();
}

void setIf(json::object& object, std::string_view key, const std::string& value) {
  if (!value.empty()) object[key] = value;
}

bool presentText(const json::object& object, std::string_view key) {
  const json::value* member = object.if_contains(key);
  return member != nullptr && member->is_string() && !member->get_string().empty();
}

// The values a flag takes, checked before anything is sent: the sidecar would quietly fall back to
// its default for most of them (a "3x" scale is sent as written and refused by the service).
sidecar::Result<void> checkFlagValues(const JobFlags& flags) {
  if (!flags.mode.empty()) {
    if (flags.provider == "replicate")
      return Fail("--mode applies to freepik (magnific, mystic) and gemini (image, text)");
    const bool freepik = flags.provider == "freepik";
    const bool known = freepik ? (flags.mode == "magnific" || flags.mode == "mystic")
                               : (flags.mode == "image" || flags.mode == "text");
    if (!known)
      return Fail(StrCat("--mode ", sidecar::GoQuote(flags.mode), ": expected ",
                         freepik ? "magnific or mystic" : "image or text", " for ", flags.provider));
  }
  if (!flags.scale.empty()) {
    if (flags.provider != "freepik") return Fail("--scale applies to freepik (Magnific): 2x, 4x, 8x or 16x");
    if (std::ranges::find(kScales, flags.scale) == std::end(kScales))
      return Fail(StrCat("--scale ", sidecar::GoQuote(flags.scale), ": expected 2x, 4x, 8x or 16x"));
  }
  if (!flags.resolution.empty()) {
    if (flags.provider == "replicate") return Fail("--resolution applies to freepik (Mystic) and gemini: 1k, 2k or 4k");
    if (std::ranges::find(kResolutions, sidecar::ToLowerASCII(flags.resolution)) == std::end(kResolutions))
      return Fail(StrCat("--resolution ", sidecar::GoQuote(flags.resolution), ": expected 1k, 2k or 4k"));
  }
  return {};
}

// The sidecar closes a connection that sends a message over 32 MiB (1009): a job that big is refused
// here, before any job of the run is sent. The margin holds the rest of the generate message.
constexpr std::size_t kMaxMessageBytes = 32u << 20;
constexpr std::size_t kMessageMargin = 4096;

// Whether the sidecar will run this Freepik job as a Mystic generation rather than Magnific.
bool mysticJob(const json::object& params) {
  const json::value* mode = params.if_contains("mode");
  const json::value* model = params.if_contains("model");
  return (mode != nullptr && mode->is_string() && sidecar::ToLowerASCII(std::string(mode->get_string())) == "mystic") ||
         (model != nullptr && model->is_string() &&
          sidecar::ToLowerASCII(std::string(model->get_string())).find("mystic") != std::string::npos);
}

// What each provider cannot run without, named by the flag that gives it. The sidecar would start
// the job and end it in an error ("missing primary image data") after the user has waited.
sidecar::Result<void> checkRequiredInputs(const std::string& provider, const json::object& params, bool picture) {
  picture = picture || presentText(params, "imagePath") || presentText(params, "imageData") ||
            presentText(params, "imageBase64") || presentText(params, "referenceFile");
  if (provider == "replicate") {
    if (!presentText(params, "modelId")) return Fail("replicate needs --model owner/name (the model to run)");
    return {};
  }
  if (provider == "gemini") {
    if (!picture) return Fail("gemini needs a picture: --image FILE (or imageData in --params)");
    return {};
  }
  // Freepik: the engine the sidecar will choose, by the same rule.
  const bool mystic = mysticJob(params);
  if (mystic && !presentText(params, "prompt")) return Fail("freepik mystic needs --prompt TEXT");
  if (!mystic && !picture) return Fail("freepik magnific needs a picture: --image FILE (or imageData in --params)");
  return {};
}

}  // namespace

sidecar::Result<JobRequest> BuildJob(const JobFlags& f, std::istream& stdinStream) {
  if (std::ranges::find(kProviders, f.provider) == std::end(kProviders))
    return Fail(StrCat("unknown provider ", sidecar::GoQuote(f.provider), " (expected replicate, freepik or gemini)"));
  if (auto checked = checkFlagValues(f); !checked) return std::unexpected(checked.error());
  JobRequest job{.provider = f.provider};
  if (!f.paramsFile.empty()) {
    auto params = readParams(f.paramsFile, stdinStream);
    if (!params) return std::unexpected(params.error());
    job.params = std::move(*params);
  }
  json::object& p = job.params;
  if (!f.image.empty()) {
    auto picture = checkPicture("--image", f.image);
    if (!picture) return std::unexpected(picture.error());
    job.imageFile = std::move(*picture);
  }

  if (f.provider == "replicate") {
    // The model input is the provider's own object: prompt and ratio go inside it.
    if (!f.input.empty()) {
      boost::system::error_code ec;
      json::value v = json::parse(f.input, ec);
      if (ec || !v.is_object()) return Fail("--input must be one JSON object");
      p["input"] = std::move(v);
    }
    if (!p.contains("input") || !p.at("input").is_object()) p["input"] = json::object{};
    setIf(p, "modelId", f.model);
    setIf(p, "version", f.version);
    // Without a version the model is run through its own endpoint, as official models are.
    if (!p.contains("isOfficialModel")) p["isOfficialModel"] = !p.contains("version");
    // Taken after the last insertion into `p`, which may move its members.
    json::object& input = p["input"].as_object();
    setIf(input, "prompt", f.prompt);
    setIf(input, "aspect_ratio", f.ratio);
    if (job.imageFile && !input.contains(f.imageKey)) input[f.imageKey] = kReplicateImageSentinel;
  } else {
    setIf(p, "prompt", f.prompt);
    setIf(p, "model", f.model);
    setIf(p, "aspectRatio", f.ratio);
    setIf(p, "scale", f.scale);
    // Mystic reads the resolution in lower case, Gemini in upper case.
    std::string resolution = sidecar::ToLowerASCII(f.resolution);
    if (f.provider == "gemini") resolution = sidecar::ToUpperASCII(resolution);
    setIf(p, "resolution", resolution);
    setIf(p, "mode", f.mode);
  }

  for (const std::string& set : f.sets) {
    const auto eq = set.find('=');
    if (eq == std::string::npos || eq == 0) return Fail(StrCat("--set ", set, ": expected key=value"));
    boost::system::error_code ec;
    json::value v = json::parse(std::string_view(set).substr(eq + 1), ec);
    if (ec) v = json::string(set.substr(eq + 1));
    p[set.substr(0, eq)] = std::move(v);
  }

  // The sidecar deletes the file "imagePath" names once it has read it. A path the user wrote into
  // the params (or with --set) is their picture all the same: it is handed over as a copy too, and
  // the file is checked here, before any job starts. With --image as well, --image wins, as it
  // does over every other imagePath.
  if (const json::value* named = p.if_contains("imagePath"); named != nullptr && !job.imageFile) {
    if (const json::string* path = named->if_string(); path != nullptr && !path->empty()) {
      auto picture = checkPicture("imagePath", std::string(*path));
      if (!picture) return std::unexpected(picture.error());
      job.imageFile = std::move(*picture);
    }
  }
  // The job's copy is named there when the job is sent; the user's own path never is.
  if (job.imageFile) p.erase("imagePath");

  // A Freepik job without a picture can only be a Mystic generation (decided after --set, which may
  // give the picture).
  if (f.provider == "freepik" && !job.imageFile && !p.contains("mode") && !p.contains("imagePath") &&
      !p.contains("imageData") && !p.contains("imageBase64") && !p.contains("referenceFile"))
    p["mode"] = "mystic";
  if (auto checked = checkRequiredInputs(f.provider, p, job.imageFile.has_value()); !checked)
    return std::unexpected(checked.error());
  // Mystic has no scale: the flag would be sent and ignored.
  if (!f.scale.empty() && mysticJob(p))
    return Fail("--scale applies to Magnific (a picture to upscale); this freepik job is a Mystic one");
  if (const std::size_t bytes = json::serialize(p).size() + kMessageMargin; bytes > kMaxMessageBytes) {
    char size[32];
    std::snprintf(size, sizeof size, "%.1f MiB", static_cast<double>(bytes) / (1u << 20));
    return Fail(StrCat("the job is ", size, " as a message, over the sidecar's limit of ", kMaxMessageBytes >> 20,
                       " MiB (name a picture with --image rather than sending it inline)"));
  }
  return job;
}

}  // namespace orvane::client
