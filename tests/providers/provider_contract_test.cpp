// What every provider promises the application, checked once for each: a cancel ends the run at
// once wherever it waits, a remote task outlives no cancel, a missing key is told by name, and the
// key never reaches an error, a progress message or a log record. What differs between the
// providers (where they send what, their texts) is the table at the end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "fakes/fake_http_server.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/provider_run.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/wait.hpp"
#include "sidecar/base/json_write.hpp"
#include "sidecar/base/preferences.hpp"
#include "sidecar/base/text.hpp"
#include "sidecar/http/url.hpp"
#include "sidecar/providers/freepik/freepik.hpp"
#include "sidecar/providers/gemini/gemini.hpp"
#include "sidecar/providers/replicate/replicate.hpp"

namespace sidecar {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;
using ::testing::HasSubstr;
using testing::kMaxTestWait;
using testing::LogCapture;
using ::testing::Not;
using testing::ProgressLog;
using ::testing::StartsWith;
using testing::TempDir;

// A cancelled run ends within milliseconds; this only catches one that waits out a pause or a reply.
constexpr std::chrono::milliseconds kPrompt{1500};

// Runs a job against the fake service at `server`, with the provider's pauses shortened.
using RunFn = std::function<Result<ProviderResult>(const Job& job, const FakeHttpServer& server)>;
// Answers the run's requests so that the service's error quotes `key` back.
using QuoteKeyFn = std::function<void(FakeHttpServer& server, const std::string& key)>;

// A request as the fake service sees it.
struct Endpoint {
  std::string method;
  std::string path;
};

// One provider, as the contract needs to know it.
struct ProviderCase {
  std::string name;
  std::string keyMember;  // the preferences member that holds its key
  std::string key;
  std::string missingKeyText;
  std::vector<std::string> params;  // jobs that reach the service (one per engine), as JSON texts
  Endpoint first;                   // the run's first request to the service
  std::string cancelledPrefix;      // how the error of a run cancelled during `first` begins
  QuoteKeyFn quoteKey;
  std::string quotedText;  // the error the client gets from what quoteKey answered
  RunFn run;
};

// A provider whose run creates a task at the service that goes on until it ends or is cancelled.
struct RemoteTaskCase {
  std::string name;
  std::string keyMember;
  std::string key;
  std::string params;
  Endpoint create;
  FakeResponse createReply;  // names the task polled at `poll`
  Endpoint poll;
  Endpoint cancel;           // the remote cancel of that task
  FakeResponse cancelReply;  // the service's answer when it stopped the task
  std::string keyHeader;
  std::string keyHeaderValue;
  std::string cancelFailedLog;  // the record of a remote cancel the service refused
  RunFn run;
};

// A row is named by its provider in a failure's report.
void PrintTo(const ProviderCase& row, std::ostream* out) { *out << row.name; }
void PrintTo(const RemoteTaskCase& row, std::ostream* out) { *out << row.name; }

// The pieces every run needs: a fake service, preferences with a key and a cache folder, a
// progress log and the remote cancels the run registers.
class ContractFixture {
 protected:
  std::unique_ptr<PrefsStore> PrefsWith(std::string_view keyMember, std::string_view key) {
    std::string text = "{";
    AppendJsonString(text, keyMember);
    text += ":";
    AppendJsonString(text, key);
    text += R"(,"customTempFolder":)";
    AppendJsonString(text, (dir / "cache").string());
    text += "}";
    dir.Write("preferences.json", text);
    return std::make_unique<PrefsStore>((dir / "preferences.json").string());
  }

  std::vector<FakeRequest> RequestsTo(const Endpoint& e) const {
    std::vector<FakeRequest> out;
    for (FakeRequest& r : server.Requests()) {
      if (r.method == e.method && r.path == e.path) out.push_back(std::move(r));
    }
    return out;
  }

