// Stopping the built binary while clients misbehave: none of them may hold up the exit.
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "fakes/raw_http.hpp"
#include "fakes/sidecar_process.hpp"
#include "fakes/ws_test_client.hpp"

namespace sidecar::testing {
namespace {

using namespace std::chrono_literals;

TEST(ShutdownE2eTest, SigtermExitsPromptlyWhateverTheClientsDo) {
  SidecarProcess p;
  ASSERT_TRUE(p.Start());
  // A client that never answers a close frame, one that never reads at all, and one whose socket
  // is full of echoes it does not read.
  const int silent = RawWsOpen(p.Port());
  const int deaf = RawWsOpen(p.Port(), false);
  const int flooded = RawWsOpen(p.Port());
  ASSERT_GE(silent, 0);
  ASSERT_GE(deaf, 0);
  ASSERT_GE(flooded, 0);
  const std::string frame = RawWsFrame(R"({"type":"x","d":")" + std::string(512 * 1024, '<') + R"("})");
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(RawSendAll(flooded, frame));
  }
  // And the desktop application, which answers.
  WsTestClient app;
  ASSERT_TRUE(app.Connect(p.Port()));
  app.Send(R"({"type":"ping"})");
  EXPECT_EQ(app.Receive(), R"({"type":"pong"})");

  const auto t0 = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  EXPECT_EQ(app.Receive(), R"({"type":"shutting_down","message":"sidecar is shutting down: signal: terminated"})");
  EXPECT_FALSE(app.Receive());
  EXPECT_EQ(app.CloseCode(), 1001);
  EXPECT_EQ(p.Wait(10s), 0);
  // The pause after the broadcast and a short settle for the closing handshakes; a wait for the
  // peers' answers would take the whole close deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  for (int fd : {silent, deaf, flooded}) ::close(fd);
}

}  // namespace
}  // namespace sidecar::testing
