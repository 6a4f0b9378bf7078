/*
 * Plays the Replicate, Freepik and Gemini HTTP APIs on one local server, answering with canned
 * text and generated PNGs. The constructor registers routes whose lambdas share one State, and
 * State's methods check the key, apply failures asked for by the options or counters, and then
 * build the reply. Replicate and Freepik jobs are stored by a create request and move forward by
 * being polled, not by time; a finished picture job puts its PNG in a file map and replies with a
 * link to it. Gemini answers within the one call. Test-side methods such as Stats and FailPolls
 * lock the same mutex as the handlers.
 */
#include "fakes/fake_services.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "fakes/png.hpp"
#include "sidecar/base/text.hpp"
#include "sidecar/providers/images.hpp"

namespace sidecar::testing {
namespace {

namespace json = boost::json;

// These path prefixes keep the three services apart on the one server. The route patterns and the
// base URLs given to clients are both built from them, so they change together.
constexpr std::string_view kReplicate = "/replicate/v1";
constexpr std::string_view kFreepik = "/freepik/v1/ai";
constexpr std::string_view kGemini = "/gemini/v1beta/models";
// Total used in the "n/12 steps" lines of a prediction's log.
constexpr int kSteps = 12;

FakeResponse JsonReply(int status, const json::value& v) { return FakeResponse::Json(status, json::serialize(v)); }

// Parse errors come back through ec rather than as an exception, so a malformed body gives
// nullopt. Valid JSON that is not an object, such as "[]", gives nullopt too.
std::optional<json::object> parseObject(std::string_view body) {
  boost::system::error_code ec;
  json::value parsed = json::parse(body, ec);
  if (ec || !parsed.is_object()) return std::nullopt;
  return std::move(parsed.get_object());
}

// The view points into the object and is good only while that object lives unchanged. A missing
// member, one that is not a string and an empty string all come back as empty, so callers can't
// tell them apart.
std::string_view stringMember(const json::object& object, std::string_view key) {
  const json::value* member = object.if_contains(key);
  return member != nullptr && member->is_string() ? std::string_view(member->get_string()) : std::string_view();
}

// Picture size for a ratio text such as "16:9" or a Mystic name such as "widescreen_16_9".
std::pair<int, int> sizeForRatio(std::string_view ratio, int longSide) {
  // Stays 1 by 1, a square, when the text has no separator, which includes the empty text of a
  // request that gave no ratio.
  int across = 1, down = 1;
  const auto sep = ratio.find_last_of(":_");
  if (sep != std::string_view::npos) {
    const auto head = ratio.substr(0, sep);
    // Takes just the number next to the last separator: "widescreen_16_9" splits into
    // "widescreen_16" and "9", and the head is then cut down to "16". A head without a separator,
    // as in "16:9", is used from its start.
    const auto start = head.find_last_of(":_") == std::string_view::npos ? 0 : head.find_last_of(":_") + 1;
    // atoi gives 0 for text that is not a number; raising it to 1 keeps the divisions below from
    // dividing by zero.
    across = std::max(1, std::atoi(std::string(head.substr(start)).c_str()));
    down = std::max(1, std::atoi(std::string(ratio.substr(sep + 1)).c_str()));
  }
  // The larger side gets longSide and the other is scaled in whole numbers: "16:9" with 256 gives
  // 256 by 144, since 256 * 9 / 16 = 144, and "9:16" gives 144 by 256. The floor of 1 keeps
  // extreme ratios from giving an empty picture.
  if (across >= down) return {longSide, std::max(1, longSide * down / across)};
  return {std::max(1, longSide * across / down), longSide};
}

}  // namespace

// Everything the handlers and the test-side methods share. Request handlers lock mu once at the
// top; the helpers they call expect it to be held and must not lock it again, because std::mutex
// is not recursive.
struct FakeServices::State {
  // Set in the constructor before the routes are added and only read afterwards, which is why
  // PreferencesJson can read it without the lock.
  FakeServicesOptions opts;
  std::string base;  // http://127.0.0.1:<port>