  static FakeResponse Held() {
    FakeResponse r;
    r.hold = true;
    return r;
  }

  // Every form of the key that must not leave the provider.
  static std::vector<std::string> KeyForms(const std::string& key) { return {key, QueryEscape(key)}; }

  FakeHttpServer server;
  TempDir dir;
  ProgressLog progress;
};

// ---- Every provider ----

class ProviderContractTest : public ContractFixture, public ::testing::TestWithParam<ProviderCase> {};

TEST_P(ProviderContractTest, CancelWhileTheFirstRequestIsOutstandingEndsTheRunPromptly) {
  const ProviderCase& p = GetParam();
  server.Route(p.first.method, p.first.path, [](const FakeRequest&) { return Held(); });
  auto prefs = PrefsWith(p.keyMember, p.key);
  auto [ctx, cancel] = Context::WithCancel();
  const std::string id = "job-1";
  const json::object params = json::parse(p.params.front()).as_object();
  const ProgressFn onProgress = progress.Fn();
  const RegisterServerCancelFn noRegistration;
  auto run = std::async(std::launch::async, [&, ctx = ctx] {
    return p.run(Job{ctx, id, params, *prefs, onProgress, noRegistration}, server);
  });
  ASSERT_TRUE(server.WaitForRequest(1));
  const auto cancelledAt = Clock::now();
  cancel();
  ASSERT_EQ(run.wait_for(kMaxTestWait), std::future_status::ready) << "the run did not end when cancelled";
  EXPECT_LT(Clock::now() - cancelledAt, kPrompt);
  Result<ProviderResult> result = run.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(ErrorKind::Cancelled)) << result.error().message;
  EXPECT_THAT(result.error().message, StartsWith(p.cancelledPrefix));
  for (const std::string& form : KeyForms(p.key)) EXPECT_THAT(result.error().message, Not(HasSubstr(form)));
  EXPECT_EQ(server.RequestCount(), 1u);
}

TEST_P(ProviderContractTest, MissingKeyFailsByNameBeforeAnyProgressOrRequest) {
  const ProviderCase& p = GetParam();
  auto prefs = PrefsWith(p.keyMember, "");
  for (const std::string& text : p.params) {
    SCOPED_TRACE(text);
    const json::object params = json::parse(text).as_object();
    Result<ProviderResult> result = p.run(Job{Context(), "job-1", params, *prefs, progress.Fn(), nullptr}, server);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, p.missingKeyText);
  }
  EXPECT_TRUE(progress.All().empty());
  EXPECT_EQ(server.RequestCount(), 0u);
}

// The service's error text reaches the client, without the key the service quoted back in it.
TEST_P(ProviderContractTest, ServiceErrorReachesTheClientWithoutTheKey) {
  const ProviderCase& p = GetParam();
  LogCapture logs(log::Level::Debug);
  p.quoteKey(server, p.key);
  auto prefs = PrefsWith(p.keyMember, p.key);
  const json::object params = json::parse(p.params.front()).as_object();
  Result<ProviderResult> result = p.run(Job{Context(), "job-1", params, *prefs, progress.Fn(), nullptr}, server);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, p.quotedText);
  ASSERT_GE(server.RequestCount(), 1u) << "the key was never sent";
  for (const std::string& form : KeyForms(p.key)) {
    SCOPED_TRACE(form);
    EXPECT_THAT(result.error().message, Not(HasSubstr(form)));
    for (const Msg& m : progress.All()) {
      EXPECT_THAT(m.Status, Not(HasSubstr(form)));
      EXPECT_THAT(m.Logs, Not(HasSubstr(form)));
    }
    EXPECT_FALSE(logs.Lines().empty());
    for (const std::string& line : logs.Lines()) EXPECT_THAT(line, Not(HasSubstr(form)));
  }
}

