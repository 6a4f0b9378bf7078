// Bad input against the running binary: every malformed handshake, frame or message gets the reply,
// status or close code the protocol gives, and the process keeps serving other clients.
#include <signal.h>

#include <gtest/gtest.h>

#include "fakes/raw_http.hpp"
#include "fakes/sidecar_process.hpp"
#include "fakes/ws_test_client.hpp"

namespace sidecar::testing {
namespace {

using namespace std::chrono_literals;

class WsProtocolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    proc = new SidecarProcess();
    ASSERT_TRUE(proc->Start());
  }
  static void TearDownTestSuite() {
    proc->Signal(SIGTERM);
    EXPECT_EQ(proc->Wait(), 0);
    delete proc;
  }
  void TearDown() override {
    // Whatever the case did, the process still serves a fresh client.
    WsTestClient c;
    ASSERT_TRUE(c.Connect(proc->Port()));
    c.Send(R"({"type":"ping"})");
    EXPECT_EQ(c.Receive(), R"({"type":"pong"})");
  }
  static SidecarProcess* proc;
};
SidecarProcess* WsProtocolTest::proc = nullptr;

TEST_F(WsProtocolTest, HandshakeFaults) {
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string upgrade = "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"POST", "POST /ws HTTP/1.1\r\nHost: x\r\n" + upgrade + key + "Content-Length: 0\r\n\r\n", 405},
      {"no upgrade headers", "GET /ws HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"no Upgrade", "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n" + key + "\r\n", 400},
      {"version 8", "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 8\r\n" + key + "\r\n", 400},
      {"no key", "GET /ws HTTP/1.1\r\nHost: x\r\n" + upgrade + "\r\n", 400},
      {"short key", "GET /ws HTTP/1.1\r\nHost: x\r\n" + upgrade + "Sec-WebSocket-Key: abc=\r\n\r\n", 400},
      {"foreign origin", "GET /ws HTTP/1.1\r\nHost: x\r\n" + upgrade + key + "Origin: https://evil.example\r\n\r\n", 403},
      {"null origin", "GET /ws HTTP/1.1\r\nHost: x\r\n" + upgrade + key + "Origin: null\r\n\r\n", 403},
      {"localhost lookalike", "GET /ws HTTP/1.1\r\nHost: x\r\n" + upgrade + key + "Origin: http://localhost.evil.example\r\n\r\n", 403},
      {"no origin", "GET /ws HTTP/1.1\r\nHost: x\r\n" + upgrade + key + "\r\n", 101},
      {"webview origin", "GET /ws HTTP/1.1\r\nHost: x\r\n" + upgrade + key + "Origin: tauri://localhost\r\n\r\n", 101},
      {"dev server origin", "GET /ws?x=1 HTTP/1.1\r\nHost: x\r\n" + upgrade + key + "Origin: http://localhost:1420\r\n\r\n", 101},
      {"loopback v6 origin", "GET /ws HTTP/1.1\r\nHost: x\r\n" + upgrade + key + "Origin: http://[::1]:8080\r\n\r\n", 101},
      {"file origin", "GET /ws HTTP/1.1\r\nHost: x\r\n" + upgrade + key + "Origin: file://\r\n\r\n", 101},
      {"garbage", "\x01\x02 not http at all\r\n\r\n", 400},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto reply = RawExchange(proc->Port(), tc.request, 300ms);
    if (tc.status == 400 && std::string_view(tc.name) == "garbage") {
      // The HTTP layer drops what it cannot parse; either a 400 or a closed connection is fine.
      EXPECT_TRUE(reply.empty() || StatusOf(reply) == 400) << reply;
      continue;
    }
    EXPECT_EQ(StatusOf(reply), tc.status) << reply;
    if (tc.status == 101) EXPECT_NE(reply.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
  }
}

TEST_F(WsProtocolTest, MessageFaultsAndReplies) {
  WsTestClient c;
  ASSERT_TRUE(c.Connect(proc->Port()));
  const std::string invalid = R"({"type":"error","message":"invalid JSON: )";
  struct Case {
    std::string in;
    std::string out;  // exact reply, or the prefix of an "invalid JSON" reply when it ends with ": "
    bool binary = false;
  } cases[] = {
      {"this is not json", invalid},
      {"", invalid},
      {R"({"type":1})", invalid},
      {R"({"type":"generate","params":[]})", invalid},
      {R"({"type":"progress","percent":1.5})", invalid},
      {R"({"type":"ping"} trailing)", invalid},
      {R"([1,2])", invalid},
      {R"({"type":"ping"})", R"({"type":"pong"})", true},
      {R"({"Type":"ping","ID":"x"})", R"({"type":"pong"})"},
      {R"({"id":"a"})", R"({"type":"echo","message":"{\"id\":\"a\"}"})"},
      {"null", R"({"type":"echo","message":"null"})"},
      {R"({"type":"x","s":"<b>&"})", R"({"type":"echo","message":"{\"type\":\"x\",\"s\":\"\u003cb\u003e\u0026\"}"})"},
      // Invalid UTF-8 can only come in a binary frame (a text frame carrying it is a protocol error).
      {"{\"type\":\"x\",\"s\":\"\xff\"}", R"({"type":"echo","message":"{\"type\":\"x\",\"s\":\"\ufffd\"}"})",
       true},
      {R"({"type":"generate"})", R"({"type":"error","message":"generate: missing id field"})"},
      {R"({"type":"generate","id":"g"})", R"({"type":"error","id":"g","message":"generate: missing provider field"})"},
      {R"({"type":"generate","id":"g","provider":"Replicate"})",
       R"j({"type":"error","id":"g","message":"unknown provider \"Replicate\" (not yet implemented)"})j"},
      {R"({"type":"generate","id":7,"provider":"x"})", invalid},
      {R"({"type":"cancel"})", R"({"type":"error","message":"cancel: missing id field"})"},
      {R"({"type":"cancel","id":"none"})", R"({"type":"error","id":"none","message":"no active job with that id"})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    ASSERT_TRUE(c.Send(tc.in, tc.binary));
    auto reply = c.Receive();
    ASSERT_TRUE(reply);
    if (tc.out == invalid) {
      EXPECT_EQ(reply->rfind(invalid, 0), 0u) << *reply;
      EXPECT_GT(reply->size(), invalid.size() + 2) << "the reader's description is missing";
    } else {
      EXPECT_EQ(*reply, tc.out);
    }
  }
}

TEST_F(WsProtocolTest, MessageSizeLimit) {
  WsTestClient c;
  ASSERT_TRUE(c.Connect(proc->Port()));
  // Exactly the limit is read (and, being no JSON object, echoed)...
  std::string atLimit = R"({"type":"x","d":")";
  atLimit.resize(33'554'432 - 2, 'a');
  atLimit += "\"}";
  ASSERT_TRUE(c.Send(atLimit));
  auto reply = c.Receive(30s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->size(), atLimit.size() + 25 + 3 + 8);  // prefix, quotes and brace, eight escaped quotes
  // ...one byte more ends the connection with 1009.
  atLimit.insert(atLimit.begin() + 20, 'a');
  c.Send(atLimit);
  EXPECT_FALSE(c.Receive(30s));
  EXPECT_EQ(c.CloseCode(), 1009);
}

TEST_F(WsProtocolTest, PeerClosesAndDrops) {
  for (int code : {1000, 1001, 4000}) {
    WsTestClient c;
    ASSERT_TRUE(c.Connect(proc->Port()));
    c.Close(code);
  }
  WsTestClient d;
  ASSERT_TRUE(d.Connect(proc->Port()));
  d.Drop();
}

}  // namespace
}  // namespace sidecar::testing
