// Job dispatch and cancellation, driven over a real WebSocket against an in-process server whose
// provider table holds test providers.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <latch>
#include <numeric>
#include <optional>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/log_capture.hpp"
#include "fakes/raw_http.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/wait.hpp"
#include "fakes/ws_test_client.hpp"
#include "sidecar/app/lifecycle.hpp"
#include "sidecar/base/preferences.hpp"
#include "sidecar/base/text.hpp"
#include "sidecar/ws/server.hpp"
#include "sidecar/ws/ws_client.hpp"
#include "sidecar/ws/ws_hub.hpp"

namespace sidecar {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TempDir;
using testing::WaitUntil;
using testing::WsTestClient;

std::string str(const boost::json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Within the send queue's count, so that none is dropped however slowly the peer reads.
constexpr int kChatterMessages = 50;

Msg chatterMessage(const std::string& id, int i) {
  Msg p;
  p.Type = "progress";
  p.ID = id;
  p.Status = "processing";
  p.Percent = i;
  p.Logs = std::string(1500, static_cast<char>('a' + i % 26));
  return p;
}

// Shared by the test providers and the test body.
struct Probe {
  std::atomic<int> remoteCancels{0};
  std::atomic<int> started{0};
  std::atomic<bool> releaseIgnorer{false};
  // A remote cancel the service holds until the test lets it go.
  std::promise<void> cancelGate;
  std::shared_future<void> cancelGateOpen = cancelGate.get_future().share();
  std::atomic<int> heldCancelsStarted{0};
  std::atomic<int> heldCancelsFinished{0};
  // Remote cancels running at this moment, and the most seen at once.
  std::atomic<int> cancelsRunning{0};
  std::atomic<int> mostCancelsRunning{0};
  // A cancellation that holds up whoever cancels until the test lets go.
  std::promise<void> stallGate;
  std::shared_future<void> stallGateOpen = stallGate.get_future().share();
  std::atomic<bool> stalling{false};
  std::unique_ptr<std::stop_callback<std::function<void()>>> stall;
};

// Providers and the remote cancels they register share the probe: a detached remote cancel may
// still run after its test has ended.
ProviderTable testProviders(const std::shared_ptr<Probe>& shared) {
  Probe& probe = *shared;
  ProviderTable t;
  t["finish"] = [](const Job& job) -> Result<ProviderResult> {
    Msg p;
    p.Type = "progress";
    p.ID = job.id;
    p.Status = "processing";
    p.Percent = 50;
    job.onProgress(p);
    ProviderResult r;
    r.Files = {{"/cache/a.png", 10}, {"/cache/b.png", 20}};
    r.Metrics["predict_time"] = 1.5;
    return r;
  };
  t["text"] = [](const Job&) -> Result<ProviderResult> {
    ProviderResult r;
    r.Text = "a prompt";
    return r;
  };
  t["fail"] = [](const Job&) -> Result<ProviderResult> { return Fail("create prediction: boom"); };
  // Errors as they reach the dispatcher: with the code their site chose, or only with a kind.
  t["fail-refused"] = [](const Job&) -> Result<ProviderResult> {
    return FailWrap("extract", Error("no image").WithCode(ErrorCode::ContentBlocked, "IMAGE_SAFETY"));
  };
  t["fail-quota"] = [](const Job&) -> Result<ProviderResult> { return Fail("no credits", ErrorCode::Quota); };
  t["fail-network"] = [](const Job&) -> Result<ProviderResult> { return Fail("connect: refused", ErrorKind::Network); };
  t["fail-timeout"] = [](const Job&) -> Result<ProviderResult> { return Fail("deadline", ErrorKind::Timeout); };
  t["fail-notfound"] = [](const Job&) -> Result<ProviderResult> { return Fail("open x", ErrorKind::NotFound); };
  // How a job ended is told by the error's kind, not by its text.
  t["fail-kind-cancelled"] = [](const Job&) -> Result<ProviderResult> {
    return Fail("poll: context canceled", ErrorKind::Cancelled);
  };
  t["fail-text-cancelled"] = [](const Job&) -> Result<ProviderResult> { return Fail("cancelled"); };
  t["wait"] = [&probe, shared](const Job& job) -> Result<ProviderResult> {
    job.registerServerCancel([shared] { shared->remoteCancels++; });
    probe.started++;
    // Waits for cancellation; tear-down releases jobs that a test left running.
    while (!probe.releaseIgnorer) {
      if (!job.ctx.SleepFor(5ms)) return FailCancelled();
    }
    return ProviderResult{};
  };
  t["held-cancel"] = [&probe, shared](const Job& job) -> Result<ProviderResult> {
    job.registerServerCancel([shared] {
      shared->heldCancelsStarted++;
      (void)shared->cancelGateOpen.wait_for(20s);
      shared->heldCancelsFinished++;
    });
    probe.started++;
    (void)job.ctx.SleepFor(60s);
    return FailCancelled();
  };
  t["stall-cancel"] = [&probe](const Job& job) -> Result<ProviderResult> {
    // Kept by the probe: the job itself ends as soon as it sees the cancel.
    probe.stall = std::make_unique<std::stop_callback<std::function<void()>>>(job.ctx.Token(), [&probe] {
      probe.stalling = true;
      probe.stallGateOpen.wait();
    });
    probe.started++;
    while (job.ctx.SleepFor(5ms)) {
    }
    return FailCancelled();
  };
  t["ignore"] = [&probe](const Job&) -> Result<ProviderResult> {
    probe.started++;
    WaitUntil([&probe] { return probe.releaseIgnorer.load(); });
    return ProviderResult{};
  };
  t["succeed-after-cancel"] = [&probe](const Job& job) -> Result<ProviderResult> {
    probe.started++;
    (void)job.ctx.SleepFor(60s);
    ProviderResult r;
    r.Text = "done anyway";
    return r;
  };
  t["other-error-after-cancel"] = [&probe](const Job& job) -> Result<ProviderResult> {
    probe.started++;
    (void)job.ctx.SleepFor(60s);
    return Fail("poll: context canceled");
  };
  t["throws"] = [](const Job&) -> Result<ProviderResult> { throw std::runtime_error("bug"); };
  // Keeps running after a cancel, while its remote cancel is held by the service.
  t["held-cancel-running"] = [&probe, shared](const Job& job) -> Result<ProviderResult> {
    job.registerServerCancel([shared] {
      shared->heldCancelsStarted++;
      const int now = ++shared->cancelsRunning;
      for (int most = shared->mostCancelsRunning;
           most < now && !shared->mostCancelsRunning.compare_exchange_weak(most, now);) {
      }
      (void)shared->cancelGateOpen.wait_for(20s);
      shared->cancelsRunning--;
      shared->heldCancelsFinished++;
    });
    probe.started++;
    WaitUntil([&probe] { return probe.releaseIgnorer.load(); });
    return ProviderResult{};
  };
  // Progress messages at a steady pace, each about 1.5 KiB, then the result.
  t["chatter"] = [](const Job& job) -> Result<ProviderResult> {
    for (int i = 0; i < kChatterMessages; ++i) {
      job.onProgress(chatterMessage(job.id, i));
      std::this_thread::sleep_for(1ms);
    }
    ProviderResult r;
    r.Text = "chatter done";
    return r;
  };
  return t;
}

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.Write("preferences.json", "{}");
    prefs = std::make_unique<PrefsStore>((dir / "preferences.json").string());
    hub = std::make_unique<Hub>(*prefs, testProviders(probeOwner));
    auto s = HttpServer::Listen(*hub);
    ASSERT_TRUE(s.has_value());
    server = std::move(*s);
    server->Serve([](Error) {});
  }
  void TearDown() override {
    probe.releaseIgnorer = true;
    // Jobs hold the client; let them end before the server and hub go.
    hub->WaitForJobs(5s);
    server.reset();
    // Only now does no thread of the server log any more.
    logs.reset();
  }