// A service that redirects a keyed request to another host gets the job ended, and that host
// never sees the request (nor the key in it).
TEST_P(ProviderContractTest, AKeyedRequestRedirectedToAnotherOriginEndsTheJobAsTheServicesFault) {
  const ProviderCase& p = GetParam();
  FakeHttpServer elsewhere;
  elsewhere.RoutePrefix("", "/", [](const FakeRequest&) { return FakeResponse{200, "{}"}; });
  server.Route(p.first.method, p.first.path,
               [&](const FakeRequest&) { return FakeResponse::Redirect(307, elsewhere.URL("/collect")); });
  auto prefs = PrefsWith(p.keyMember, p.key);
  const json::object params = json::parse(p.params.front()).as_object();
  Result<ProviderResult> result = p.run(Job{Context(), "job-1", params, *prefs, progress.Fn(), nullptr}, server);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, ErrorCode::Service) << result.error().message;
  EXPECT_THAT(result.error().message, HasSubstr("refused a redirect to another origin"));
  EXPECT_EQ(elsewhere.RequestCount(), 0u);
}

// ---- Providers with a remote task ----

class RemoteTaskContractTest : public ContractFixture, public ::testing::TestWithParam<RemoteTaskCase> {
 protected:
  // Starts the run with its poll held, and returns once that poll is outstanding, with the remote
  // cancel the run registered (empty when none came).
  RemoteCancelFn StartWithThePollHeld() {
    const RemoteTaskCase& p = GetParam();
    server.Script(p.create.method, p.create.path, {p.createReply});
    server.Route(p.poll.method, p.poll.path, [](const FakeRequest&) { return Held(); });
    prefs = PrefsWith(p.keyMember, p.key);
    params = json::parse(p.params).as_object();
    run = std::async(std::launch::async, [this, &p, ctx = job.first] {
      return p.run(Job{ctx, id, params, *prefs, onProgress, registerCancel}, server);
    });
    auto remoteCancel = registered.get_future();
    if (remoteCancel.wait_for(kMaxTestWait) != std::future_status::ready) return {};
    if (!server.WaitForRequest(2)) return {};
    return remoteCancel.get();
  }

  // What a "cancel" request does: cancels the job, then starts the remote cancel on its own thread.
  // Returns the run's result.
  Result<ProviderResult> CancelAndAwait(RemoteCancelFn remoteCancel) {
    const auto cancelledAt = Clock::now();
    job.second();
    std::thread remote(std::move(remoteCancel));
    const bool ended = run.wait_for(kMaxTestWait) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the run did not end when cancelled";
    EXPECT_LT(Clock::now() - cancelledAt, kPrompt);
    remote.join();
    return ended ? run.get() : Fail("still running");
  }

  std::pair<Context, std::function<void()>> job = Context::WithCancel();
  const std::string id = "job-1";
  json::object params;
  std::unique_ptr<PrefsStore> prefs;
  const ProgressFn onProgress = progress.Fn();
  std::promise<RemoteCancelFn> registered;
  const RegisterServerCancelFn registerCancel = [this](RemoteCancelFn fn) { registered.set_value(std::move(fn)); };
  std::future<Result<ProviderResult>> run;

  ~RemoteTaskContractTest() override {
    // A run left waiting on its held poll ends with the job.
    job.second();
    if (run.valid()) run.wait();
  }
};

// A cancel while the poll is outstanding ends the run at once, and the remote cancel it registered
// stops the task at the service, with the key.
TEST_P(RemoteTaskContractTest, CancelDuringThePollEndsTheRunAndTheRegisteredCancelStopsTheTask) {
  const RemoteTaskCase& p = GetParam();
  server.Route(p.cancel.method, p.cancel.path, [&p](const FakeRequest&) { return p.cancelReply; });
  RemoteCancelFn remoteCancel = StartWithThePollHeld();
  ASSERT_TRUE(remoteCancel) << "no remote cancel registered, or no poll";
  Result<ProviderResult> result = CancelAndAwait(std::move(remoteCancel));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "cancelled");
  EXPECT_TRUE(result.error().Is(ErrorKind::Cancelled));
  const auto cancels = RequestsTo(p.cancel);
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].Header(p.keyHeader), p.keyHeaderValue);
}

