// The request of a prediction: the job parameters it is made from, and the body of its create
// with the primary image written in place of the sentinels.

#include <algorithm>
#include <vector>

#include <boost/json/string.hpp>

#include "sidecar/base/json_write.hpp"
#include "sidecar/base/text.hpp"
#include "sidecar/providers/replicate/replicate.hpp"

namespace sidecar {
namespace json = boost::json;
namespace {

// Bytes that the JSON writer copies as they are, so a base64 text made only of them can be appended
// straight into the body instead of through a joined copy.
bool plainJsonText(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  });
}

bool isSentinel(std::string_view s) { return s == kReplicateImageSentinel; }

// Calls `fn` on `root` and every value inside it, depth first, until `fn` returns false; returns
// whether it got to the end. Without recursion: the input may be nested as deeply as the message
// decoder admits, on a job thread's small stack.
template <class Fn>
bool everyValue(const json::value& root, Fn&& fn) {
  std::vector<const json::value*> pending{&root};
  while (!pending.empty()) {
    const json::value& v = *pending.back();
    pending.pop_back();
    if (!fn(v)) return false;
    if (const json::array* arr = v.if_array()) {
      for (auto it = arr->rbegin(); it != arr->rend(); ++it) pending.push_back(&*it);
    } else if (const json::object* obj = v.if_object()) {
      for (const auto& kv : *obj) pending.push_back(&kv.value());
    }
  }
  return true;
}

// About the size of the written JSON of `v`, so that the body is allocated once.
std::size_t estimateJsonSize(const json::value& v, std::size_t imageSize) {
  std::size_t n = 0;
  everyValue(v, [&](const json::value& e) {
    if (const json::string* s = e.if_string()) {
      n += isSentinel(std::string_view(*s)) && imageSize > 0 ? kReplicateImagePrefix.size() + imageSize + 2
                                                             : s->size() + 2;
    } else if (const json::array* arr = e.if_array()) {
      n += 2 + arr->size();
    } else if (const json::object* obj = e.if_object()) {
      n += 2;
      for (const auto& kv : *obj) n += kv.key().size() + 4;
    } else {
      n += 24;
    }
    return true;
  });
  return n;
}

// Writes every string equal to the sentinel as kReplicateImagePrefix + the image's base64 text,
// straight into the body: the image is never held in a modified copy of the input.
class ImageWriter final : public JsonStringWriter {
 public:
  explicit ImageWriter(std::string_view b64) : b64(b64), b64Plain(plainJsonText(b64)) {}

  bool Write(std::string& out, std::string_view s) const override {
    if (b64.empty() || !isSentinel(s)) return false;
    if (b64Plain) {
      out.push_back('"');
      out.append(kReplicateImagePrefix);
      out.append(b64);
      out.push_back('"');
      return true;
    }
    // Text that needs escaping (the image data is passed on unvalidated): the writer escapes the
    // joined text.
    std::string joined;
    joined.reserve(kReplicateImagePrefix.size() + b64.size());
    joined.append(kReplicateImagePrefix).append(b64);
    AppendJsonString(out, joined);
    return true;
  }

 private:
  std::string_view b64;
  bool b64Plain;
};

}  // namespace

// ---- Job parameters ----

Result<ReplicateJob> ParseReplicateJob(const json::object& params) {
  ReplicateJob job;
  if (const json::value* v = params.if_contains("modelId"); v != nullptr && v->is_string())
    job.ModelID = std::string(TrimSpace(std::string_view(v->get_string())));
  if (job.ModelID.empty()) return Fail("params.modelId is required", ErrorCode::InvalidRequest);
  if (const json::value* v = params.if_contains("isOfficialModel"); v != nullptr && v->is_bool())
    job.IsOfficialModel = v->get_bool();
  if (const json::value* v = params.if_contains("version"); v != nullptr && v->is_string())
    job.Version = std::string(TrimSpace(std::string_view(v->get_string())));
  const json::value* input = params.if_contains("input");
  if (input == nullptr || !input->is_object()) return Fail("params.input must be an object", ErrorCode::InvalidRequest);
  job.Input = &input->get_object();
  return job;
}

bool ContainsReplicateImageSentinel(const json::value& v) {
  return !everyValue(v, [](const json::value& e) {
    const json::string* s = e.if_string();
    return s == nullptr || !isSentinel(std::string_view(*s));
  });
}

std::string ReplicatePredictionBody(const ReplicateJob& job) {
  static const json::object kEmpty;
  const json::object& input = job.Input != nullptr ? *job.Input : kEmpty;
  const bool withVersion = !job.IsOfficialModel && !job.Version.empty();

  std::size_t estimate = 32 + job.Version.size();
  for (const auto& kv : input) estimate += kv.key().size() + 4 + estimateJsonSize(kv.value(), job.ImageB64.size());
  std::string body;
  body.reserve(estimate);

  body.append(R"({"input":)");
  AppendJsonObject(body, input, ImageWriter(job.ImageB64));
  if (withVersion) {
    body.append(R"(,"version":)");
    AppendJsonString(body, job.Version);
  }
  body.push_back('}');
  return body;
}

}  // namespace sidecar