  mutable std::mutex mu;
  FakeServicesStats stats;
  // One Replicate job. It has no stored status: each reply works the status out from cancelled,
  // polls and nsfw.
  struct Prediction {
    std::string model;
    // The request's "version" text, given back by the list route; empty when the request had none.
    std::string version;
    json::value input;
    // Wall-clock time of the create request, used to order and date the list. It stays 0 for
    // predictions added by AddPrediction.
    std::int64_t createdMillis = 0;
    // Chooses the output of a finished job: text pieces when true, picture links when false.
    bool text = false;
    int outputs = 1;
    // Polls that got as far as the job. It is the job's only clock, so a test sets the pace by how
    // often it asks.
    int polls = 0;
    bool cancelled = false;
    bool nsfw = false;
  };
  std::map<std::string, Prediction> predictions;
  // One Freepik job. The whole request body is kept because the picture's size is worked out from
  // it only when the task completes.
  struct Task {
    std::string endpoint;  // "mystic", "image-upscaler"...
    json::object payload;
    int polls = 0;
    bool cancelled = false;
  };
  std::map<std::string, Task> tasks;
  // Shared pointers let a download keep its bytes after the lock is released, even if a later poll
  // replaces the entry.
  std::map<std::string, std::shared_ptr<const std::string>> files;  // served under /files/
  // One counter for predictions and tasks alike, so no two jobs get the same number.
  int nextId = 0;
  // This and the next two count down, one for each request they affect, and 0 means normal
  // service.
  int failPolls = 0;
  int holdCancels = 0;
  int holdDownloads = 0;

  // A 503 for a poll while failPolls lasts; the caller holds mu.
  std::optional<FakeResponse> failedPoll() {
    // Used by Replicate and Freepik polls alike. It runs before the job's own poll count goes up,
    // so a failed poll does not bring the job nearer to its end.
    if (failPolls == 0) return std::nullopt;
    --failPolls;
    ++stats.pollsFailed;
    return JsonReply(503, json::object{{"detail", "Service Unavailable"}});
  }
  // A cancel never answered while holdCancels lasts; the caller holds mu.
  std::optional<FakeResponse> heldCancel() {
    // Callers ask this before looking up the job, so a held cancel leaves the job running and
    // uncancelled, and a later cancel can still take effect.
    if (holdCancels == 0) return std::nullopt;
    --holdCancels;
    ++stats.cancelsHeld;
    FakeResponse reply;
    reply.hold = true;
    return reply;
  }

  // The R of "[<name>=R]" in `text`; empty when it holds none.
  static std::string_view magicValue(std::string_view text, std::string_view name) {
    // Lets a test steer the reply through the prompt: "[blockReason=SAFETY]" with the name
    // "blockReason" gives "SAFETY". Without a closing bracket the result is empty. The view points
    // into text, which must outlive it.
    const std::string open = StrCat("[", name, "=");
    const auto at = text.find(open);
    if (at == std::string_view::npos) return {};
    const auto from = at + open.size();
    const auto end = text.find(']', from);
    return end == std::string_view::npos ? std::string_view() : text.substr(from, end - from);
  }

  // The text part of the request's first content.
  static std::string_view promptOf(const json::object& body) {
    // Each level is checked before it is entered, so a body of the wrong shape gives an empty
    // prompt. Parts without "text", such as inline pictures, are skipped until the first one that
    // has it.
    const json::value* contents = body.if_contains("contents");
    if (contents == nullptr || !contents->is_array() || contents->get_array().empty()) return {};
    const json::object* first = contents->get_array()[0].if_object();
    const json::value* parts = first != nullptr ? first->if_contains("parts") : nullptr;
    if (parts == nullptr || !parts->is_array()) return {};
    for (const json::value& part : parts->get_array())
      if (const json::object* object = part.if_object(); object != nullptr && object->contains("text"))
        return stringMember(*object, "text");
    return {};
  }

  // The caller holds mu. The first two ids might be "pdemo1" and "task-demo2", since both kinds of
  // job draw on one counter.
  std::string newId(std::string_view prefix) { return StrCat(prefix, "demo", ++nextId); }

  // Stores the bytes and returns their link; the caller holds mu. An existing name is overwritten,
  // which happens when a finished job is polled again and builds the same picture under the same
  // name.
  std::string addFile(const std::string& name, std::string bytes) {
    files[name] = std::make_shared<const std::string>(std::move(bytes));
    return StrCat(base, "/files/", name);
  }

  // ---- Refusals for now ----
  std::optional<Clock::time_point> windowStart;