// A remote cancel the service refuses is logged, without the key.
TEST_P(RemoteTaskContractTest, RefusedRemoteCancelIsLoggedWithoutTheKey) {
  const RemoteTaskCase& p = GetParam();
  LogCapture logs(log::Level::Debug);
  server.Script(p.cancel.method, p.cancel.path, {FakeResponse{500, "nope"}});
  RemoteCancelFn remoteCancel = StartWithThePollHeld();
  ASSERT_TRUE(remoteCancel) << "no remote cancel registered, or no poll";
  Result<ProviderResult> result = CancelAndAwait(std::move(remoteCancel));
  ASSERT_FALSE(result);
  EXPECT_EQ(RequestsTo(p.cancel).size(), 1u);
  EXPECT_EQ(logs.Count(p.cancelFailedLog), 1u);
  for (const std::string& line : logs.Lines()) EXPECT_THAT(line, Not(HasSubstr(p.key)));
  EXPECT_THAT(result.error().message, Not(HasSubstr(p.key)));
}

// A poll redirected to another host ends the job; the task's id and the key stay with the service.
TEST_P(RemoteTaskContractTest, APollRedirectedToAnotherOriginEndsTheJobAsTheServicesFault) {
  const RemoteTaskCase& p = GetParam();
  FakeHttpServer elsewhere;
  elsewhere.RoutePrefix("", "/", [](const FakeRequest&) { return FakeResponse{200, "{}"}; });
  server.Script(p.create.method, p.create.path, {p.createReply});
  server.Route(p.poll.method, p.poll.path,
               [&](const FakeRequest&) { return FakeResponse::Redirect(302, elsewhere.URL("/collect")); });
  server.Route(p.cancel.method, p.cancel.path, [&p](const FakeRequest&) { return p.cancelReply; });
  prefs = PrefsWith(p.keyMember, p.key);
  params = json::parse(p.params).as_object();
  Result<ProviderResult> result = p.run(Job{Context(), id, params, *prefs, onProgress, nullptr}, server);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, ErrorCode::Service) << result.error().message;
  EXPECT_THAT(result.error().message, HasSubstr("refused a redirect to another origin"));
  EXPECT_EQ(elsewhere.RequestCount(), 0u);
}

// A "cancel" request that arrives just before the registration finds no function to start: the run
// stops the task itself, and polls no more.
TEST_P(RemoteTaskContractTest, CancelledBeforeRegistrationStillStopsTheTask) {
  const RemoteTaskCase& p = GetParam();
  server.Script(p.create.method, p.create.path, {p.createReply});
  server.Script(p.cancel.method, p.cancel.path, {p.cancelReply});
  auto prefs = PrefsWith(p.keyMember, p.key);
  auto [ctx, cancel] = Context::WithCancel();
  std::vector<RemoteCancelFn> registered;
  const RegisterServerCancelFn registerCancel = [&, cancel = cancel](RemoteCancelFn fn) {
    cancel();
    registered.push_back(std::move(fn));
  };
  const json::object params = json::parse(p.params).as_object();
  Result<ProviderResult> result = p.run(Job{ctx, "job-1", params, *prefs, progress.Fn(), registerCancel}, server);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "cancelled");
  EXPECT_TRUE(result.error().Is(ErrorKind::Cancelled));
  EXPECT_EQ(registered.size(), 1u);
  const std::vector<FakeRequest> reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u) << "the create and the cancel, no poll";
  EXPECT_EQ(reqs[0].method, p.create.method);
  EXPECT_EQ(reqs[0].path, p.create.path);
  EXPECT_EQ(reqs[1].method, p.cancel.method);
  EXPECT_EQ(reqs[1].path, p.cancel.path);
  EXPECT_EQ(reqs[1].Header(p.keyHeader), p.keyHeaderValue);
  EXPECT_TRUE(server.ScriptsUsedUp());
}

