// Services that refuse for now, through the built binary: jobs that meet one rate limit together
// all succeed, a waiting job is cancelled at once, the waiting budget ends a job with the refusal's
// own error, a per-day quota is not waited for, and a create that may have reached the service is
// never sent again.
#include <signal.h>

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "fakes/fake_services.hpp"
#include "fakes/sidecar_process.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/ws_test_client.hpp"
#include "sidecar/base/text.hpp"

namespace sidecar::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::StartsWith;

// A cancelled or refused job ends at once; this only catches one that sits out a wait.
constexpr auto kPrompt = 2s;
constexpr std::string_view kWaitText = "; trying again in ";

std::string str(const json::object& m, std::string_view key) {
  const json::value* v = m.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : "";
}

// One sidecar against its own fake services.
struct Rig {
  explicit Rig(FakeServicesOptions opts, std::vector<std::pair<std::string, std::string>> env = {})
      : fakes(std::move(opts)) {
    for (auto& kv : fakes.Env()) env.push_back(kv);
    proc =
        std::make_unique<SidecarProcess>(SidecarOptions{.prefsJson = fakes.PreferencesJson(cache.str()), .env = env});
  }
  ~Rig() { Stop(); }
  void Stop() {
    if (proc->Pid() > 0 && !stopped) {
      proc->Signal(SIGTERM);
      proc->Wait();
    }
    stopped = true;
  }
  bool Start() { return proc->Start() && client.Connect(proc->Port()); }

  void Generate(std::string_view id, std::string_view provider, json::object params) {
    client.Send(
        json::serialize(json::object{{"type", "generate"}, {"id", id}, {"provider", provider}, {"params", params}}));
  }

  // Reads messages until job `id` sends a progress whose logs tell of a wait; false on a timeout
  // or when the job ends first.
  bool WaitForWaitNotice(std::string_view id, std::vector<json::object>& seen) {
    for (;;) {
      auto m = client.ReceiveJson(20s);
      if (!m) return false;
      seen.push_back(*m);
      if (str(*m, "id") != id) continue;
      if (str(*m, "type") != "progress") return false;
      if (str(*m, "logs").find(kWaitText) != std::string::npos) return true;
    }
  }

  TempDir cache;
  FakeServices fakes;
  std::unique_ptr<SidecarProcess> proc;
  bool stopped = false;
  WsTestClient client;
};

json::object ReplicateParams() {
  return json::object{{"modelId", "e2e/llm"}, {"isOfficialModel", true}, {"input", json::object{{"prompt", "hi"}}}};
}

std::vector<std::string> WaitNotices(const std::vector<json::object>& seen, std::string_view id) {
  std::vector<std::string> out;
  for (const json::object& m : seen) {
    if (str(m, "id") == id && str(m, "type") == "progress" && str(m, "logs").find(kWaitText) != std::string::npos)
      out.push_back(str(m, "logs"));
  }
  return out;
}

TEST(RateLimitE2eTest, JobsMeetingOneLimitWaitForTheSameMomentAndAllSucceed) {
  // Every create within 1.5 s of the first is refused with a Retry-After of the time left.
  Rig rig({.replicatePolls = 0, .limitWindow = 1500ms});
  ASSERT_TRUE(rig.Start());
  std::vector<json::object> seen;
  rig.Generate("a", "replicate", ReplicateParams());
  ASSERT_TRUE(rig.WaitForWaitNotice("a", seen));
  // The others come while the limit is in force: they wait for the moment the first learned
  // instead of being refused themselves.
  rig.Generate("b", "replicate", ReplicateParams());
  rig.Generate("c", "replicate", ReplicateParams());

  // The three end in any order: the spread decides which of b and c goes first.
  std::map<std::string, json::object> closings;
  while (closings.size() < 3) {
    auto m = rig.client.ReceiveJson(30s);
    ASSERT_TRUE(m) << closings.size() << " of 3 jobs ended";
    const std::string type = str(*m, "type");
    if (type == "result" || type == "error" || type == "cancelled")
      closings[str(*m, "id")] = std::move(*m);
    else
      seen.push_back(std::move(*m));
  }
  for (const auto& [id, done] : closings) EXPECT_EQ(str(done, "type"), "result") << id << ": " << json::serialize(done);
  EXPECT_THAT(WaitNotices(seen, "a"), ::testing::Contains(StartsWith("Rate limited by Replicate; trying again in ")));
  EXPECT_THAT(WaitNotices(seen, "b"), ::testing::Contains(StartsWith("Rate limited by Replicate; trying again in ")));
  for (const json::object& m : seen) {
    if (str(m, "type") == "progress" && str(m, "logs").find(kWaitText) != std::string::npos) {
      EXPECT_EQ(str(m, "status"), "starting");
    }
  }
  const FakeServicesStats stats = rig.fakes.Stats();
  EXPECT_EQ(stats.createsRefused, 1);
  EXPECT_EQ(stats.predictionsCreated, 3);
}

