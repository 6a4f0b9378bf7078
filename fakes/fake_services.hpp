// Stateful stand-ins for the three outside services, answering like the real APIs for the requests
// the sidecar sends, on one local FakeHttpServer:
//
//   Replicate  <base>/replicate/v1   predictions created (official models and versions), polled with
//              status and growing logs ("k/12 steps"), cancelled; models whose id contains "caption"
//              or "llm" answer text (a list of tokens, with token metrics), models whose id contains
//              "nsfw" fail as the safety checker fails them ("NSFW content detected..."), every other
//              model answers `num_outputs` (default 1) PNG files to download.
//   Freepik    <base>/freepik/v1/ai  Magnific upscaler tasks (classic, precision v1 and v2) and Mystic
//              tasks: created, polled with IN_PROGRESS and a progress figure, then COMPLETED with the
//              URL of a PNG; DELETE cancels.
//   Gemini     <base>/gemini/v1beta/models  generateContent: an inline base64 PNG (image mode, asked for
//              with responseModalities IMAGE) or a text, with usageMetadata. A prompt holding
//              "[blockReason=R]" is refused as a blocked prompt (promptFeedback.blockReason R, no
//              candidate); one holding "[finishReason=R]" gets a candidate without parts that
//              finished with R (SAFETY, IMAGE_SAFETY, RECITATION, NO_IMAGE...).
//
// Every service checks its key the way the real one does and answers a wrong key with the real
// status (401, or 400 with the reason API_KEY_INVALID for Gemini). Pictures are real PNGs made at construction. The demo, the tests
// and the benchmarks share this one implementation.
//
//   FakeServices fakes({.replicatePolls = 1});
//   for (auto& [name, value] : fakes.Env()) setenv(name.c_str(), value.c_str(), 1);  // for a sidecar
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fakes/fake_http_server.hpp"

namespace sidecar::testing {

struct FakeServicesOptions {
  std::string replicateKey = "demo-replicate-key";
  std::string freepikKey = "demo-freepik-key";
  std::string geminiKey = "demo-gemini-key";
  // Polls answered "processing" / "IN_PROGRESS" before a task is done; 0 finishes at the first poll.
  int replicatePolls = 1;
  int freepikPolls = 1;
  // How long a generateContent call takes.
  std::chrono::milliseconds geminiDelay{1500};

  // ---- Refusals for now ----
  // Where a 429 says how long to wait.
  enum class Hint { HeaderSeconds, HeaderDate, BodyMember, BodyText, RetryInfo, None };
  // The first `refusedCreates` creates (Replicate predictions, Freepik tasks, Gemini calls, counted
  // together) are answered 429 with `hint` saying `hintSeconds`; later ones are taken.
  int refusedCreates = 0;
  Hint hint = Hint::HeaderSeconds;
  int hintSeconds = 1;
  // From the first create on, every create within this window is answered 429 with a Retry-After
  // of the time left in whole seconds: a limit that several jobs meet together.
  std::chrono::milliseconds limitWindow{0};
  // Every generateContent is answered 429 for a spent per-day quota.
  bool geminiPerDayQuota = false;
  // Mystic creates are read whole and then answered by closing the connection: the service may
  // have taken them.
  bool mysticCreateDropped = false;
  // Creates (Replicate predictions, Freepik tasks) are answered only once this gate opens; the task
  // exists from the moment the request arrived, as a service that starts work before it answers.
  std::shared_ptr<FakeGate> createGate;
};

// What the services saw, for tests and for the demo's summary.
struct FakeServicesStats {
  int predictionsCreated = 0;
  int predictionsCancelled = 0;
  int predictionLists = 0;  // GETs of the list of recent predictions
  int freepikTasksCreated = 0;
  int freepikTasksCancelled = 0;
  int geminiCalls = 0;
  int rejectedKeys = 0;
  // Requests answered by the shaping below.
  int pollsFailed = 0;
  int cancelsHeld = 0;
  int downloadsHeld = 0;
  int createsRefused = 0;     // answered 429 (refusedCreates, limitWindow, geminiPerDayQuota)
  int mysticCreatesSeen = 0;  // Mystic creates received, taken or not
};

class FakeServices {
 public:
  explicit FakeServices(FakeServicesOptions opts = {});
  ~FakeServices();
  FakeServices(const FakeServices&) = delete;
  FakeServices& operator=(const FakeServices&) = delete;

  std::string ReplicateBaseURL() const;
  std::string FreepikBaseURL() const;
  std::string GeminiBaseURL() const;
  // The ORVANE_*_BASE_URL variables that point a sidecar at these services.
  std::vector<std::pair<std::string, std::string>> Env() const;
  // A preferences.json holding the three keys (and `cacheDir` as customTempFolder when not empty).
  std::string PreferencesJson(const std::string& cacheDir = "") const;

  FakeServicesStats Stats() const;
  FakeHttpServer& Server() { return server; }

  // ---- For a sidecar that died, and the next one that settles what it left ----
  // A prediction made as if by an earlier sidecar: succeeded (its next poll reports the output) or
  // still processing. `model` answers as above (text for "caption" or "llm", else one PNG). Returns
  // its id.
  std::string AddPrediction(bool succeeded, std::string model = "e2e/picture");
  // The next `n` polls of predictions and tasks are answered 503.
  void FailPolls(int n);
  // The next `n` cancels (prediction cancels and task DELETEs) are never answered.
  void HoldCancels(int n);
  // The next `n` result downloads are never answered.
  void HoldDownloads(int n);

 private:
  struct State;
  std::shared_ptr<State> state;  // declared first: the server, stopped first, holds handlers using it
  FakeHttpServer server;
};

}  // namespace sidecar::testing