  LogCapture& captureLogs() { return logs.emplace(); }

  WsTestClient& connect() {
    clients.push_back(std::make_unique<WsTestClient>());
    EXPECT_TRUE(clients.back()->Connect(server->Port()));
    return *clients.back();
  }

  void waitStarted(int n) {
    WaitUntil([&] { return probe.started >= n; });
    ASSERT_GE(probe.started, n);
  }

  TempDir dir;
  std::shared_ptr<Probe> probeOwner = std::make_shared<Probe>();
  Probe& probe = *probeOwner;
  std::unique_ptr<PrefsStore> prefs;
  std::unique_ptr<Hub> hub;
  std::unique_ptr<HttpServer> server;
  std::vector<std::unique_ptr<WsTestClient>> clients;
  std::optional<LogCapture> logs;
};

TEST_F(DispatchTest, ResultCarriesProgressFilesAndMetricsInOrder) {
  auto& c = connect();
  c.Send(R"({"type":"generate","id":"j1","provider":"finish","params":{"prompt":"x"}})");
  auto progress = c.Receive();
  ASSERT_TRUE(progress);
  EXPECT_EQ(*progress, R"({"type":"progress","id":"j1","status":"processing","percent":50})");
  auto result = c.Receive();
  ASSERT_TRUE(result);
  EXPECT_EQ(
      *result,
      R"({"type":"result","id":"j1","paths":["/cache/a.png","/cache/b.png"],"fileSizes":[10,20],"metrics":{"predict_time":1.5}})");
  EXPECT_TRUE(hub->WaitForJobs(2s));
}

TEST_F(DispatchTest, TextResultAndProviderError) {
  auto& c = connect();
  c.Send(R"({"type":"generate","id":"t","provider":"text"})");
  EXPECT_EQ(c.Receive(), R"({"type":"result","id":"t","text":"a prompt"})");
  c.Send(R"({"type":"generate","id":"f","provider":"fail"})");
  EXPECT_EQ(c.Receive(), R"({"type":"error","id":"f","message":"create prediction: boom","code":"internal"})");
  c.Send(R"({"type":"generate","id":"x","provider":"throws"})");
  auto m = c.ReceiveClosing("x");
  ASSERT_TRUE(m);
  EXPECT_EQ(str(*m, "type"), "error");
  EXPECT_EQ(str(*m, "code"), "internal");
  EXPECT_TRUE(hub->WaitForJobs(2s));
}

// The code a provider chose reaches the client with its detail; without one, only the kind decides.
// The kind alone also tells a cancelled job from a failed one, whatever the text says.
TEST_F(DispatchTest, ErrorCodesComeFromTheErrorSiteElseFromTheKind) {
  auto& c = connect();
  struct Case {
    const char* provider;
    const char* reply;
  } cases[] = {
      {"fail-refused",
       R"({"type":"error","id":"j","message":"extract: no image","code":"content_blocked","detail":"IMAGE_SAFETY"})"},
      {"fail-quota", R"({"type":"error","id":"j","message":"no credits","code":"quota"})"},
      {"fail-network", R"({"type":"error","id":"j","message":"connect: refused","code":"network"})"},
      {"fail-timeout", R"({"type":"error","id":"j","message":"deadline","code":"timeout"})"},
      {"fail-notfound", R"({"type":"error","id":"j","message":"open x","code":"internal"})"},
      {"fail-kind-cancelled", R"({"type":"cancelled","id":"j"})"},
      {"fail-text-cancelled", R"({"type":"error","id":"j","message":"cancelled","code":"internal"})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.provider);
    ASSERT_TRUE(c.Send(StrCat(R"({"type":"generate","id":"j","provider":")", tc.provider, R"("})")));
    EXPECT_EQ(c.Receive(), tc.reply);
  }
  EXPECT_TRUE(hub->WaitForJobs(2s));
}

TEST_F(DispatchTest, RequestValidationReplies) {
  auto& c = connect();
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"type":"generate"})", R"({"type":"error","message":"generate: missing id field","code":"invalid_request"})"},
      {R"({"type":"generate","provider":"finish"})",
       R"({"type":"error","message":"generate: missing id field","code":"invalid_request"})"},
      {R"({"type":"generate","id":"a"})",
       R"({"type":"error","id":"a","message":"generate: missing provider field","code":"invalid_request"})"},
      {R"({"type":"generate","id":"a","provider":"Finish"})",
       R"j({"type":"error","id":"a","message":"unknown provider \"Finish\" (not yet implemented)","code":"invalid_request"})j"},
      {R"({"type":"generate","id":"a","provider":"tab\there"})",
       R"j({"type":"error","id":"a","message":"unknown provider \"tab\\there\" (not yet implemented)","code":"invalid_request"})j"},
      {R"({"type":"cancel"})", R"({"type":"error","message":"cancel: missing id field","code":"invalid_request"})"},
      {R"({"type":"cancel","id":"nope"})",
       R"({"type":"error","id":"nope","message":"no active job with that id","code":"invalid_request"})"},
      {R"({"type":"ping","id":"7"})", R"({"type":"pong"})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    ASSERT_TRUE(c.Send(tc.in));
    EXPECT_EQ(c.Receive(), tc.out);
  }
  EXPECT_TRUE(hub->WaitForJobs(2s));
}