  // A 429 for a create when the options call for one (mu held); Gemini's shape when `gemini`.
  std::optional<FakeResponse> refuseCreate(std::string_view service) {
    const bool gemini = service == "gemini";
    int seconds = opts.hintSeconds;
    bool refuse = false;
    // createsRefused counts refusals by all three services together, so refusedCreates is a shared
    // allowance: with 2, the first two creates are refused whichever service they went to.
    if (stats.createsRefused < opts.refusedCreates) refuse = true;
    if (opts.limitWindow.count() > 0) {
      const auto now = Clock::now();
      // The window opens at the first create that gets here, not at construction. That create is
      // itself refused, as the whole window is still left.
      if (!windowStart) windowStart = now;
      const auto left = *windowStart + opts.limitWindow - now;
      if (left > Clock::duration::zero()) {
        refuse = true;
        // Rounded up so that a client which waits the stated time comes back after the window has
        // closed: 1500 ms left is reported as 2 seconds, where rounding down would say 1 and earn
        // another refusal.
        seconds = static_cast<int>(std::chrono::ceil<std::chrono::seconds>(left).count());
      }
    }
    if (!refuse) return std::nullopt;
    ++stats.createsRefused;
    json::object body;
    if (gemini) {
      json::array details;
      // Gemini's body carries the wait only for this hint; otherwise details stays an empty array.
      if (opts.hint == FakeServicesOptions::Hint::RetryInfo)
        details.push_back(
            json::object{{"@type", "type.googleapis.com/google.rpc.RetryInfo"}, {"retryDelay", StrCat(seconds, "s")}});
      body = json::object{{"error", json::object{{"code", 429},
                                                 {"message", "Resource has been exhausted (e.g. check quota)."},
                                                 {"status", "RESOURCE_EXHAUSTED"},
                                                 {"details", std::move(details)}}}};
    } else {
      body = json::object{{"title", "Request was throttled."},
                          {"detail", StrCat("Request was throttled. Your rate limit resets in ~",
                                            opts.hint == FakeServicesOptions::Hint::BodyText ? seconds : 0, "s.")},
                          {"status", 429}};
      // Any other hint takes the number out of the text, so the wait can be learned only from the
      // place the test chose.
      if (opts.hint != FakeServicesOptions::Hint::BodyText) body["detail"] = "Request was throttled.";
      if (opts.hint == FakeServicesOptions::Hint::BodyMember) body["retry_after"] = seconds;
      // Replaces the whole body, including a retry_after set just above, so for this service a
      // wait can reach the client only through a header.
      if (service == "freepik") body = json::object{{"message", "Rate limit exceeded"}};
    }
    FakeResponse reply = JsonReply(429, body);
    // A limit window sends the header whatever the hint is, because its remaining time is a real
    // deadline that the client needs to know.
    if (opts.hint == FakeServicesOptions::Hint::HeaderSeconds || opts.limitWindow.count() > 0)
      reply.headers.emplace_back("Retry-After", StrCat(seconds));
    if (opts.hint == FakeServicesOptions::Hint::HeaderDate) {
      // The header holds whole seconds, so the extra second makes up for the lost fraction. At
      // 10.7 s with a wait of 2, the date reads 13, which is 2.3 s away; without it, 12 would be
      // only 1.3 s away.
      const std::time_t at =
          std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + std::chrono::seconds(seconds + 1));
      char text[64];
      std::tm tm{};
      gmtime_r(&at, &tm);
      std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
      reply.headers.emplace_back("Retry-After", text);
    }
    return reply;
  }

  // The per-day refusal, used in place of refuseCreate when geminiPerDayQuota is set; the caller
  // holds mu. It carries a short retryDelay beside a per-day quotaId, so a client has to read the
  // violations to tell it from a passing limit. It ignores opts.hint.
  FakeResponse perDayQuota() {
    ++stats.createsRefused;
    json::array details{
        json::object{{"@type", "type.googleapis.com/google.rpc.QuotaFailure"},
                     {"violations", json::array{json::object{
                                        {"quotaMetric", "generativelanguage.googleapis.com/generate_content_requests"},
                                        {"quotaId", "GenerateRequestsPerDayPerProjectPerModel-FreeTier"}}}}},
        json::object{{"@type", "type.googleapis.com/google.rpc.RetryInfo"}, {"retryDelay", "20s"}}};
    return JsonReply(429, json::object{{"error", json::object{{"code", 429},
                                                              {"message", "You exceeded your current quota."},
                                                              {"status", "RESOURCE_EXHAUSTED"},
                                                              {"details", std::move(details)}}}});
  }

  // ---- Replicate ----
  json::object predictionRecord(const std::string& id, const Prediction& prediction, std::string_view status) {
    return json::object{{"id", id},
                        {"model", prediction.model},
                        {"status", status},
                        {"urls", json::object{{"get", StrCat(base, kReplicate, "/predictions/", id)},
                                              {"cancel", StrCat(base, kReplicate, "/predictions/", id, "/cancel")}}}};
  }

  // Returns nothing when the key is accepted and the finished 401 when it is not. The whole header
  // is compared, so the "Token " scheme has to match as well. The caller holds mu because of the
  // count.
  std::optional<FakeResponse> checkReplicateKey(const FakeRequest& req) {
    if (req.Header("Authorization") == StrCat("Token ", opts.replicateKey)) return std::nullopt;
    ++stats.rejectedKeys;
    return JsonReply(401, json::object{{"title", "Unauthenticated"},
                                       {"detail", "You did not pass a valid authentication token"},
                                       {"status", 401}});
  }