// ---- The providers ----

constexpr std::string_view kReplicateKey = "r8_secret-key";
constexpr std::string_view kFreepikKey = "fpk-SECRET-7f3a";
// A key holding every character that would change a URL's meaning if it went in unescaped.
constexpr std::string_view kGeminiKey = "a+b&c#d/e f?g=h%";
constexpr std::string_view kGeminiModelPath = "/v1beta/models/gemini-3-pro-image-preview:generateContent";

Result<ProviderResult> runReplicate(const Job& job, const FakeHttpServer& server) {
  return RunReplicateGeneration(job, ReplicateOptions{server.URL("/v1"), {.interval = 0ms}});
}

Result<ProviderResult> runFreepik(const Job& job, const FakeHttpServer& server) {
  FreepikOptions opts;
  opts.magnificBaseURL = server.URL("/v1/ai");
  opts.mysticBaseURL = server.URL("/v1/ai");
  opts.pollInterval = 1ms;
  opts.emptyResultPause = 1ms;
  return RunFreepikGeneration(job, opts);
}

Result<ProviderResult> runGemini(const Job& job, const FakeHttpServer& server) {
  return RunGeminiGeneration(job, GeminiOptions{server.URL("/v1beta/models")});
}

ProviderCase replicateCase() {
  return {
      .name = "replicate",
      .keyMember = "replicateApiKey",
      .key = std::string(kReplicateKey),
      .missingKeyText = "Replicate API key not configured",
      .params = {R"({"modelId":"o/m","input":{}})"},
      .first = {"POST", "/v1/predictions"},
      .cancelledPrefix = "http post: ",
      // The failure reason of a prediction is the service's text.
      .quoteKey =
          [](FakeHttpServer& server, const std::string& key) {
            server.Script("POST", "/v1/predictions", {FakeResponse::Json(201, R"({"id":"p1","status":"starting"})")});
            server.Script(
                "GET", "/v1/predictions/p1",
                {FakeResponse::Json(200, StrCat(R"({"status":"failed","error":"auth )", key, R"( expired"})"))});
          },
      .quotedText = "replicate: auth [redacted] expired",
      .run = runReplicate,
  };
}

ProviderCase freepikCase() {
  return {
      .name = "freepik",
      .keyMember = "freepikApiKey",
      .key = std::string(kFreepikKey),
      .missingKeyText = "Freepik API key not configured",
      .params = {R"({"mode":"mystic","prompt":"p"})", R"({"imageData":"SU1H"})"},
      .first = {"POST", "/v1/ai/mystic"},
      .cancelledPrefix = "call Freepik API: ",
      .quoteKey =
          [](FakeHttpServer& server, const std::string& key) {
            server.Script("POST", "/v1/ai/mystic",
                          {FakeResponse::Json(401, StrCat(R"({"message":"key )", key, R"( is invalid"})"))});
          },
      .quotedText = "Freepik API error: key [redacted] is invalid",
      .run = runFreepik,
  };
}

ProviderCase geminiCase() {
  return {
      .name = "gemini",
      .keyMember = "geminiApiKey",
      .key = std::string(kGeminiKey),
      .missingKeyText = "Google Gemini API key not configured",
      .params = {R"({"imageData":"SU1BR0U="})", R"({"imageData":"SU1BR0U=","mode":"text"})"},
      .first = {"POST", std::string(kGeminiModelPath)},
      .cancelledPrefix = "call Gemini API: ",
      .quoteKey =
          [](FakeHttpServer& server, const std::string& key) {
            std::string body = R"({"error":{"message":)";
            AppendJsonString(body, StrCat("API key not valid: ", key, " (", QueryEscape(key), ")"));
            body += "}}";
            server.Script("POST", std::string(kGeminiModelPath), {FakeResponse::Json(400, body)});
          },
      .quotedText = "Gemini API error: API key not valid: [redacted] ([redacted])",
      .run = runGemini,
  };
}