TEST_F(DispatchTest, CancelEndsAWaitingJobAndStartsTheRemoteCancel) {
  auto& c = connect();
  c.Send(R"({"type":"generate","id":"w","provider":"wait"})");
  waitStarted(1);
  const auto t0 = std::chrono::steady_clock::now();
  c.Send(R"({"type":"cancel","id":"w"})");
  EXPECT_EQ(c.Receive(), R"({"type":"cancelled","id":"w"})");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(hub->WaitForJobs(2s));
  WaitUntil([&] { return probe.remoteCancels >= 1; });
  EXPECT_EQ(probe.remoteCancels, 1);
  // The entry is gone once the job ended.
  c.Send(R"({"type":"cancel","id":"w"})");
  EXPECT_EQ(c.Receive(),
            R"({"type":"error","id":"w","message":"no active job with that id","code":"invalid_request"})");
}

TEST_F(DispatchTest, OutcomeAfterCancellation) {
  auto& c = connect();
  // Success after cancel is reported as a result; any error after cancel as cancelled.
  c.Send(R"({"type":"generate","id":"s","provider":"succeed-after-cancel"})");
  c.Send(R"({"type":"generate","id":"o","provider":"other-error-after-cancel"})");
  waitStarted(2);
  c.Send(R"({"type":"cancel","id":"s"})");
  c.Send(R"({"type":"cancel","id":"o"})");
  std::vector<boost::json::object> seen;
  auto first = c.ReceiveJson();
  auto second = c.ReceiveJson();
  ASSERT_TRUE(first && second);
  std::map<std::string, std::string> byId = {{str(*first, "id"), str(*first, "type")},
                                             {str(*second, "id"), str(*second, "type")}};
  EXPECT_EQ(byId["s"], "result");
  EXPECT_EQ(byId["o"], "cancelled");
}

TEST_F(DispatchTest, DuplicateIdReplacesTheEntryAndBothJobsClose) {
  auto& c = connect();
  c.Send(R"({"type":"generate","id":"d","provider":"wait"})");
  c.Send(R"({"type":"generate","id":"d","provider":"wait"})");
  waitStarted(2);
  EXPECT_EQ(hub->RunningJobs(), 2);
  // The cancel reaches only the newer job; the older one keeps running.
  c.Send(R"({"type":"cancel","id":"d"})");
  EXPECT_EQ(c.Receive(), R"({"type":"cancelled","id":"d"})");
  EXPECT_FALSE(hub->WaitForJobs(100ms));
  // Its entry was removed by the job that ended, so the older job cannot be found by id any more.
  c.Send(R"({"type":"cancel","id":"d"})");
  EXPECT_EQ(c.Receive(),
            R"({"type":"error","id":"d","message":"no active job with that id","code":"invalid_request"})");
  // Disconnecting does not find it either (the table is empty); the remaining job is released
  // at tear-down by shutting the hub down.
  EXPECT_EQ(hub->RunningJobs(), 1);
  auto clientsNow = hub->BeginShutdown();
  ASSERT_EQ(clientsNow.size(), 1u);
}

TEST_F(DispatchTest, DisconnectCancelsEveryJobOfThatClientOnly) {
  auto& a = connect();
  auto& b = connect();
  a.Send(R"({"type":"generate","id":"1","provider":"wait"})");
  a.Send(R"({"type":"generate","id":"2","provider":"wait"})");
  b.Send(R"({"type":"generate","id":"3","provider":"wait"})");
  waitStarted(3);
  // Another connection cannot cancel a's jobs.
  b.Send(R"({"type":"cancel","id":"1"})");
  EXPECT_EQ(b.Receive(),
            R"({"type":"error","id":"1","message":"no active job with that id","code":"invalid_request"})");
  a.Drop();
  WaitUntil([&] { return hub->RunningJobs() <= 1; });
  EXPECT_EQ(hub->RunningJobs(), 1);
  WaitUntil([&] { return probe.remoteCancels >= 2; });
  EXPECT_EQ(probe.remoteCancels, 2);
  b.Send(R"({"type":"cancel","id":"3"})");
  EXPECT_EQ(b.Receive(), R"({"type":"cancelled","id":"3"})");
  EXPECT_TRUE(hub->WaitForJobs(2s));
}

TEST_F(DispatchTest, FloodOfJobsEachCloseExactlyOnce) {
  auto& c = connect();
  constexpr int kJobs = 50;  // within the send queue, so nothing may be dropped
  for (int i = 0; i < kJobs; ++i) {
    c.Send(R"({"type":"generate","id":"j)" + std::to_string(i) + R"(","provider":"text"})");
  }
  std::map<std::string, int> closing;
  for (int i = 0; i < kJobs;) {
    auto m = c.ReceiveJson();
    ASSERT_TRUE(m);
    // Jobs past the bound of those running at once say first that they wait.
    if (str(*m, "type") == "progress" && str(*m, "status") == "queued") continue;
    EXPECT_EQ(str(*m, "type"), "result");
    closing[str(*m, "id")]++;
    ++i;
  }
  EXPECT_EQ(closing.size(), static_cast<size_t>(kJobs));
  for (const auto& [id, n] : closing) EXPECT_EQ(n, 1) << id;
  EXPECT_TRUE(hub->WaitForJobs(2s));
  c.Send(R"({"type":"ping"})");
  EXPECT_EQ(c.Receive(), R"({"type":"pong"})");
}