  // The order decides which error wins: a bad key comes before a rate limit, and a rate limit
  // before a bad body. A request stopped by any of them stores nothing and does not count in
  // predictionsCreated.
  FakeResponse createPrediction(const FakeRequest& req, std::string model) {
    std::lock_guard lock(mu);
    if (auto denied = checkReplicateKey(req)) return *denied;
    if (auto refused = refuseCreate("replicate")) return *refused;
    auto body = parseObject(req.body);
    const json::value* input = body ? body->if_contains("input") : nullptr;
    if (!body || input == nullptr || !input->is_object())
      return JsonReply(422, json::object{{"title", "Invalid input"}, {"detail", "input is required"}, {"status", 422}});
    // The plain /predictions route passes no model, so the version text stands in for it and also
    // drives the name checks below.
    if (model.empty()) model = std::string(stringMember(*body, "version"));
    Prediction prediction;
    prediction.version = std::string(stringMember(*body, "version"));
    prediction.input = *input;
    prediction.createdMillis =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    prediction.model = model;
    // The model's name picks the behaviour: "caption" or "llm" anywhere in it gives text output,
    // and "nsfw" makes the job fail at its end.
    prediction.text = model.find("caption") != std::string::npos || model.find("llm") != std::string::npos;
    prediction.nsfw = model.find("nsfw") != std::string::npos;
    if (const json::value* outputs = input->get_object().if_contains("num_outputs");
        outputs != nullptr && outputs->is_int64())
      prediction.outputs = static_cast<int>(std::clamp<std::int64_t>(outputs->get_int64(), 1, 4));
    const std::string id = newId("p");
    predictions[id] = prediction;
    ++stats.predictionsCreated;
    FakeResponse created = JsonReply(201, predictionRecord(id, prediction, "starting"));
    // The prediction is stored and counted by now, so whatever the gate does to this reply, the
    // list route can already show the job.
    created.gate = opts.createGate;
    return created;
  }

  // Moves the job one poll forward and reports where it stands. Requests with a bad key, polls
  // failed on purpose, unknown ids and cancelled jobs return before the count, so they don't
  // advance it.
  FakeResponse pollPrediction(const FakeRequest& req, const std::string& id) {
    std::lock_guard lock(mu);
    if (auto denied = checkReplicateKey(req)) return *denied;
    if (auto failed = failedPoll()) return *failed;
    auto it = predictions.find(id);
    if (it == predictions.end()) return JsonReply(404, json::object{{"detail", "Not found."}, {"status", 404}});
    Prediction& prediction = it->second;
    if (prediction.cancelled) return JsonReply(200, predictionRecord(id, prediction, "canceled"));
    ++prediction.polls;
    std::string logs = "Loading model weights\n";
    // With replicatePolls at 2, the polls log 4, 8 and then 12 steps (12 * 1 / 3 and so on), and
    // the third one finishes. min holds the number at 12 for later polls. A negative poll count,
    // as AddPrediction can set, logs no steps.
    const int steps = std::min(kSteps, kSteps * prediction.polls / (opts.replicatePolls + 1));
    for (int step = 1; step <= steps; ++step) logs += StrCat(step, "/", kSteps, " steps\n");
    // The first replicatePolls polls say "processing"; the next one and those after it give the
    // final result.
    if (prediction.polls <= opts.replicatePolls) {
      json::object record = predictionRecord(id, prediction, "processing");
      record["logs"] = logs;
      return JsonReply(200, record);
    }
    if (prediction.nsfw) {
      json::object record = predictionRecord(id, prediction, "failed");
      record["logs"] = logs;
      record["error"] = "NSFW content detected. Try running it again, or try a different prompt.";
      return JsonReply(200, record);
    }
    json::object record = predictionRecord(id, prediction, "succeeded");
    record["logs"] = StrCat(logs, kSteps, "/", kSteps, " steps\n");
    if (prediction.text) {
      // The text comes in pieces that carry their own spaces, so a client has to join them without
      // adding separators.
      record["output"] =
          json::array{"A lighthouse ", "on a rocky shore ", "at dusk, ", "warm light ", "over a calm sea."};
      record["metrics"] = json::object{{"input_token_count", 812}, {"output_token_count", 17}, {"predict_time", 1.5}};
    } else {
      json::array urls;
      // Files are named after the id and index, such as "pdemo1-0.png". The green value tells the
      // pictures apart and fits its byte: with at most 4 outputs it peaks at 120 + 30 * 3 = 210.
      for (int i = 0; i < prediction.outputs; ++i)
        urls.push_back(
            json::value(addFile(StrCat(id, "-", i, ".png"),
                                MakePng(192, 192, {20, 40, 110}, {230, static_cast<std::uint8_t>(120 + 30 * i), 60}))));
      record["output"] = std::move(urls);
      record["metrics"] = json::object{{"predict_time", 2.1}};
    }
    return JsonReply(200, record);
  }

