// The built binary under load, against fake Replicate, Freepik and Gemini services: 100 clients x
// 10 jobs mixed over the three providers, every job cancelled at a random point of its life. Every
// job ends with exactly one closing message, no job stays registered, and once the burst is over
// (and the shortened idle time-outs have passed) threads, descriptors and memory return to what the
// process held before it.
#include <signal.h>
#include <sys/resource.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <latch>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "fakes/fake_http_server.hpp"
#include "fakes/load_fakes.hpp"
#include "fakes/proc_stats.hpp"
#include "fakes/sidecar_process.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/wait.hpp"
#include "fakes/ws_test_client.hpp"
#include "sidecar/base/text.hpp"

namespace sidecar::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
constexpr int kSlowdown = 6;  // sanitizers and a loaded 2-core machine: waits scale, assertions do not
#else
constexpr bool kSanitized = false;
constexpr int kSlowdown = 1;
#endif

constexpr int kClients = 100;
constexpr int kJobsPerClient = 10;
// Idle time-outs of the process, shortened so that the test does not wait 90 s.
constexpr std::string_view kHttpIdleMs = "400";
constexpr std::string_view kTrimQuietMs = "200";
// Bounds of the waits for the process to settle; settling takes about a second when not loaded.
constexpr auto kSettle = std::chrono::milliseconds(30'000 * kSlowdown);
constexpr auto kReply = std::chrono::milliseconds(30'000 * kSlowdown);
// What "back to the start figure" may exceed it by.
constexpr std::size_t kFewFds = 4;
constexpr std::size_t kFewMiB = 4;

std::string str(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : "";
}

bool isClosing(const json::object& m) {
  const std::string type = str(m, "type");
  // A cancel that arrives after its job ended is answered with this error; it closes nothing.
  if (type == "error" && str(m, "message") == "no active job with that id") return false;
  return type == "result" || type == "error" || type == "cancelled";
}

// Sends `ping` and collects every message up to the pong: the replies to everything sent before.
bool drainToPong(WsTestClient& c, std::vector<json::object>& seen) {
  c.Send(R"({"type":"ping"})");
  for (;;) {
    auto m = c.ReceiveJson(kReply);
    if (!m) return false;
    if (str(*m, "type") == "pong") return true;
    seen.push_back(std::move(*m));
  }
}

struct Figures {
  std::size_t threads = 0;
  std::size_t fds = 0;
  std::size_t rssKiB = 0;
};

Figures figures(pid_t pid) { return {Threads(pid), OpenFds(pid), RssKiB(pid)}; }

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    proc = std::make_unique<SidecarProcess>(
        SidecarOptions{.prefsJson = LoadFakes::Prefs(cache.str()), .env = fakes.Env(kHttpIdleMs, kTrimQuietMs)});
    ASSERT_TRUE(proc->Start());
    // The background tasks start around the port line; an answered ping means they all run. The
    // watcher stays connected and keeps the heartbeat alive while the test waits.
    ASSERT_TRUE(watcher.Connect(proc->Port()));
    std::vector<json::object> none;
    ASSERT_TRUE(drainToPong(watcher, none));
  }
  void TearDown() override {
    watcher.Close();  // else shutdown would wait for its closing handshake
    proc->Signal(SIGTERM);
    EXPECT_EQ(proc->Wait(), 0);
  }

  // The idle figures once every background thread runs: the watchdogs start their own helper
  // threads, which may come up after the first ping is answered on a loaded machine, so the thread
  // count must hold still for a while first.
  Figures settledStart() {
    Figures last = figures(proc->Pid());
    int same = 0;
    WaitUntil(
        [&] {
          const Figures now = figures(proc->Pid());
          same = now.threads == last.threads ? same + 1 : 0;
          last = now;
          return same >= 30;
        },
        std::chrono::milliseconds(5'000 * kSlowdown));
    return last;
  }

  // Waits until the process holds no more threads than `threads` and no more descriptors than
  // `fds`; the figures then.
  Figures settle(std::size_t threads, std::size_t fds) {
    Figures now;
    WaitUntil(
        [&] {
          std::vector<json::object> none;
          drainToPong(watcher, none);
          now = figures(proc->Pid());
          return now.threads <= threads && now.fds <= fds;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(kSettle));
    return now;
  }

  LoadFakes fakes;
  TempDir cache;
  std::unique_ptr<SidecarProcess> proc;
  WsTestClient watcher;
};

TEST_F(LoadTest, BurstWithCancelStormEndsEveryJobOnceAndGivesBackThreadsDescriptorsAndMemory) {
  const Figures atStart = settledStart();

  // Warm-up: libcurl loaded, one job of each provider; then the process settles to its idle figures.
  {
    WsTestClient c;
    ASSERT_TRUE(c.Connect(proc->Port()));
    for (int n = 0; n < 3; ++n) {
      const std::string id = StrCat("warm-", n);
      c.Send(LoadJob(id, n));
      auto done = c.ReceiveClosing(id, nullptr, kReply);
      ASSERT_TRUE(done);
      ASSERT_EQ(str(*done, "type"), "result") << json::serialize(*done);
    }
  }
  const Figures idle = settle(atStart.threads, atStart.fds + kFewFds);
  ASSERT_EQ(idle.threads, atStart.threads) << "threads after the warm-up";
  ASSERT_LE(idle.fds, atStart.fds + kFewFds) << "descriptors after the warm-up";

  // The burst: every client sends its jobs at once and cancels each at a random point: at once,
  // after the job's first or second message, or only once it has ended.
  std::atomic<std::size_t> peakThreads{0};
  std::atomic<std::size_t> peakFds{0};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      const Figures f = figures(proc->Pid());
      peakThreads = std::max(peakThreads.load(), f.threads);
      peakFds = std::max(peakFds.load(), f.fds);
      std::this_thread::sleep_for(5ms);
    }
  });

  std::mutex failuresMu;
  std::vector<std::string> failures;
  auto fail = [&](std::string what) {
    std::lock_guard lock(failuresMu);
    failures.push_back(std::move(what));
  };
  std::atomic<int> results{0};
  std::atomic<int> cancelled{0};
  std::vector<std::thread> clients;
  std::latch allConnected(kClients);
  for (int k = 0; k < kClients; ++k) {
    clients.emplace_back([&, k] {
      WsTestClient c;
      const bool connected = c.Connect(proc->Port());
      // Every client is in before the first job starts: a handshake is not what is measured here.
      allConnected.arrive_and_wait();
      if (!connected) return fail(StrCat("client ", k, ": no connection"));
      std::mt19937 rng(static_cast<unsigned>(k));
      std::map<std::string, int> cancelAfter;  // messages of the job before its cancel; 3: after the end
      std::map<std::string, int> messages;
      std::map<std::string, int> closings;
      std::set<std::string> cancelSent;
      auto sendCancel = [&](const std::string& id) {
        if (cancelSent.insert(id).second) c.Send(StrCat(R"({"type":"cancel","id":")", id, R"("})"));
      };
      for (int j = 0; j < kJobsPerClient; ++j) {
        const std::string id = StrCat("c", k, "-j", j);
        cancelAfter[id] = static_cast<int>(rng() % 4);
        c.Send(LoadJob(id, k * kJobsPerClient + j));
        if (cancelAfter[id] == 0) sendCancel(id);
      }
      std::size_t open = kJobsPerClient;
      while (open > 0) {
        auto m = c.ReceiveJson(kReply);
        if (!m) return fail(StrCat("client ", k, ": ", open, " jobs without a closing message"));
        const std::string id = str(*m, "id");
        if (!cancelAfter.contains(id)) continue;
        ++messages[id];
        if (isClosing(*m)) {
          if (++closings[id] == 1) --open;
          const std::string type = str(*m, "type");
          if (type == "result") ++results;
          if (type == "cancelled") ++cancelled;
          if (type == "error") fail(StrCat(id, ": ", json::serialize(*m)));
          sendCancel(id);  // after the end
        } else if (messages[id] >= cancelAfter[id]) {
          sendCancel(id);
        }
      }
      // Everything the process still had to say about these jobs, then: nothing registered any more.
      std::vector<json::object> rest;
      if (!drainToPong(c, rest)) return fail(StrCat("client ", k, ": no pong"));
      for (const auto& m : rest)
        if (isClosing(m) && ++closings[str(m, "id")] > 1) fail(StrCat(str(m, "id"), ": a second closing message"));
      // A job is counted out just after its closing message: ask again for those not yet gone.
      std::set<std::string> registered;
      for (const auto& [id, n] : cancelAfter) registered.insert(id);
      const bool gone = WaitUntil(
          [&] {
            for (const auto& id : registered) c.Send(StrCat(R"({"type":"cancel","id":")", id, R"("})"));
            std::vector<json::object> answers;
            if (!drainToPong(c, answers)) return true;  // reported below
            for (const auto& m : answers) {
              if (str(m, "type") == "error" && str(m, "message") == "no active job with that id")
                registered.erase(str(m, "id"));
              else if (isClosing(m))
                fail(StrCat(str(m, "id"), ": a closing message after the end"));
            }
            return registered.empty();
          },
          std::chrono::duration_cast<std::chrono::milliseconds>(kSettle));
      if (!gone || !registered.empty()) fail(StrCat("client ", k, ": ", registered.size(), " jobs still registered"));
      c.Close();
    });
  }
  for (auto& t : clients) t.join();
  sampling = false;
  sampler.join();
  EXPECT_THAT(failures, ::testing::IsEmpty());
  EXPECT_EQ(results + cancelled, kClients * kJobsPerClient);
  EXPECT_GT(results.load(), 0);
  EXPECT_GT(cancelled.load(), 0);
  EXPECT_GT(fakes.Downloads(), 0u);

  // After the burst and the idle time-outs: the idle figures again.
  const Figures after = settle(idle.threads, idle.fds + kFewFds);
  EXPECT_EQ(after.threads, idle.threads) << "peak " << peakThreads;
  EXPECT_LE(after.fds, idle.fds + kFewFds) << "peak " << peakFds;
  // Under load an exchange costs one socket; a job also holds its WebSocket and, while downloading,
  // a file: well under 1024 for the whole burst.
  EXPECT_LT(peakFds.load(), 1024u);
  if (!kSanitized) {
    // Sanitizers keep freed memory in quarantine; the figure means something only without them.
    std::size_t rss = 0;
    WaitUntil([&] { return (rss = RssKiB(proc->Pid())) <= idle.rssKiB * 3 / 2 + kFewMiB * 1024; },
              std::chrono::duration_cast<std::chrono::milliseconds>(kSettle));
    EXPECT_LE(rss, idle.rssKiB * 3 / 2 + kFewMiB * 1024) << "idle " << idle.rssKiB << " KiB";
  }
  EXPECT_TRUE(proc->Running());
}

