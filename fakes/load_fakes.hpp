// Fake Replicate, Freepik and Gemini services for load tests and benchmarks of the built binary,
// and the generate requests that use them.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "fakes/fake_http_server.hpp"
#include "sidecar/base/text.hpp"
#include "sidecar/providers/images.hpp"

namespace sidecar::testing {

// The three fake services. Every job is done at its first poll, so no job sits out a poll pause.
class LoadFakes {
 public:
  LoadFakes() {
    replicate.RoutePrefix("POST", "/v1/models/", [this](const FakeRequest&) {
      return FakeResponse::Json(201, StrCat(R"({"id":"p)", ++predictions, R"(","status":"starting"})"));
    });
    replicate.RoutePrefix("GET", "/v1/predictions/", [this](const FakeRequest&) {
      return FakeResponse::Json(200, StrCat(R"({"status":"succeeded","output":[")", replicate.URL("/r1.png"), R"(",")",
                                            replicate.URL("/r2.png"), R"("]})"));
    });
    replicate.RoutePrefix("POST", "/v1/predictions/", [](const FakeRequest&) { return FakeResponse::Json(200, "{}"); });
    replicate.ServeFile("/r1.png", std::string(2000, 'r'), "image/png");
    replicate.ServeFile("/r2.png", std::string(3000, 's'), "image/png");

    freepik.Route("POST", "/v1/ai/mystic", [this](const FakeRequest&) {
      return FakeResponse::Json(200, StrCat(R"({"data":{"task_id":"t)", ++tasks, R"("}})"));
    });
    freepik.RoutePrefix("GET", "/v1/ai/mystic/", [this](const FakeRequest&) {
      return FakeResponse::Json(
          200, StrCat(R"({"data":{"status":"COMPLETED","generated":[")", freepik.URL("/f.jpg"), R"("]}})"));
    });
    freepik.RoutePrefix("DELETE", "/v1/ai/mystic/", [](const FakeRequest&) { return FakeResponse{204}; });
    freepik.ServeFile("/f.jpg", std::string(4000, 'f'), "image/jpeg");

    const std::string geminiReply =
        StrCat(R"({"candidates":[{"content":{"parts":[{"inlineData":{"mimeType":"image/png","data":")",
               Base64Encode(std::string(5000, 'g')), R"("}}]}}]})");
    gemini.RoutePrefix("POST", "/v1beta/models/",
                       [geminiReply](const FakeRequest&) { return FakeResponse::Json(200, geminiReply); });
  }

  // The environment pointing the sidecar at these services, with its idle time-outs (milliseconds;
  // empty: the built-in ones).
  std::vector<std::pair<std::string, std::string>> Env(std::string_view httpIdleMs = {},
                                                       std::string_view trimQuietMs = {}) const {
    std::vector<std::pair<std::string, std::string>> env = {{"ORVANE_REPLICATE_BASE_URL", replicate.URL("/v1")},
                                                            {"ORVANE_FREEPIK_BASE_URL", freepik.URL("/v1/ai")},
                                                            {"ORVANE_GEMINI_BASE_URL", gemini.URL("/v1beta/models")}};
    if (!httpIdleMs.empty()) env.emplace_back("ORVANE_TEST_HTTP_IDLE_TIMEOUT_MS", std::string(httpIdleMs));
    if (!trimQuietMs.empty()) env.emplace_back("ORVANE_TEST_TRIM_QUIET_MS", std::string(trimQuietMs));
    return env;
  }

  // Preferences with a key for each service and the cache folder.
  static std::string Prefs(const std::string& cacheDir) {
    return StrCat(
        R"({"replicateApiKey":"r8_load","freepikApiKey":"fp_load","geminiApiKey":"gm_load","customTempFolder":)",
        boost::json::serialize(boost::json::value(cacheDir)), "}");
  }

  // Files the services handed out: downloads really ran.
  std::size_t Downloads() const {
    std::size_t n = 0;
    for (const auto* s : {&replicate, &freepik})
      for (const FakeRequest& r : s->Requests()) n += r.method == "GET" && r.path.find('.') != std::string::npos;
    return n;
  }

  FakeHttpServer replicate;
  FakeHttpServer freepik;
  FakeHttpServer gemini;

 private:
  std::atomic<int> predictions{0};
  std::atomic<int> tasks{0};
};

// A generate request for job `n`, over the three providers in turn.
inline std::string LoadJob(const std::string& id, int n) {
  switch (n % 3) {
    case 0:
      return StrCat(
          R"({"type":"generate","id":")", id,
          R"(","provider":"replicate","params":{"modelId":"load/model","isOfficialModel":true,"input":{"prompt":"p"}}})");
    case 1:
      return StrCat(R"({"type":"generate","id":")", id,
                    R"(","provider":"freepik","params":{"mode":"mystic","prompt":"p"}})");
    default:
      return StrCat(
          R"({"type":"generate","id":")", id,
          R"~(","provider":"gemini","params":{"model":"Nano Banana 2 (Gemini)","prompt":"p","imageData":"SU1BR0U="}})~");
  }
}

}  // namespace sidecar::testing