  // The account's predictions, newest first, as the list of recent ones gives them.
  FakeResponse listPredictions(const FakeRequest& req) {
    std::lock_guard lock(mu);
    if (auto denied = checkReplicateKey(req)) return *denied;
    ++stats.predictionLists;
    std::vector<std::pair<std::int64_t, std::string>> order;
    order.reserve(predictions.size());
    for (const auto& entry : predictions) order.emplace_back(entry.second.createdMillis, entry.first);
    // Sorting through reverse iterators puts the largest time first. Equal times fall back to the
    // id, also in descending text order.
    std::sort(order.rbegin(), order.rend());
    json::array results;
    for (const auto& entry : order) {
      const std::int64_t millis = entry.first;
      const std::string& id = entry.second;
      const Prediction& p = predictions.at(id);
      json::object record = predictionRecord(id, p, p.cancelled ? "canceled" : "processing");
      record["version"] = p.version;
      record["input"] = p.input;
      const std::time_t secs = static_cast<std::time_t>(millis / 1000);
      std::tm tm{};
      gmtime_r(&secs, &tm);
      char seconds[32];
      std::strftime(seconds, sizeof seconds, "%Y-%m-%dT%H:%M:%S", &tm);
      char text[48];
      // strftime has no field for milliseconds, so they are added here, padded to three digits:
      // 1500 becomes "1970-01-01T00:00:01.500Z".
      std::snprintf(text, sizeof text, "%s.%03lldZ", seconds, static_cast<long long>(millis % 1000));
      record["created_at"] = text;
      results.push_back(std::move(record));
    }
    return JsonReply(200, json::object{{"next", nullptr}, {"previous", nullptr}, {"results", std::move(results)}});
  }

  FakeResponse cancelPrediction(const FakeRequest& req, const std::string& id) {
    std::lock_guard lock(mu);
    if (auto denied = checkReplicateKey(req)) return *denied;
    if (auto held = heldCancel()) return *held;
    auto it = predictions.find(id);
    if (it == predictions.end()) return JsonReply(404, json::object{{"detail", "Not found."}, {"status", 404}});
    // Counted only on the first cancel, so a repeat gets the same reply without raising the
    // number.
    if (!it->second.cancelled) ++stats.predictionsCancelled;
    it->second.cancelled = true;
    return JsonReply(200, predictionRecord(id, it->second, "canceled"));
  }

  // ---- Freepik ----
  std::optional<FakeResponse> checkFreepikKey(const FakeRequest& req) {
    if (req.Header("x-freepik-api-key") == opts.freepikKey) return std::nullopt;
    ++stats.rejectedKeys;
    return JsonReply(401, json::object{{"message", "Invalid API key"}});
  }

  // Serves all Freepik endpoints; endpoint is the last part of the path and decides which body
  // member is required and which picture the task will give.
  FakeResponse createTask(const FakeRequest& req, const std::string& endpoint) {
    std::lock_guard lock(mu);
    if (auto denied = checkFreepikKey(req)) return *denied;
    // Counted before the drop and the refusal, so a test can see how many times a client really
    // sent the request, even when no task came of it.
    if (endpoint == "mystic") ++stats.mysticCreatesSeen;
    if (endpoint == "mystic" && opts.mysticCreateDropped) {
      FakeResponse dropped;
      dropped.drop = true;
      return dropped;
    }
    if (auto refused = refuseCreate("freepik")) return *refused;
    auto body = parseObject(req.body);
    if (!body) return JsonReply(400, json::object{{"message", "Invalid JSON body"}});
    const std::string_view needed = endpoint == "mystic" ? "prompt" : "image";
    if (stringMember(*body, needed).empty())
      return JsonReply(400, json::object{{"message", StrCat("Validation error: ", needed, " is required")}});
    const std::string id = newId("task-");
    // The body is moved into the task, so it must not be read after this. The checks above, which
    // use views into it, are done by then.
    tasks[id] = Task{endpoint, std::move(*body)};
    ++stats.freepikTasksCreated;
    FakeResponse created = JsonReply(
        200,
        json::object{{"data", json::object{{"task_id", id}, {"status", "CREATED"}, {"generated", json::array{}}}}});
    created.gate = opts.createGate;
    return created;
  }