TEST_F(DispatchTest, GracefulShutdownTellsClosesAndGivesUpOnStuckJobs) {
  auto& c = connect();
  c.Send(R"({"type":"generate","id":"w","provider":"wait"})");
  c.Send(R"({"type":"generate","id":"i","provider":"ignore"})");
  waitStarted(2);
  bool backgroundCancelled = false;
  std::thread shutdown([&] {
    GracefulShutdown("signal: terminated", *hub, server.get(), [&] { backgroundCancelled = true; },
                     {.broadcastPause = 250ms, .jobsWait = 300ms, .serverDeadline = 2s});
  });
  EXPECT_EQ(c.Receive(), R"({"type":"shutting_down","message":"sidecar is shutting down: signal: terminated"})");
  // During the pause a new job is refused while ping is still answered.
  c.Send(R"({"type":"generate","id":"late","provider":"text"})");
  c.Send(R"({"type":"ping"})");
  EXPECT_EQ(c.Receive(),
            R"({"type":"error","id":"late","message":"sidecar is shutting down","code":"invalid_request"})");
  EXPECT_EQ(c.Receive(), R"({"type":"pong"})");
  // Then the close frame with the reason; the cancelled job's closing message may or may not
  // arrive before it.
  std::optional<std::string> m;
  while ((m = c.Receive())) EXPECT_EQ(*m, R"({"type":"cancelled","id":"w"})");
  EXPECT_EQ(c.CloseCode(), 1001);
  EXPECT_EQ(c.CloseReason(), "signal: terminated");
  shutdown.join();
  EXPECT_TRUE(backgroundCancelled);
  EXPECT_EQ(hub->RunningJobs(), 1);  // the job that ignores cancellation is left behind
  // New connections after shutdown began are closed with 1012.
}

TEST_F(DispatchTest, ShutdownEndsConnectionsWhosePeersDoNotAnswer) {
  // One peer never answers the close frame, another never reads anything at all.
  const int silent = testing::RawWsOpen(server->Port());
  const int deaf = testing::RawWsOpen(server->Port(), false);
  ASSERT_GE(silent, 0);
  ASSERT_GE(deaf, 0);
  WaitUntil([&] { return hub->ClientCount() >= 2; });
  ASSERT_EQ(hub->ClientCount(), 2);

  const auto t0 = std::chrono::steady_clock::now();
  GracefulShutdown("signal: terminated", *hub, server.get(), {}, {.broadcastPause = 50ms});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

  // The silent peer has the close frame (1001 and the reason), then the end of the connection,
  // about a second after the frame reached it.
  std::string got;
  EXPECT_TRUE(testing::RawReadUntilClosed(silent, 5s, &got));
  EXPECT_TRUE(got.ends_with(std::string("\x88\x14\x03\xe9") + "signal: terminated")) << got;
  EXPECT_TRUE(testing::RawReadUntilClosed(deaf, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ::close(silent);
  ::close(deaf);
}

TEST_F(DispatchTest, CloseFrameHasReachedThePeerWhenTheShutdownReturns) {
  // The process exits as soon as the shutdown returns: a close frame that has not reached its peer
  // by then never will. The peer reads but never answers.
  const int peer = testing::RawWsOpen(server->Port());
  ASSERT_GE(peer, 0);
  auto& c = connect();
  c.Send(R"({"type":"generate","id":"s","provider":"stall-cancel"})");
  waitStarted(1);
  ASSERT_EQ(hub->ClientCount(), 2);
  // The client's cancel holds the I/O thread while the shutdown begins, so that every close frame
  // is still to be written when the shutdown has done all else: as on a loaded machine.
  c.Send(R"({"type":"cancel","id":"s"})");
  WaitUntil([&] { return probe.stalling.load(); });
  ASSERT_TRUE(probe.stalling);
  auto release = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(200ms);
    probe.stallGate.set_value();
  });
  // Without the HTTP server to stop, nothing else waits for the I/O thread.
  GracefulShutdown("signal: terminated", *hub, nullptr, {}, {.broadcastPause = 0ms, .closeSettle = 0ms});
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0;) got.append(buf, static_cast<size_t>(n));
  EXPECT_TRUE(got.ends_with(std::string("\x88\x14\x03\xe9") + "signal: terminated")) << got;
  ::close(peer);
}