TEST_F(LoadTest, JobWithParametersNestedAsDeepAsTheDecoderAdmitsEndsNormally) {
  // The job's parameters are copied and destroyed recursively on its own thread: the deepest path
  // its stack has to hold.
  constexpr int kDepth = 9'990;
  const std::string deep = std::string(kDepth, '[') + std::string(kDepth, ']');
  const std::size_t threads = Threads(proc->Pid());
  WsTestClient c;
  ASSERT_TRUE(c.Connect(proc->Port()));
  c.Send(StrCat(R"~({"type":"generate","id":"deep","provider":"gemini",)~",
                R"~("params":{"model":"Nano Banana 2 (Gemini)","prompt":"p","imageData":"SU1BR0U=","extra":)~", deep,
                "}}"));
  auto done = c.ReceiveClosing("deep", nullptr, kReply);
  ASSERT_TRUE(done);
  std::vector<json::object> rest;
  EXPECT_TRUE(drainToPong(c, rest));
  // The job thread has ended (and with it the parameters) without taking the process down.
  EXPECT_TRUE(WaitUntil([&] { return Threads(proc->Pid()) <= threads || !proc->Running(); },
                        std::chrono::duration_cast<std::chrono::milliseconds>(kSettle)))
      << Threads(proc->Pid()) << " threads, " << threads << " before";
  EXPECT_TRUE(proc->Running());
}

TEST(LoadLimitsTest, SoftLimitOnOpenFilesIsRaisedToTheHardLimit) {
  // A burst of jobs needs more than the 1024 descriptors a session usually starts with; the process
  // inherits that soft limit from this one.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_GT(own.rlim_max, 1024u) << "the hard limit leaves nothing to raise";
  rlimit low = own;
  low.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  SidecarProcess p;
  const bool started = p.Start();
  ::setrlimit(RLIMIT_NOFILE, &own);
  ASSERT_TRUE(started);

  std::ifstream in(StrCat("/proc/", p.Pid(), "/limits"));
  std::string line;
  while (std::getline(in, line) && line.rfind("Max open files", 0) != 0) {
  }
  std::istringstream fields(line.substr(std::string_view("Max open files").size()));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ(hard, own.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(own.rlim_max)) << line;
  EXPECT_EQ(soft, hard) << line;
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

}  // namespace
}  // namespace sidecar::testing