  FakeResponse pollTask(const FakeRequest& req, const std::string& id) {
    std::lock_guard lock(mu);
    if (auto denied = checkFreepikKey(req)) return *denied;
    if (auto failed = failedPoll()) return *failed;
    auto it = tasks.find(id);
    if (it == tasks.end()) return JsonReply(404, json::object{{"message", "Not found"}});
    Task& task = it->second;
    // Cancelled tasks are reported as "FAILED" with an error text, while the cancel reply itself
    // says "CANCELLED".
    if (task.cancelled)
      return JsonReply(
          200,
          json::object{{"data", json::object{{"task_id", id}, {"status", "FAILED"}, {"error", "task cancelled"}}}});
    ++task.polls;
    if (task.polls <= opts.freepikPolls) {
      // Dividing by one more than freepikPolls keeps progress below 100 until the task is
      // complete: with 3, the polls give 25, 50 and 75, and the fourth returns the picture.
      const int progress = 100 * task.polls / (opts.freepikPolls + 1);
      return JsonReply(200, json::object{{"data", json::object{{"task_id", id},
                                                               {"status", "IN_PROGRESS"},
                                                               {"progress", progress},
                                                               {"generated", json::array{}}}}});
    }
    std::string picture;
    if (task.endpoint == "mystic") {
      const auto [width, height] = sizeForRatio(stringMember(task.payload, "aspect_ratio"), 256);
      picture = MakePng(width, height, {250, 170, 60}, {90, 30, 120});
    } else {
      // The upscaled picture grows with the scale factor ("4x" or 4).
      int scale = 2;
      if (const json::value* factor = task.payload.if_contains("scale_factor")) {
        if (factor->is_int64()) scale = static_cast<int>(factor->get_int64());
        if (factor->is_string()) scale = std::atoi(std::string(factor->get_string()).c_str());
      }
      // atoi stops at the first non-digit, so "4x" reads as 4 and gives a side of 256. No factor
      // means 2, or 128. The clamp keeps the side between 64 and 1024 whatever was asked for.
      const int side = 64 * std::clamp(scale, 1, 16);
      picture = MakePng(side, side, {30, 120, 90}, {200, 230, 250});
    }
    const std::string url = addFile(StrCat(id, ".png"), std::move(picture));
    return JsonReply(200, json::object{{"data", json::object{{"task_id", id},
                                                             {"status", "COMPLETED"},
                                                             {"generated", json::array{json::value(url)}}}}});
  }

  FakeResponse cancelTask(const FakeRequest& req, const std::string& id) {
    std::lock_guard lock(mu);
    if (auto denied = checkFreepikKey(req)) return *denied;
    if (auto held = heldCancel()) return *held;
    auto it = tasks.find(id);
    if (it == tasks.end()) return JsonReply(404, json::object{{"message", "Not found"}});
    // As with predictions, only the first cancel of a task is counted.
    if (!it->second.cancelled) ++stats.freepikTasksCancelled;
    it->second.cancelled = true;
    return JsonReply(200, json::object{{"data", json::object{{"task_id", id}, {"status", "CANCELLED"}}}});
  }