TEST_F(DispatchTest, ShutdownWaitsForRemoteCancelsInFlight) {
  auto& c = connect();
  c.Send(R"({"type":"generate","id":"h","provider":"held-cancel"})");
  waitStarted(1);
  // The client answers the close frame, so only the held remote cancel can hold up the shutdown.
  std::jthread reader([&] {
    while (c.Receive(15s)) {
    }
  });
  auto finishedAtReturn = std::async(std::launch::async, [&] {
    GracefulShutdown("signal: terminated", *hub, server.get(), {}, {.broadcastPause = 10ms});
    return probe.heldCancelsFinished.load();
  });
  // The job itself ends at once; the service still holds the cancel request.
  EXPECT_EQ(finishedAtReturn.wait_for(700ms), std::future_status::timeout);
  EXPECT_EQ(probe.heldCancelsStarted, 1);
  probe.cancelGate.set_value();
  ASSERT_EQ(finishedAtReturn.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(finishedAtReturn.get(), 1);
  reader.join();
}

TEST_F(DispatchTest, ShutdownGivesUpOnARemoteCancelThatHangs) {
  auto& logs = captureLogs();
  auto& c = connect();
  c.Send(R"({"type":"generate","id":"h","provider":"held-cancel"})");
  waitStarted(1);
  std::jthread reader([&] {
    while (c.Receive(15s)) {
    }
  });
  const auto t0 = std::chrono::steady_clock::now();
  GracefulShutdown("signal: terminated", *hub, server.get(), {}, {.broadcastPause = 10ms, .jobsWait = 300ms});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(logs.Count("shutdown timed out waiting for in-flight jobs"), 1u);
  EXPECT_EQ(probe.heldCancelsFinished, 0);
  probe.cancelGate.set_value();
  reader.join();
}

TEST_F(DispatchTest, SendQueueIsBoundedInBytes) {
#if defined(__SANITIZE_THREAD__)
  // Decoding and escaping the 24 MiB asked for here takes longer under this sanitizer than the
  // 10 s write deadline, which then rightly ends the connection of the peer that reads nothing.
  GTEST_SKIP() << "too slow under ThreadSanitizer to stay within the write deadline";
#endif
  auto& logs = captureLogs();
  // A peer that reads nothing asks for echoes of about 6 MiB each (every '<' is escaped into six
  // bytes): far fewer than the queue's message count, far more than its byte bound.
  const int peer = testing::RawWsOpen(server->Port());
  ASSERT_GE(peer, 0);
  constexpr int kRequests = 24;
  const std::string request = R"({"type":"x","d":")" + std::string(1 << 20, '<') + R"("})";
  const std::string frame = testing::RawWsFrame(request);
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(testing::RawSendAll(peer, frame));
  }
  WaitUntil([&] { return logs.Count("rx") >= kRequests; });
  ASSERT_EQ(logs.Count("rx"), static_cast<size_t>(kRequests));
  const std::size_t echoSize = request.size() * 6;
  // Beyond the bytes the queue may hold: the message being written, one taken by the empty queue,
  // and what the socket buffers of both ends hold.
  const std::size_t mostKept = kSendQueueBytes / echoSize + 4;
  EXPECT_GE(logs.Count("client send buffer full, dropping message"), kRequests - mostKept);
  ::close(peer);
}

// Requests that arrive together are answered together. The replies keep the order of the requests,
// with the WebSocket layer's own answers to a ping and to a close frame that came along among them.
TEST_F(DispatchTest, PipelinedRequestsAreAnsweredInOrderAheadOfTheCloseEcho) {
  const int peer = testing::RawWsOpen(server->Port());
  ASSERT_GE(peer, 0);
  const std::string pong = R"({"type":"pong"})";
  // Longer than a reply the socket copies into its batch.
  const std::string big = R"({"type":"x","d":")" + std::string(8000, 'a') + R"("})";
  const std::string closeCode("\x03\xe8", 2);  // 1000
  struct Case {
    std::string frame;
    unsigned char reply;  // first byte of the answer: FIN and opcode
    std::string payload;
  };
  const std::vector<Case> cases = {
      {testing::RawWsFrame(R"({"type":"ping"})"), 0x81, pong},
      {testing::RawWsFrame(R"({"type":"ping","id":"a"})"), 0x81, pong},
      {testing::RawWsFrame(big), 0x81, EncodeEcho(big)},
      {testing::RawWsFrame(R"({"type":"say"})"), 0x81, EncodeEcho(R"({"type":"say"})")},
      {testing::RawWsFrame("p", 0x9), 0x8a, "p"},
      {testing::RawWsFrame(R"({"type":"ping"})"), 0x81, pong},
      {testing::RawWsFrame(closeCode, 0x8), 0x88, closeCode},
  };
  std::string together;
  for (const auto& c : cases) together += c.frame;
  ASSERT_TRUE(testing::RawSendAll(peer, together));
  std::string got;
  EXPECT_TRUE(testing::RawReadUntilClosed(peer, 10s, &got));
  ::close(peer);
  const auto frames = testing::RawWsFrames(got);
  ASSERT_EQ(frames.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(frames[i].first, cases[i].reply) << "reply " << i;
    EXPECT_EQ(frames[i].payload, cases[i].payload) << "reply " << i;
  }
}

// Reads until the peer's FIN; false on a reset (the server closed with bytes of ours unread) or
// when nothing ends the stream within 10 s.
bool readToOrderlyEnd(int fd, std::string* got) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return false;
    got->append(buf, static_cast<std::size_t>(n));
  }
}