INSTANTIATE_TEST_SUITE_P(Providers, ProviderContractTest,
                         ::testing::Values(replicateCase(), freepikCase(), geminiCase()),
                         [](const ::testing::TestParamInfo<ProviderCase>& row) { return row.param.name; });

RemoteTaskCase replicateTask() {
  return {
      .name = "replicate",
      .keyMember = "replicateApiKey",
      .key = std::string(kReplicateKey),
      .params = R"({"modelId":"o/m","input":{}})",
      .create = {"POST", "/v1/predictions"},
      .createReply = FakeResponse::Json(201, R"({"id":"p1","status":"starting"})"),
      .poll = {"GET", "/v1/predictions/p1"},
      .cancel = {"POST", "/v1/predictions/p1/cancel"},
      .cancelReply = FakeResponse::Json(200, "{}"),
      .keyHeader = "Authorization",
      .keyHeaderValue = StrCat("Token ", kReplicateKey),
      .cancelFailedLog = "replicate: cancel request failed",
      .run = runReplicate,
  };
}

// Freepik has two engines, each with its own endpoints.
RemoteTaskCase freepikTask(std::string name, std::string params, std::string createPath) {
  return {
      .name = std::move(name),
      .keyMember = "freepikApiKey",
      .key = std::string(kFreepikKey),
      .params = std::move(params),
      .create = {"POST", createPath},
      .createReply = FakeResponse::Json(200, R"({"data":{"task_id":"t1"}})"),
      .poll = {"GET", createPath + "/t1"},
      .cancel = {"DELETE", createPath + "/t1"},
      .cancelReply = FakeResponse{204},
      .keyHeader = "x-freepik-api-key",
      .keyHeaderValue = std::string(kFreepikKey),
      .cancelFailedLog = "freepik: cancel request failed",
      .run = runFreepik,
  };
}

INSTANTIATE_TEST_SUITE_P(
    Providers, RemoteTaskContractTest,
    ::testing::Values(replicateTask(),
                      freepikTask("freepik_magnific", R"({"imageData":"SU1H"})", "/v1/ai/image-upscaler"),
                      freepikTask("freepik_mystic", R"({"mode":"mystic","prompt":"p"})", "/v1/ai/mystic")),
    [](const ::testing::TestParamInfo<RemoteTaskCase>& row) { return row.param.name; });

// Each service's base URL: its own variable (the fakes' way in), else its production address.
TEST(ServiceBaseURLTest, EachServiceHasItsVariableAndItsDefault) {
  struct Case {
    const char* var;
    std::string (*base)();
    const char* production;
  };
  const Case cases[] = {
      {"ORVANE_REPLICATE_BASE_URL", ReplicateBaseURL, "https://api.replicate.com/v1"},
      {"ORVANE_FREEPIK_BASE_URL", FreepikBaseURL, "https://api.freepik.com/v1/ai"},
      {"ORVANE_GEMINI_BASE_URL", GeminiBaseURL, "https://generativelanguage.googleapis.com/v1beta/models"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.var);
    const char* was = std::getenv(c.var);
    const std::optional<std::string> saved = was != nullptr ? std::optional<std::string>(was) : std::nullopt;
    ::unsetenv(c.var);
    EXPECT_EQ(c.base(), c.production);
    ::setenv(c.var, "http://127.0.0.1:9/x/", 1);
    EXPECT_EQ(c.base(), "http://127.0.0.1:9/x");
    if (saved) {
      ::setenv(c.var, saved->c_str(), 1);
    } else {
      ::unsetenv(c.var);
    }
  }
}

}  // namespace
}  // namespace sidecar