  // ---- Gemini ----
  FakeResponse generateContent(const FakeRequest& req, std::string_view modelAndMethod) {
    std::lock_guard lock(mu);
    // The path ends in "<model>:generateContent". Searching from the right takes the last colon,
    // so the method is found even if the model part has one too.
    const auto colon = modelAndMethod.rfind(':');
    if (colon == std::string_view::npos || modelAndMethod.substr(colon) != ":generateContent")
      return JsonReply(
          404, json::object{
                   {"error", json::object{{"code", 404}, {"message", "Method not found."}, {"status", "NOT_FOUND"}}}});
    // The key travels in the query, and the whole query has to match; a further parameter would be
    // turned down as a bad key.
    if (req.query != StrCat("key=", opts.geminiKey)) {
      ++stats.rejectedKeys;
      return JsonReply(
          400,
          json::object{{"error", json::object{{"code", 400},
                                              {"message", "API key not valid. Please pass a valid API key."},
                                              {"status", "INVALID_ARGUMENT"},
                                              {"details", json::array{json::object{
                                                              {"@type", "type.googleapis.com/google.rpc.ErrorInfo"},
                                                              {"reason", "API_KEY_INVALID"},
                                                              {"domain", "googleapis.com"}}}}}}});
    }
    auto body = parseObject(req.body);
    const json::value* contents = body ? body->if_contains("contents") : nullptr;
    // contents is null when the body failed to parse too, so past this check body is known to hold
    // an object and can be used freely.
    if (contents == nullptr || !contents->is_array() || contents->get_array().empty())
      return JsonReply(
          400, json::object{
                   {"error", json::object{{"code", 400},
                                          {"message", "* GenerateContentRequest.contents: contents is not specified"},
                                          {"status", "INVALID_ARGUMENT"}}}});
    if (opts.geminiPerDayQuota) return perDayQuota();
    if (auto refused = refuseCreate("gemini")) return *refused;
    ++stats.geminiCalls;
    bool image = false;
    std::string ratio = "1:1";
    if (const json::value* cfg = body->if_contains("generationConfig"); cfg != nullptr && cfg->is_object()) {
      if (const json::value* mods = cfg->get_object().if_contains("responseModalities");
          mods != nullptr && mods->is_array())
        for (const json::value& m : mods->get_array()) image = image || (m.is_string() && m.get_string() == "IMAGE");
      if (const json::value* imageConfig = cfg->get_object().if_contains("imageConfig");
          imageConfig != nullptr && imageConfig->is_object())
        if (auto asked = stringMember(imageConfig->get_object(), "aspectRatio"); !asked.empty()) ratio = asked;
    }
    json::object usage{{"promptTokenCount", 1290}};
    // Refusals by the safety filter, asked for by the prompt.
    if (std::string_view reason = magicValue(promptOf(*body), "blockReason"); !reason.empty()) {
      FakeResponse resp = JsonReply(200, json::object{{"promptFeedback", json::object{{"blockReason", reason}}},
                                                      {"usageMetadata", std::move(usage)}});
      // Only replies that got past all the checks carry the delay; errors and rate limits go out
      // without it.
      resp.delay = opts.geminiDelay;
      return resp;
    }
    if (std::string_view reason = magicValue(promptOf(*body), "finishReason"); !reason.empty()) {
      FakeResponse resp =
          JsonReply(200, json::object{{"candidates", json::array{json::object{{"finishReason", reason}, {"index", 0}}}},
                                      {"usageMetadata", std::move(usage)}});
      resp.delay = opts.geminiDelay;
      return resp;
    }
    json::array parts;
    if (image) {
      // No ratio in the request means "1:1", a 256 by 256 picture; "16:9" gives 256 by 144.
      const auto [width, height] = sizeForRatio(ratio, 256);
      parts.push_back(json::object{{"text", "Here is the edited picture."}});
      parts.push_back(json::object{
          {"inlineData", json::object{{"mimeType", "image/png"},
                                      {"data", Base64Encode(MakePng(width, height, {10, 20, 60}, {250, 140, 40}))}}}});
      usage["candidatesTokenCount"] = 1290;
    } else {
      parts.push_back(json::object{{"text",
                                    "A weathered lighthouse on a rocky coast at dusk, warm window light, calm sea, "
                                    "soft clouds, photographed on 35mm film, golden hour, high detail."}});
      usage["candidatesTokenCount"] = 31;
    }
    FakeResponse resp = JsonReply(
        200, json::object{{"candidates", json::array{json::object{
                                             {"content", json::object{{"parts", std::move(parts)}, {"role", "model"}}},
                                             {"finishReason", "STOP"}}}},
                          {"usageMetadata", std::move(usage)}});
    resp.delay = opts.geminiDelay;
    return resp;
  }
};

// Each lambda holds its own shared pointer to State, so the data lives as long as any handler that
// might use it.
FakeServices::FakeServices(FakeServicesOptions opts) : state(std::make_shared<State>()) {
  state->opts = std::move(opts);
  state->base = server.BaseURL();
  auto shared = state;
  // Owned copies for the lambdas, which need the prefix lengths to cut the ids out of request
  // paths.
  const std::string replicate(kReplicate), freepik(kFreepik), gemini(kGemini);

  server.Route("POST", replicate + "/predictions",
               [shared](const FakeRequest& r) { return shared->createPrediction(r, ""); });
  // 8 is the length of "/models/". With the tail cut off as well, ".../models/a/b/predictions"
  // leaves "a/b" as the model.
  server.RoutePrefix("POST", replicate + "/models/", [shared, replicate](const FakeRequest& r) {
    // /models/<owner>/<name>/predictions
    std::string_view rest = std::string_view(r.path).substr(replicate.size() + 8);
    constexpr std::string_view tail = "/predictions";
    if (!rest.ends_with(tail)) return JsonReply(404, json::object{{"detail", "Not found."}, {"status", 404}});
    return shared->createPrediction(r, std::string(rest.substr(0, rest.size() - tail.size())));
  });
  server.Route("GET", replicate + "/predictions",
               [shared](const FakeRequest& r) { return shared->listPredictions(r); });
  server.RoutePrefix("GET", replicate + "/predictions/", [shared, replicate](const FakeRequest& r) {
    // 13 is the length of "/predictions/", which leaves just the id.
    return shared->pollPrediction(r, r.path.substr(replicate.size() + 13));
  });
  server.RoutePrefix("POST", replicate + "/predictions/", [shared, replicate](const FakeRequest& r) {
    std::string_view rest = std::string_view(r.path).substr(replicate.size() + 13);
    constexpr std::string_view tail = "/cancel";
    // Other POSTs below a prediction are answered with 404 here, so they can't be taken for a
    // cancel.
    if (!rest.ends_with(tail)) return JsonReply(404, json::object{{"detail", "Not found."}, {"status", 404}});
    return shared->cancelPrediction(r, std::string(rest.substr(0, rest.size() - tail.size())));
  });

  for (std::string endpoint : {"image-upscaler", "image-upscaler-precision", "image-upscaler-precision-v2", "mystic"}) {
    const std::string path = StrCat(freepik, "/", endpoint);
    server.Route("POST", path, [shared, endpoint](const FakeRequest& r) { return shared->createTask(r, endpoint); });
    // The slash ends the prefix, so a path under "image-upscaler-precision" does not match the one
    // for "image-upscaler". What follows it is the task id.
    server.RoutePrefix("GET", path + "/", [shared, path](const FakeRequest& r) {
      return shared->pollTask(r, r.path.substr(path.size() + 1));
    });
    server.RoutePrefix("DELETE", path + "/", [shared, path](const FakeRequest& r) {
      return shared->cancelTask(r, r.path.substr(path.size() + 1));
    });
  }

  server.RoutePrefix("POST", gemini + "/", [shared, gemini](const FakeRequest& r) {
    return shared->generateContent(r, std::string_view(r.path).substr(gemini.size() + 1));
  });

  // Downloads ask for no key. 7 is the length of "/files/", so the rest of the path is the name
  // addFile stored.
  server.RoutePrefix("GET", "/files/", [shared](const FakeRequest& r) {
    std::lock_guard lock(shared->mu);
    auto it = shared->files.find(r.path.substr(7));
    if (it == shared->files.end()) return FakeResponse{404, "not found"};
    // Comes after the lookup, so a request for an unknown file gets its 404 and does not use up a
    // hold.
    if (shared->holdDownloads > 0) {
      --shared->holdDownloads;
      ++shared->stats.downloadsHeld;
      return FakeResponse{.hold = true};
    }
    FakeResponse resp;
    // Shares the stored bytes instead of copying the picture while the lock is held.
    resp.sharedBody = it->second;
    resp.headers = {{"Content-Type", "image/png"}};
    return resp;
  });
}