// After the close handshake the server ends its side at once but closes the connection only when
// the peer has ended its own: what the peer still sends meanwhile is read and dropped.
TEST_F(DispatchTest, CloseHandshakeWaitsForThePeersEndBeforeTheConnectionIsGone) {
  for (const bool endAtOnce : {true, false}) {
    SCOPED_TRACE(endAtOnce ? "peer ends with its close frame" : "peer ends later");
    const int peer = testing::RawWsOpen(server->Port());
    ASSERT_GE(peer, 0);
    WaitUntil([&] { return hub->ClientCount() >= 1; });
    ASSERT_EQ(hub->ClientCount(), 1);
    ASSERT_TRUE(testing::RawSendAll(peer, testing::RawWsFrame(std::string("\x03\xe8", 2), 0x8)));
    if (endAtOnce) ::shutdown(peer, SHUT_WR);
    std::string got;
    ASSERT_TRUE(readToOrderlyEnd(peer, &got));
    const auto frames = testing::RawWsFrames(got);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].first, 0x88);
    if (!endAtOnce) {
      // Late bytes after the close frame, then a pause: the connection is still the server's.
      ASSERT_TRUE(testing::RawSendAll(peer, std::string(100'000, 'x')));
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(hub->ClientCount(), 1);
      ::shutdown(peer, SHUT_WR);
    }
    WaitUntil([&] { return hub->ClientCount() == 0; });
    EXPECT_EQ(hub->ClientCount(), 0);
    // Everything sent was read before the close: no reset follows.
    char c;
    EXPECT_EQ(::recv(peer, &c, 1, 0), 0) << std::strerror(errno);
    ::close(peer);
  }
}

// A peer that answers the server's close frame but never ends its side is let go after the answer wait.
TEST_F(DispatchTest, ServerCloseEndsWhenThePeerHoldsItsEnd) {
  const int peer = testing::RawWsOpen(server->Port());
  ASSERT_GE(peer, 0);
  WaitUntil([&] { return hub->ClientCount() >= 1; });
  auto connected = hub->BeginShutdown();
  ASSERT_EQ(connected.size(), 1u);
  auto closed = std::make_shared<std::promise<void>>();
  InitiateShutdown(connected[0], "bye", [closed] { closed->set_value(); });
  connected.clear();
  std::string got;
  for (int i = 0; i < 1000 && testing::RawWsFrames(got).empty(); ++i) {
    pollfd p{peer, POLLIN, 0};
    char buf[256];
    if (::poll(&p, 1, 10) <= 0) continue;
    const ssize_t n = ::recv(peer, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
  }
  const auto frames = testing::RawWsFrames(got);
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_EQ(frames[0].first, 0x88);
  ASSERT_TRUE(testing::RawSendAll(peer, testing::RawWsFrame(frames[0].payload.substr(0, 2), 0x8)));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(closed->get_future().wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  WaitUntil([&] { return hub->ClientCount() == 0; });
  EXPECT_EQ(hub->ClientCount(), 0);
  ::close(peer);
}

// Requests are read at once when they are there whole, and waited for when they come in parts:
// the first on a connection, one behind an answered request, one cut in a pipelined send.
TEST_F(DispatchTest, RequestsThatArriveInPartsAreAnswered) {
  const std::string_view health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const auto readReply = [](int fd) {
    std::string head;
    if (!testing::RawReadHead(fd, &head)) return 0;
    const auto at = head.find("Content-Length: ");
    std::string body(at == std::string::npos ? 0 : std::stoul(head.substr(at + 16)), '\0');
    return ::recv(fd, body.data(), body.size(), MSG_WAITALL) == static_cast<ssize_t>(body.size())
               ? testing::StatusOf(head)
               : 0;
  };
  for (std::size_t cut : {std::size_t{3}, health.size() / 2, health.size() - 1}) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const int fd = testing::RawConnect(server->Port());
    ASSERT_GE(fd, 0);
    // The first request, cut.
    ASSERT_TRUE(testing::RawSendAll(fd, health.substr(0, cut)));
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(testing::RawSendAll(fd, health.substr(cut)));
    EXPECT_EQ(readReply(fd), 200);
    // The next one on the kept connection, cut: read after an idle wait.
    ASSERT_TRUE(testing::RawSendAll(fd, health.substr(0, cut)));
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(testing::RawSendAll(fd, health.substr(cut)));
    EXPECT_EQ(readReply(fd), 200);
    // A whole request and the start of another in one send: the rest of the second comes later.
    ASSERT_TRUE(testing::RawSendAll(fd, std::string(health) + std::string(health.substr(0, cut))));
    EXPECT_EQ(readReply(fd), 200);
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(testing::RawSendAll(fd, health.substr(cut)));
    EXPECT_EQ(readReply(fd), 200);
    ::close(fd);
  }
  // The upgrade, cut.
  const int fd = testing::RawConnect(server->Port());
  ASSERT_GE(fd, 0);
  const auto upgrade = testing::kRawWsUpgrade;
  ASSERT_TRUE(testing::RawSendAll(fd, upgrade.substr(0, upgrade.size() / 2)));
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(testing::RawSendAll(fd, upgrade.substr(upgrade.size() / 2)));
  std::string head;
  EXPECT_TRUE(testing::RawReadHead(fd, &head));
  EXPECT_EQ(testing::StatusOf(head), 101) << head;
  ::close(fd);
}

TEST_F(DispatchTest, ConnectionDuringShutdownIsClosedWith1012) {
  hub->BeginShutdown();
  auto& c = connect();
  EXPECT_FALSE(c.Receive());
  EXPECT_EQ(c.CloseCode(), 1012);
  EXPECT_EQ(c.CloseReason(), "sidecar is shutting down");
  EXPECT_EQ(hub->ClientCount(), 0);
}

TEST_F(DispatchTest, MessagesAreSignsOfLifeButBadJsonIsNot) {
  auto [before, activatedBefore] = hub->LastHeartbeat();
  EXPECT_FALSE(activatedBefore);
  auto& c = connect();
  // The server registers the client just after the handshake reply went out.
  WaitUntil([&] { return hub->LastHeartbeat().second; });
  auto [afterConnect, activated] = hub->LastHeartbeat();
  EXPECT_TRUE(activated);
  std::this_thread::sleep_for(5ms);
  c.Send("not json");
  auto reply = c.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->rfind(R"({"type":"error","message":"invalid JSON: )", 0), 0u);
  EXPECT_EQ(hub->LastHeartbeat().first, afterConnect);
  c.Send(R"({"type":"anything"})");
  EXPECT_EQ(c.Receive(), R"({"type":"echo","message":"{\"type\":\"anything\"}"})");
  EXPECT_GT(hub->LastHeartbeat().first, afterConnect);
}

TEST_F(DispatchTest, ConnectionsStayOnTheAcceptingThreadUntilItServesTwoMore) {
  const std::size_t threads = server->ConnectionsPerThread().size();
  if (threads < 2) GTEST_SKIP() << "one I/O thread on this machine";
  const auto onFirst = [threads](int n) {
    std::vector<int> v(threads, 0);
    v[0] = n;
    return v;
  };
  // The application's own connection, open all along.
  auto& kept = connect();
  ASSERT_TRUE(kept.Send(R"({"type":"ping"})"));
  ASSERT_TRUE(kept.Receive());
  // Each opened after the close handshake of the one before: beside the kept one, none is handed over.
  for (int i = 0; i < 5; ++i) {
    WsTestClient c;
    ASSERT_TRUE(c.Connect(server->Port()));
    ASSERT_TRUE(c.Send(R"({"type":"ping"})"));
    ASSERT_TRUE(c.Receive());
    EXPECT_EQ(server->ConnectionsPerThread(), onFirst(2)) << "connection " << i;
    c.Close();
  }
  // Opened together, they spread: every thread serves some, none more than two above another.
  for (std::size_t i = 0; i < 2 * threads; ++i) connect();
  const auto counts = server->ConnectionsPerThread();
  EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), 0), static_cast<int>(2 * threads + 1));
  EXPECT_GE(*std::min_element(counts.begin(), counts.end()), 1);
  EXPECT_LE(*std::max_element(counts.begin(), counts.end()) - *std::min_element(counts.begin(), counts.end()), 2);
  for (auto& c : clients) {
    ASSERT_TRUE(c->Send(R"({"type":"ping"})"));
    EXPECT_EQ(c->Receive(), R"({"type":"pong"})");
  }
}

