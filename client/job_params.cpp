#include "client/job_params.hpp"

#include <algorithm>
#include <filesystem>
#include <iterator>

#include <boost/json/parse.hpp>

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
  json::value v = json::parse(text, ec);
  if (ec) return Fail(StrCat("--params: ", where, " is not JSON: ", ec.message()));
  if (!v.is_object()) return Fail(StrCat("--params: ", where, " must hold one JSON object"));
  return std::move(v.get_object());
}

void setIf(json::object& o, std::string_view key, const std::string& value) {
  if (!value.empty()) o[key] = value;
}

}  // namespace

sidecar::Result<JobRequest> BuildJob(const JobFlags& f, std::istream& stdinStream) {
  if (std::ranges::find(kProviders, f.provider) == std::end(kProviders))
    return Fail(StrCat("unknown provider ", sidecar::GoQuote(f.provider), " (expected replicate, freepik or gemini)"));
  JobRequest job{.provider = f.provider};
  if (!f.paramsFile.empty()) {
    auto params = readParams(f.paramsFile, stdinStream);
    if (!params) return std::unexpected(params.error());
    job.params = std::move(*params);
  }
  json::object& p = job.params;
  if (!f.image.empty()) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(f.image, ec)) return Fail(StrCat("--image: ", f.image, ": no such file"));
    job.imageFile = std::filesystem::absolute(f.image, ec).string();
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
    setIf(p, "resolution", f.resolution);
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
      const std::string file(*path);
      std::error_code ec;
      if (file.find('\0') != std::string::npos || !std::filesystem::is_regular_file(file, ec))
        return Fail(StrCat("imagePath: ", file, ": no such file"));
      job.imageFile = std::filesystem::absolute(file, ec).string();
    }
  }
  // The job's copy is named there when the job is sent; the user's own path never is.
  if (job.imageFile) p.erase("imagePath");

  // A Freepik job without a picture can only be a Mystic generation (decided after --set, which may
  // give the picture).
  if (f.provider == "freepik" && !job.imageFile && !p.contains("mode") && !p.contains("imagePath") &&
      !p.contains("imageData") && !p.contains("imageBase64") && !p.contains("referenceFile"))
    p["mode"] = "mystic";
  return job;
}

}  // namespace orvane::client
