// The built binary as its parent sees it: the port line, the HTTP endpoints, exit statuses, signals,
// the PID and log files, and the watchdogs with their real timing.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/raw_http.hpp"
#include "fakes/sidecar_process.hpp"
#include "fakes/ws_test_client.hpp"
#include "sidecar/base/text.hpp"
#include "sidecar/base/version.hpp"

namespace sidecar::testing {
namespace {

using namespace std::chrono_literals;

TEST(SidecarProcessTest, PortLineHealthAnd404) {
  SidecarProcess p;
  ASSERT_TRUE(p.Start());
  EXPECT_EQ(p.Stdout(), "PORT:" + std::to_string(p.Port()) + "\n");
  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    auto reply = RawExchange(
        p.Port(),
        std::string(method) + " /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(StatusOf(reply), 200);
    EXPECT_NE(reply.find("Content-Type: application/json\r\n"), std::string::npos) << reply;
    EXPECT_TRUE(reply.ends_with(StrCat("\r\n\r\n{\"status\":\"ok\",\"version\":\"", kVersion, "\"}\n"))) << reply;
  }
  for (const char* path : {"/", "/healthz", "/ws/x", "/HEALTH"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(StatusOf(RawExchange(
                  p.Port(), std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")),
              404);
  }
  // The PID file names the process while it runs.
  EXPECT_EQ(ReadFile(p.Dir() / "temp" / "sidecar.pid"), std::to_string(p.Pid()));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(p.Dir() / "temp" / "sidecar.pid"));
  // Only the port line ever reaches stdout.
  EXPECT_EQ(p.Stdout(), "PORT:" + std::to_string(p.Port()) + "\n");
  // Nothing at level error happened, so the log file stays empty.
  EXPECT_EQ(ReadFile(p.LogPath()), "");
}

TEST(SidecarProcessTest, SignalsStopInOrderTellingConnectedClients) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    SidecarProcess p;
    ASSERT_TRUE(p.Start());
    WsTestClient c;
    ASSERT_TRUE(c.Connect(p.Port()));
    c.Send(R"({"type":"ping"})");
    EXPECT_EQ(c.Receive(), R"({"type":"pong"})");
    p.Signal(sig);
    const std::string reason = sig == SIGTERM ? "signal: terminated" : "signal: interrupt";
    EXPECT_EQ(c.Receive(), R"({"type":"shutting_down","message":"sidecar is shutting down: )" + reason + R"("})");
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(c.Receive());
    EXPECT_EQ(c.CloseCode(), 1001);
    EXPECT_EQ(c.CloseReason(), reason);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    // A second signal during shutdown changes nothing.
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
  }
}

TEST(SidecarProcessTest, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stderrHas;
  } cases[] = {
      {{"-h"}, 0, "-prefs-path"},
      {{"--help"}, 0, "override path to preferences.json"},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"-prefs-path"}, 2, "flag needs an argument: -prefs-path"},
      {{"-pref", "x"}, 2, "flag provided but not defined: -pref"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.args[0]);
    SidecarProcess p({.extraArgs = tc.args, .passPrefsPath = false});
    EXPECT_FALSE(p.Start());  // no port line
    EXPECT_EQ(p.Wait(), tc.status);
    EXPECT_NE(p.Stderr().find(tc.stderrHas), std::string::npos) << p.Stderr();
    EXPECT_EQ(p.Stdout(), "");
  }
}

TEST(SidecarProcessTest, OptionFormsAndTrailingArguments) {
  for (int form = 0; form < 3; ++form) {
    SCOPED_TRACE(form);
    SidecarProcess p({.passPrefsPath = false});
    std::string prefs = p.PrefsPath().string();
    std::vector<std::string> args = form == 0   ? std::vector<std::string>{"-prefs-path=" + prefs, "extra", "-bogus"}
                                    : form == 1 ? std::vector<std::string>{"--prefs-path", prefs}
                                                : std::vector<std::string>{"--prefs-path=" + prefs};
    SidecarProcess q({.extraArgs = args, .passPrefsPath = false});
    // q uses p's folder for its files.
    ASSERT_TRUE(q.Start());
    EXPECT_EQ(ReadFile(p.Dir() / "temp" / "sidecar.pid"), std::to_string(q.Pid()));
    q.Signal(SIGTERM);
    EXPECT_EQ(q.Wait(), 0);
  }
}

TEST(SidecarProcessTest, StdinClosedStopsAtOnceButAByteDisarmsTheWatch) {
  {
    SidecarProcess p;
    ASSERT_TRUE(p.Start());
    p.CloseStdin();
    EXPECT_EQ(p.Wait(5s), 0);
  }
  {
    SidecarProcess p;
    ASSERT_TRUE(p.Start());
    // One byte ends the watching; closing afterwards does not stop the process.
    // (The heartbeat grace period is 45 s, far beyond this test.)
    p.WriteStdin("x");
    std::this_thread::sleep_for(200ms);
    p.CloseStdin();
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(p.Running());
  }
}

TEST(SidecarProcessTest, LogFileFailureFallsBackToStderr) {
  SidecarProcess p;
  // A file named temp where the log folder should be.
  p.Dir().Write("temp", "not a folder");
  ASSERT_TRUE(p.Start());
  WsTestClient c;
  ASSERT_TRUE(c.Connect(p.Port()));
  c.Send(R"({"type":"ping"})");
  EXPECT_EQ(c.Receive(), R"({"type":"pong"})");
  p.Signal(SIGTERM);
  // Answer the closing handshake, as the desktop application does.
  while (c.Receive()) {
  }
  EXPECT_EQ(p.Wait(), 0);
  auto err = p.Stderr();
  EXPECT_NE(err.find(R"("level":"ERROR","msg":"failed to init logger","err":"open log file )"), std::string::npos)
      << err;
  EXPECT_NE(err.find("create log dir: "), std::string::npos) << err;
}

TEST(SidecarProcessTest, StalePidFileOfADeadProcessIsReplaced) {
  SidecarProcess p;
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int st;
  ::waitpid(child, &st, 0);
  p.Dir().Write("temp/sidecar.pid", std::to_string(child));
  ASSERT_TRUE(p.Start());
  EXPECT_EQ(ReadFile(p.Dir() / "temp" / "sidecar.pid"), std::to_string(p.Pid()));
}

// Real timing of the heartbeat watchdog: a client that connects and then says nothing is dropped
// 30 to 35 s later, although its connection is alive.
TEST(SidecarProcessTest, HeartbeatTimeoutWithRealTiming) {
  SidecarProcess p;
  ASSERT_TRUE(p.Start());
  WsTestClient c;
  ASSERT_TRUE(c.Connect(p.Port()));
  const auto t0 = std::chrono::steady_clock::now();
  auto m = c.Receive(45s);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, R"({"type":"shutting_down","message":"sidecar is shutting down: heartbeat timeout"})");
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 29s);
  EXPECT_LE(waited, 37s);
  EXPECT_FALSE(c.Receive());
  EXPECT_EQ(c.CloseCode(), 1001);
  EXPECT_EQ(c.CloseReason(), "heartbeat timeout");
  EXPECT_EQ(p.Wait(5s), 0);
}

}  // namespace
}  // namespace sidecar::testing