TEST_F(DispatchTest, ConnectAndDisconnectRecordsNameThePeer) {
  auto& logs = captureLogs();
  WsTestClient c;
  ASSERT_TRUE(c.Connect(server->Port()));
  ASSERT_TRUE(c.Send(R"({"type":"ping"})"));
  ASSERT_TRUE(c.Receive());
  c.Close();
  WaitUntil([&] { return logs.Count("client disconnected") != 0; });
  const auto connected = logs.WithMessage("client connected");
  const auto disconnected = logs.WithMessage("client disconnected");
  ASSERT_EQ(connected.size(), 1u);
  ASSERT_EQ(disconnected.size(), 1u);
  const std::string remote(connected[0].at("remote").as_string());
  EXPECT_EQ(remote.rfind("127.0.0.1:", 0), 0u) << remote;
  const std::string port = remote.substr(remote.find(':') + 1);
  EXPECT_TRUE(!port.empty() && port.find_first_not_of("0123456789") == std::string::npos) << remote;
  EXPECT_NE(port, std::to_string(server->Port())) << "the peer's port, not the server's";
  EXPECT_EQ(std::string(disconnected[0].at("remote").as_string()), remote);
}

// Takes the whole frames off the front of `bytes` as a strict reader would: every frame final,
// without reserved bits, unmasked, of a known opcode, its length in the shortest form and a control
// frame's payload within 125 bytes. A frame not yet whole stays in `bytes`. Returns the first fault.
std::string takeFramesStrictly(std::string& bytes, std::vector<testing::RawFrame>& frames) {
  std::string_view rest(bytes);
  std::string fault;
  while (rest.size() >= 2) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(rest[i]); };
    const unsigned op = byte(0) & 0x0f;
    if ((byte(0) & 0xf0) != 0x80)
      fault = "not a final frame, or reserved bits set";
    else if (op != 0x1 && op != 0x8 && op != 0x9 && op != 0xa)
      fault = "opcode " + std::to_string(op);
    else if ((byte(1) & 0x80) != 0)
      fault = "a masked frame from the server";
    if (!fault.empty()) break;
    std::uint64_t size = byte(1) & 0x7f;
    std::size_t header = 2;
    if (size >= 126) {
      const std::size_t extra = size == 126 ? 2 : 8;
      if (rest.size() < 2 + extra) break;
      size = 0;
      for (std::size_t i = 0; i < extra; ++i) size = (size << 8) | byte(2 + i);
      header += extra;
      if (extra == 2 ? size < 126 : size <= 0xffff)
        fault = "a length not in its shortest form";
      else if (size > kMaxMessageSize * 8)
        fault = "a length of " + std::to_string(size);
    }
    if (fault.empty() && op >= 0x8 && size > 125) fault = "a control frame of " + std::to_string(size) + " bytes";
    if (!fault.empty()) break;
    if (rest.size() - header < size) break;
    frames.push_back({byte(0), std::string(rest.substr(header, size))});
    rest.remove_prefix(header + size);
  }
  bytes.erase(0, bytes.size() - rest.size());
  return fault;
}

// A WebSocket on /ws whose receive buffer is small, so that the server's writes wait for it to read.
int openNarrowPeer(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const int window = 4096;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string head;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      !testing::RawSendAll(fd, testing::kRawWsUpgrade) || !testing::RawReadHead(fd, &head) ||
      testing::StatusOf(head) != 101) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Every frame leaves whole however few bytes the socket takes per write: a peer that reads slowly
// and pings while replies of a job queue up gets each pong and each reply intact, in order.
TEST_F(DispatchTest, FramesLeaveWholeWhenTheSocketTakesWritesInPieces) {
  struct CapReset {
    ~CapReset() { SetWsWriteCapForTesting(0); }
  } capReset;
  // A pong here is 127 bytes: caps below that cut every pong, the others cut only the replies.
  for (const std::size_t cap : {0, 1, 2, 3, 5, 8, 13, 31, 64, 100, 125, 126, 127, 128, 130}) {
    SCOPED_TRACE("writes capped at " + std::to_string(cap));
    SetWsWriteCapForTesting(cap);
    const int peer = openNarrowPeer(server->Port());
    SetWsWriteCapForTesting(0);
    ASSERT_GE(peer, 0);
    const std::string id = "c" + std::to_string(cap);
    std::vector<std::string> replies;
    for (int i = 0; i < kChatterMessages; ++i) replies.push_back(EncodeMsg(chatterMessage(id, i)));
    Msg result;
    result.Type = "result";
    result.ID = id;
    result.Text = "chatter done";
    replies.push_back(EncodeMsg(result));
    ASSERT_TRUE(testing::RawSendAll(
        peer, testing::RawWsFrame(R"({"type":"generate","id":")" + id + R"(","provider":"chatter"})")));

    std::vector<std::string> pings;
    std::string unread;
    std::size_t texts = 0;
    std::size_t pongs = 0;
    std::string fault;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (int turn = 0; fault.empty() && (texts < replies.size() || pongs < pings.size()); ++turn) {
      if (std::chrono::steady_clock::now() > deadline) {
        fault = "timed out";
        break;
      }
      if (texts < replies.size() && turn % 4 == 0) {
        std::string payload = "ping " + std::to_string(pings.size()) + " ";
        payload.resize(125, '.');
        ASSERT_TRUE(testing::RawSendAll(peer, testing::RawWsFrame(payload, 0x9)));
        pings.push_back(std::move(payload));
      }
      pollfd p{peer, POLLIN, 0};
      if (::poll(&p, 1, 1) > 0) {
        char buf[256];
        const ssize_t n = ::recv(peer, buf, sizeof buf, 0);
        if (n <= 0) {
          fault = "the connection ended";
          break;
        }
        unread.append(buf, static_cast<std::size_t>(n));
      }
      std::vector<testing::RawFrame> frames;
      fault = takeFramesStrictly(unread, frames);
      for (const auto& f : frames) {
        if (f.first == 0x81) {
          if (texts >= replies.size() || f.payload != replies[texts])
            fault = "reply " + std::to_string(texts) + " differs";
          ++texts;
        } else if (f.first == 0x8a) {
          if (pongs >= pings.size() || f.payload != pings[pongs]) fault = "pong " + std::to_string(pongs) + " differs";
          ++pongs;
        } else if (f.first != 0x89) {
          fault = "an unexpected frame " + std::to_string(f.first);
        }
        if (!fault.empty()) break;
      }
      std::this_thread::sleep_for(300us);
    }
    EXPECT_EQ(fault, "") << texts << " of " << replies.size() << " replies, " << pongs << " of " << pings.size()
                         << " pongs";
    ::close(peer);
  }
}