TEST(RateLimitE2eTest, CancelEndsAWaitingJobAtOnce) {
  Rig rig({.replicatePolls = 0, .refusedCreates = 1, .hintSeconds = 30});
  ASSERT_TRUE(rig.Start());
  std::vector<json::object> seen;
  rig.Generate("w", "replicate", ReplicateParams());
  ASSERT_TRUE(rig.WaitForWaitNotice("w", seen));
  EXPECT_THAT(WaitNotices(seen, "w").front(),
              ::testing::MatchesRegex("Rate limited by Replicate; trying again in 3[01] s"));

  const auto cancelledAt = Clock::now();
  rig.client.Send(R"({"type":"cancel","id":"w"})");
  auto done = rig.client.ReceiveClosing("w", &seen);
  ASSERT_TRUE(done);
  EXPECT_EQ(str(*done, "type"), "cancelled");
  EXPECT_LT(Clock::now() - cancelledAt, kPrompt);
  EXPECT_EQ(rig.fakes.Stats().predictionsCreated, 0);
}

TEST(RateLimitE2eTest, SpentWaitingBudgetEndsWithTheRefusalsOwnText) {
  struct Case {
    std::string provider;
    json::object params;
    std::string want;
  };
  const Case cases[] = {
      {"replicate", ReplicateParams(), R"(Replicate API error HTTP 429: {"title":"Request was throttled.")"},
      {"freepik", json::object{{"mode", "mystic"}, {"prompt", "a lighthouse"}},
       "Freepik API error: Rate limit exceeded"},
      {"gemini", json::object{{"mode", "text"}, {"prompt", "describe"}, {"imageBase64", "SU1BR0U="}},
       "Gemini API error: Resource has been exhausted (e.g. check quota)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    Rig rig({.replicatePolls = 0,
             .freepikPolls = 0,
             .geminiDelay = 0ms,
             .refusedCreates = 1000,
             .hint = c.provider == "gemini" ? FakeServicesOptions::Hint::RetryInfo
                                            : FakeServicesOptions::Hint::HeaderSeconds},
            {{"ORVANE_TEST_RATE_WAIT_BUDGET_MS", "2500"}});
    ASSERT_TRUE(rig.Start());
    std::vector<json::object> seen;
    rig.Generate("b", c.provider, c.params);
    auto done = rig.client.ReceiveClosing("b", &seen, 20s);
    ASSERT_TRUE(done);
    ASSERT_EQ(str(*done, "type"), "error") << json::serialize(*done);
    EXPECT_THAT(str(*done, "message"), StartsWith(c.want));
    // A 1-second hint waits 1 to 2 s: the budget holds one or two waits, never more.
    const int refused = rig.fakes.Stats().createsRefused;
    EXPECT_GE(refused, 2);
    EXPECT_LE(refused, 3);
    EXPECT_EQ(WaitNotices(seen, "b").size(), static_cast<std::size_t>(refused - 1));
  }
}

TEST(RateLimitE2eTest, PerDayQuotaIsNotWaitedFor) {
  Rig rig({.geminiDelay = 0ms, .geminiPerDayQuota = true});
  ASSERT_TRUE(rig.Start());
  std::vector<json::object> seen;
  const auto start = Clock::now();
  rig.Generate("q", "gemini", json::object{{"mode", "text"}, {"prompt", "describe"}, {"imageBase64", "SU1BR0U="}});
  auto done = rig.client.ReceiveClosing("q", &seen);
  ASSERT_TRUE(done);
  EXPECT_EQ(str(*done, "type"), "error");
  EXPECT_EQ(str(*done, "message"), "Gemini API error: You exceeded your current quota.");
  EXPECT_LT(Clock::now() - start, kPrompt);
  EXPECT_EQ(rig.fakes.Stats().createsRefused, 1);
  EXPECT_TRUE(WaitNotices(seen, "q").empty());
}

TEST(RateLimitE2eTest, MysticCreateThatMayHaveReachedTheServiceIsSentOnce) {
  Rig rig({.mysticCreateDropped = true});
  ASSERT_TRUE(rig.Start());
  std::vector<json::object> seen;
  rig.Generate("m", "freepik", json::object{{"mode", "mystic"}, {"prompt", "a lighthouse"}});
  auto done = rig.client.ReceiveClosing("m", &seen);
  ASSERT_TRUE(done);
  EXPECT_EQ(str(*done, "type"), "error");
  EXPECT_THAT(str(*done, "message"), StartsWith("call Freepik API: Post "));
  EXPECT_EQ(rig.fakes.Stats().mysticCreatesSeen, 1);
}

}  // namespace
}  // namespace sidecar::testing