// Stops the server before the members are destroyed, since a destructor's body runs ahead of that.
FakeServices::~FakeServices() { server.Stop(); }

// These URLs already include the version path, so a client adds only the rest, such as
// "/predictions".
std::string FakeServices::ReplicateBaseURL() const { return server.URL(kReplicate); }
std::string FakeServices::FreepikBaseURL() const { return server.URL(kFreepik); }
std::string FakeServices::GeminiBaseURL() const { return server.URL(kGemini); }

std::vector<std::pair<std::string, std::string>> FakeServices::Env() const {
  return {{"ORVANE_REPLICATE_BASE_URL", ReplicateBaseURL()},
          {"ORVANE_FREEPIK_BASE_URL", FreepikBaseURL()},
          {"ORVANE_GEMINI_BASE_URL", GeminiBaseURL()}};
}

// Gives a client the very keys the handlers compare against, so requests made with these
// preferences pass the key checks. An empty cacheDir leaves customTempFolder out.
std::string FakeServices::PreferencesJson(const std::string& cacheDir) const {
  json::object prefs{{"replicateApiKey", state->opts.replicateKey},
                     {"freepikApiKey", state->opts.freepikKey},
                     {"geminiApiKey", state->opts.geminiKey}};
  if (!cacheDir.empty()) prefs["customTempFolder"] = cacheDir;
  return json::serialize(prefs);
}

// Returns a copy taken under the lock, so the numbers belong together and don't change while a
// test looks at them.
FakeServicesStats FakeServices::Stats() const {
  std::lock_guard lock(state->mu);
  return state->stats;
}

// Puts a job in place without a request, as if it had been started earlier. predictionsCreated is
// not raised, and with a creation time of 0 it is listed after those made by requests. When
// succeeded is false, the large negative count keeps it "processing" for about a million polls.
std::string FakeServices::AddPrediction(bool succeeded, std::string model) {
  std::lock_guard lock(state->mu);
  State::Prediction prediction;
  // Has to come before the move on the next line, which takes the name out of model.
  prediction.text = model.find("caption") != std::string::npos || model.find("llm") != std::string::npos;
  prediction.model = std::move(model);
  // Polls count towards the end: one at the last "processing" poll succeeds at the next.
  prediction.polls = succeeded ? state->opts.replicatePolls : -1'000'000;
  std::string id = state->newId("p");
  state->predictions[id] = prediction;
  return id;
}

// Sets the number rather than adding to it, so 0 ends the failures early. Replicate and Freepik
// polls draw on the same count.
void FakeServices::FailPolls(int n) {
  std::lock_guard lock(state->mu);
  state->failPolls = n;
}

// The next n cancels with a good key go unanswered, for either service, and leave their jobs
// uncancelled.
void FakeServices::HoldCancels(int n) {
  std::lock_guard lock(state->mu);
  state->holdCancels = n;
}

// Applies to the next n downloads of files that exist; each is counted in downloadsHeld.
void FakeServices::HoldDownloads(int n) {
  std::lock_guard lock(state->mu);
  state->holdDownloads = n;
}

}  // namespace sidecar::testing