// A fault in the handling of a message (here a failed allocation) ends that connection as a close
// would: its jobs are cancelled, the hub lets go of it and a record says why. Others go on.
TEST_F(DispatchTest, AFaultWhileHandlingAMessageEndsTheConnection) {
  auto& logs = captureLogs();
  struct HookReset {
    ~HookReset() { SetWsReceiveHookForTesting(nullptr); }
  } hookReset;
  SetWsReceiveHookForTesting([](std::string_view text) {
    if (text.find("explode") != std::string_view::npos) throw std::bad_alloc();
  });
  auto& other = connect();
  auto& c = connect();
  ASSERT_TRUE(c.Send(R"({"type":"generate","id":"w","provider":"wait"})"));
  waitStarted(1);
  WaitUntil([&] { return hub->ClientCount() >= 2; });
  ASSERT_EQ(hub->ClientCount(), 2);

  ASSERT_TRUE(c.Send(R"({"type":"explode"})"));
  EXPECT_FALSE(c.Receive(3s));
  // The last record of the end of a connection.
  WaitUntil([&] { return logs.Count("client disconnected") != 0; });
  EXPECT_EQ(hub->ClientCount(), 1);
  EXPECT_TRUE(hub->WaitForJobs(2s));
  EXPECT_EQ(probe.remoteCancels, 1);
  const auto failed = logs.WithMessage("ws message handling failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].at("err"), "std::bad_alloc");
  EXPECT_EQ(logs.Count("job cancelled (connection closed)"), 1u);
  EXPECT_EQ(logs.Count("client disconnected"), 1u);

  ASSERT_TRUE(other.Send(R"({"type":"ping"})"));
  EXPECT_EQ(other.Receive(), R"({"type":"pong"})");
}

// Repeated cancels of a job whose remote cancel the service holds start none beside it; once it
// has ended, the next cancel starts another.
TEST_F(DispatchTest, RepeatedCancelsRunOneRemoteCancelAtATime) {
  auto& c = connect();
  ASSERT_TRUE(c.Send(R"({"type":"generate","id":"h","provider":"held-cancel-running"})"));
  waitStarted(1);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(c.Send(R"({"type":"cancel","id":"h"})"));
  // Answered after every cancel before it was handled.
  ASSERT_TRUE(c.Send(R"({"type":"ping"})"));
  ASSERT_EQ(c.Receive(), R"({"type":"pong"})");
  WaitUntil([&] { return probe.heldCancelsStarted >= 1; });
  // Time for any further remote cancel to get going.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(probe.heldCancelsStarted, 1);
  EXPECT_EQ(probe.mostCancelsRunning, 1);

  probe.cancelGate.set_value();
  ASSERT_TRUE(WaitUntil([&] { return hub->Runner().RemoteCancels() == 0; }));
  EXPECT_EQ(probe.heldCancelsFinished, 1);
  ASSERT_TRUE(c.Send(R"({"type":"cancel","id":"h"})"));
  ASSERT_TRUE(WaitUntil([&] { return hub->Runner().RemoteCancels() == 0; }));
  WaitUntil([&] { return probe.heldCancelsFinished >= 2; });
  EXPECT_EQ(probe.heldCancelsStarted, 2);
  EXPECT_EQ(probe.mostCancelsRunning, 1);
}

// Connections beyond the bound are refused with 503 and a record; those admitted are served, and
// once one has gone a new one is admitted.
TEST_F(DispatchTest, ConnectionsBeyondTheBoundAreRefusedUntilOneHasGone) {
  auto& logs = captureLogs();
  hub->SetMaxConnections(2);
  auto& a = connect();
  auto& b = connect();
  const std::string refused = testing::RawExchange(server->Port(), testing::kRawWsUpgrade);
  EXPECT_EQ(testing::StatusOf(refused), 503) << refused;
  EXPECT_TRUE(refused.ends_with("\r\n\r\nwebsocket: too many connections\n")) << refused;
  const auto records = logs.WithMessage("ws upgrade failed");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("err"), "websocket: too many connections");
  for (auto* c : {&a, &b}) {
    ASSERT_TRUE(c->Send(R"({"type":"ping"})"));
    EXPECT_EQ(c->Receive(), R"({"type":"pong"})");
  }
  EXPECT_EQ(hub->AdmittedConnections(), 2);

  a.Close();
  WaitUntil([&] { return hub->AdmittedConnections() <= 1; });
  EXPECT_EQ(hub->AdmittedConnections(), 1);
  auto& d = connect();
  ASSERT_TRUE(d.Send(R"({"type":"ping"})"));
  EXPECT_EQ(d.Receive(), R"({"type":"pong"})");
  EXPECT_EQ(logs.Count("ws upgrade failed"), 1u);
}

}  // namespace
}  // namespace sidecar
