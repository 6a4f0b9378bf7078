// The Replicate generation run: job parameters and primary image in, downloaded files or text out.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/string.hpp>

#include "sidecar/base/json_read.hpp"
#include "sidecar/base/json_write.hpp"
#include "sidecar/base/logger.hpp"
#include "sidecar/base/os.hpp"
#include "sidecar/base/params.hpp"
#include "sidecar/base/preferences.hpp"
#include "sidecar/base/scrub.hpp"
#include "sidecar/base/text.hpp"
#include "sidecar/http/download.hpp"
#include "sidecar/providers/images.hpp"
#include "sidecar/providers/polling.hpp"
#include "sidecar/providers/replicate/replicate.hpp"
#include "sidecar/providers/task_journal.hpp"

namespace sidecar {
namespace json = boost::json;
namespace {

constexpr std::size_t kOutputExcerpt = 120;
constexpr std::int64_t kCreatedPercent = 2;
constexpr std::int64_t kDownloadingPercent = 95;
constexpr std::int64_t kCompletePercent = 100;

std::string_view view(const json::string& s) { return {s.data(), s.size()}; }

// Whether StringParam would give a non-empty text, without copying the value (it may be an image).
bool hasNonBlankText(const json::object& params, std::string_view key) {
  const json::value* v = params.if_contains(key);
  return v != nullptr && v->is_string() && !TrimSpace(view(v->get_string())).empty();
}

std::optional<json::value> parseOutput(std::string_view raw) {
  json::parse_options opts = JsonParseOptions();
  opts.allow_invalid_utf8 = true;
  json::error_code ec;
  json::value v = json::parse(raw, ec, {}, opts);
  if (ec) return std::nullopt;
  return v;
}

bool isAbsentOrNull(std::string_view raw, const std::optional<json::value>& v) {
  return raw.empty() || (v && v->is_null());
}

// The elements of a list whose elements are all texts or null (null reads as an empty text);
// nullopt for anything else.
std::optional<std::vector<std::string_view>> stringList(const json::value& v) {
  const json::array* arr = v.if_array();
  if (arr == nullptr) return std::nullopt;
  std::vector<std::string_view> out;
  out.reserve(arr->size());
  for (const json::value& e : *arr) {
    if (e.is_null()) {
      out.emplace_back();
    } else if (const json::string* s = e.if_string()) {
      out.push_back(view(*s));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

bool LooksLikeOutputURL(std::string_view s) {
  const std::string_view t = TrimSpace(s);
  auto startsWithNoCase = [t](std::string_view prefix) {
    if (t.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char c = t[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  // A data URL is a file given inline; other schemes are named here so that their refusal names them.
  return startsWithNoCase("http://") || startsWithNoCase("https://") || startsWithNoCase("file://") ||
         startsWithNoCase("data:");
}

Result<std::string> ExtractOutputText(std::string_view raw) {
  const std::optional<json::value> v = parseOutput(raw);
  if (isAbsentOrNull(raw, v)) return Fail("output is null — model succeeded but returned no text", ErrorCode::Service);
  if (v) {
    if (auto pieces = stringList(*v)) {
      if (pieces->empty()) return Fail("output array is empty", ErrorCode::Service);
      std::string text;
      for (std::string_view p : *pieces) {
        if (LooksLikeOutputURL(p)) return Fail("output array contains URLs, not text", ErrorCode::Service);
        text.append(p);
      }
      return text;
    }
    if (const json::string* s = v->if_string(); s != nullptr && !s->empty()) {
      if (LooksLikeOutputURL(view(*s))) return Fail("output is URL, not text", ErrorCode::Service);
      return std::string(view(*s));
    }
  }
  return Fail(StrCat("unrecognised text output format: ", TruncateText(raw, kOutputExcerpt)), ErrorCode::Service);
}

Result<std::vector<std::string>> ExtractOutputURLs(std::string_view raw) {
  const std::optional<json::value> v = parseOutput(raw);
  if (isAbsentOrNull(raw, v)) return Fail("output is null — model succeeded but returned no URLs", ErrorCode::Service);
  if (v) {
    if (auto items = stringList(*v)) {
      if (items->empty()) return Fail("output array is empty", ErrorCode::Service);
      std::vector<std::string> urls;
      urls.reserve(items->size());
      for (std::string_view u : *items) {
        if (!LooksLikeOutputURL(u)) return Fail("output array contains text, not URLs", ErrorCode::Service);
        urls.emplace_back(u);
      }
      return urls;
    }
    if (const json::string* s = v->if_string(); s != nullptr && !s->empty() && LooksLikeOutputURL(view(*s)))
      return std::vector<std::string>{std::string(view(*s))};
  }
  return Fail(StrCat("unrecognised output format: ", TruncateText(raw, kOutputExcerpt)), ErrorCode::Service);
}

namespace {
Result<ProviderResult> runWithKey(const Job& job, const ReplicateOptions& opts, const std::string& key);
}  // namespace

Result<ProviderResult> RunReplicateGeneration(const Job& job, const ReplicateOptions& opts) {
  if (log::Enabled(log::Level::Info)) {
    const json::value* input = job.params.if_contains("input");
    log::Info("replicate job start", {{"id", job.id},
                                      {"model_id", StringParam(job.params, "modelId", "")},
                                      {"has_image_path", hasNonBlankText(job.params, "imagePath")},
                                      {"has_image_data", hasNonBlankText(job.params, "imageData")},
                                      {"has_input", input != nullptr && !input->is_null()}});
  }
  const std::string key = job.prefs.Keys().Replicate;
  if (key.empty()) return Fail("Replicate API key not configured", ErrorCode::Auth);
  Result<ProviderResult> result = runWithKey(job, opts, key);
  // Whatever a reply or a failing exchange put into the error, the key does not leave the provider.
  if (!result) return std::unexpected(ScrubSecret(std::move(result.error()), key));
  return result;
}

namespace {

// The primary image for the request: the hand-off file first (consumed by the read attempt, used
// or not), then the "imageData" text as given. `fileB64` holds the file's text for as long as the
// request points at it. Sentinels are replaced while the request body is written; without an image
// they would be sent as they are, which no model can use.
Status attachPrimaryImage(const json::object& params, ReplicateJob& request, std::string& fileB64) {
  std::optional<Error> readErr;
  if (const json::string* imagePath = PresentText(params, "imagePath")) {
    const std::string raw(view(*imagePath));
    Result<std::string> bytes = TakeHandOffFile(CleanPath(raw));
    if (bytes) {
      fileB64 = Base64Encode(*bytes);
    } else {
      readErr =
          Error(StrCat("read input image ", GoQuote(BaseName(raw)), ": ", bytes.error().message), bytes.error().kind)
              .WithCode(ErrorCode::InvalidRequest);
    }
  }
  std::string_view b64 = fileB64;
  if (b64.empty()) {
    if (const json::string* data = PresentText(params, "imageData")) b64 = view(*data);
  }
  request.ImageB64 = b64;
  if (b64.empty()) {
    for (const auto& kv : *request.Input) {
      if (ContainsReplicateImageSentinel(kv.value())) {
        if (readErr) return std::unexpected(*readErr);
        return Fail("missing primary image data", ErrorCode::InvalidRequest);
      }
    }
  }
  return {};
}

// The result files named by the prediction's output, downloaded into the cache folder.
template <class Send>
Result<ProviderResult> downloadOutput(const Job& job, const ReplicateOptions& opts, ReplicatePollResult polled,
                                      Clock::time_point start, const Send& send) {
  Result<std::vector<std::string>> urls = ExtractOutputURLs(polled.Output);
  if (!urls) return FailWrap("extract output", urls.error());

  send(ProgressMsg(job.id, "downloading", kDownloadingPercent, ElapsedStr(start),
                   StrCat("Downloading ", urls->size(), " result(s)...")));
  Result<std::vector<DownloadedFile>> files =
      SaveResults(job.ctx, *urls, job.prefs.AiCacheDir(), ResultURLRules::ForService(opts.baseURL));
  if (!files) return FailWrap("download", files.error());

  if (log::Enabled(log::Level::Info)) {
    json::array paths;
    for (const DownloadedFile& f : *files) paths.emplace_back(f.Path);
    std::string pathsText;
    AppendJsonValue(pathsText, paths);
    log::Info("replicate: generation complete", {{"id", job.id}, {"files", pathsText}, {"elapsed", ElapsedStr(start)}});
  }
  ProviderResult result;
  result.Files = std::move(*files);
  result.Metrics = std::move(polled.Metrics);
  return result;
}

std::string_view promptOf(const json::object& input) {
  const json::value* prompt = input.if_contains("prompt");
  return prompt != nullptr && prompt->is_string() ? std::string_view(prompt->get_string()) : std::string_view();
}

Result<ProviderResult> runWithKey(const Job& job, const ReplicateOptions& opts, const std::string& key) {
  auto send = [&](Msg m) {
    if (job.onProgress) job.onProgress(std::move(m));
  };

  Result<ReplicateJob> request = ParseReplicateJob(job.params);
  if (!request) return FailWrap("bad params", request.error());
  std::string fileB64;
  if (Status image = attachPrimaryImage(job.params, *request, fileB64); !image) return std::unexpected(image.error());

  const Clock::time_point start = Clock::now();
  send(ProgressMsg(job.id, "starting", 0, "0s", ""));

  // From before the create leaves until its answer: a sidecar stopped or killed meanwhile leaves
  // the next start what it needs to find the prediction the service may have started.
  PendingCreate pending(job, CreateRecord{.provider = "replicate",
                                          .model = request->ModelID,
                                          .version = request->Version,
                                          .promptHash = PromptHash(promptOf(*request->Input))});
  Result<std::string> predID = [&] {
    const CreatingScope creating(job);
    return CreateReplicatePrediction(
        job.ctx, *request, key, opts.baseURL,
        [&](std::string logs) { send(ProgressMsg(job.id, "starting", 0, ElapsedStr(start), std::move(logs))); },
        &CreateContext(job));
  }();
  if (!predID) {
    if (PendingCreate::MayHaveStarted(predID.error(), CreateContext(job))) pending.Keep();
    if (CreateContext(job).Done() && !predID.error().notSent)
      log::Error("replicate: create abandoned at shutdown; the service may have started the prediction",
                 {{"job_id", job.id}, {"model", request->ModelID}});
    return std::unexpected(predID.error());
  }
  std::string().swap(fileB64);  // the body has been sent; the image is not needed any more

  // Recorded before anything else can end the job, so that a sidecar that dies from here on
  // leaves the prediction to the next one to settle.
  const std::shared_ptr<RecordedTask> recorded = RecordRemoteTask(job, "replicate", *predID);
  pending.Answered();
  RemoteCancelFn cancelRemote = [base = opts.baseURL, id = *predID, key, recorded] {
    if (Status st = CancelReplicatePrediction(base, id, key); !st)
      log::Warn("replicate: cancel request failed", {{"prediction_id", id}, {"err", st.error()}});
    else
      recorded->Settled();
  };
  if (Status live = RegisterRemoteCancel(job, cancelRemote); !live) return std::unexpected(live.error());
  send(
      ProgressMsg(job.id, "starting", kCreatedPercent, ElapsedStr(start), "Prediction created, waiting for result..."));

  Result<ReplicatePollResult> polled = PollReplicatePrediction(
      job.ctx, *predID, key, start,
      [&](Msg m) {
        m.ID = job.id;
        send(std::move(m));
      },
      opts);
  if (!polled) {
    // The poll budget ran out: nobody will collect this prediction, so it should stop billing now
    // rather than when the service's own backstop fires.
    if (polled.error().Is(ErrorKind::Timeout)) {
      cancelRemote();
    } else if (!job.ctx.Cancelled()) {
      // The service ended it (failed or canceled). A cancelled job's record waits for the cancel.
      recorded->Settled();
    }
    return std::unexpected(polled.error());
  }
  // The prediction has ended at the service: a cancel from here on would stop nothing, and its
  // answer would pass for settling a result that has not been fetched yet.
  if (job.registerServerCancel) job.registerServerCancel({});

  if (Result<std::string> text = ExtractOutputText(polled->Output)) {
    recorded->Settled();
    std::string elapsed = ElapsedStr(start);
    send(ProgressMsg(job.id, "complete", kCompletePercent, elapsed, "Analysis complete."));
    log::Info("replicate: text generation complete", {{"id", job.id}, {"elapsed", elapsed}});
    ProviderResult result;
    result.Text = std::move(*text);
    result.Metrics = std::move(polled->Metrics);
    return result;
  }

  // The record stays until the files are in the cache: a download that fails or is cut short by a
  // shutdown leaves the finished prediction to the next start, which fetches it again.
  Result<ProviderResult> result = downloadOutput(job, opts, std::move(*polled), start, send);
  if (result) recorded->Settled();
  return result;
}

}  // namespace

}  // namespace sidecar
