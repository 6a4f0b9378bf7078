// Bad input against the running binary: every malformed handshake, frame or message gets the reply,
// status or close code the protocol gives, and the process keeps serving other clients.
#include <signal.h>

#include <gtest/gtest.h>

#include "fakes/raw_http.hpp"
#include "fakes/sidecar_process.hpp"
#include "fakes/ws_test_client.hpp"
#include "sidecar/ws/ws_client.hpp"
#include "sidecar/ws/ws_upgrade.hpp"

namespace sidecar::testing {
namespace {

using namespace std::chrono_literals;

// Sends handshakes, requests, close frames and messages to one server process that the whole suite
// shares, and checks the exact answer to each. The suite hooks start the process before the first
// case and stop it after the last, so damage done by one case could show up in a later one.
// TearDown therefore proves after each case that a new connection still works. Handshake and HTTP
// faults go out as raw bytes through RawExchange, while close codes and messages use WsTestClient.
// The origin rule is also tried alone, without the process.
class WsProtocolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    proc = new SidecarProcess();
    ASSERT_TRUE(proc->Start());
  }
  // Exit code 0 is part of the test: after all the bad input, the process must still shut down in
  // an orderly way on SIGTERM.
  static void TearDownTestSuite() {
    proc->Signal(SIGTERM);
    EXPECT_EQ(proc->Wait(), 0);
    delete proc;
  }
  // Uses a connection of its own, since the one a case used may be closed or dropped by now.
  void TearDown() override {
    // Whatever the case did, the process still serves a fresh client.
    WsTestClient c;
    ASSERT_TRUE(c.Connect(proc->Port()));
    c.Send(R"({"type":"ping"})");
    EXPECT_EQ(c.Receive(), R"({"type":"pong"})");
  }
  // Static because the suite hooks are static and googletest builds a new fixture object for each
  // test.
  static SidecarProcess* proc;
};
SidecarProcess* WsProtocolTest::proc = nullptr;

TEST_F(WsProtocolTest, HandshakeFaults) {
  // The Sec-WebSocket-Accept value expected below is computed from this key; change one and the
  // other must change with it.
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  // Has neither the key nor the closing blank line, so that a row can leave out the key or add an
  // Origin before ending the request.
  const std::string upgrade = "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n";
  // The statuses separate the kinds of fault: 405 for the method, 400 for a request that is no
  // valid upgrade, 403 for a valid upgrade from an origin that is not admitted. A request without
  // an Origin header gets 101, as does one with a query after the path.
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"POST", "POST /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n" + upgrade + key + "Content-Length: 0\r\n\r\n", 405},
      {"no upgrade headers", "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"no Upgrade",
       "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n" + key + "\r\n",
       400},
      {"version 8",
       "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: "
       "8\r\n" +
           key + "\r\n",
       400},
      {"no key", "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n" + upgrade + "\r\n", 400},
      {"short key", "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n" + upgrade + "Sec-WebSocket-Key: abc=\r\n\r\n", 400},
      {"foreign origin",
       "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n" + upgrade + key + "Origin: https://evil.example\r\n\r\n", 403},
      {"null origin", "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n" + upgrade + key + "Origin: null\r\n\r\n", 403},
      {"localhost lookalike",
       "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n" + upgrade + key + "Origin: http://localhost.evil.example\r\n\r\n",
       403},
      {"no origin", "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n" + upgrade + key + "\r\n", 101},
      {"webview origin",
       "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n" + upgrade + key + "Origin: tauri://localhost\r\n\r\n", 101},
      {"dev server origin",
       "GET /ws?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n" + upgrade + key + "Origin: http://localhost:1420\r\n\r\n", 101},
      {"loopback v6 origin",
       "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n" + upgrade + key + "Origin: http://[::1]:8080\r\n\r\n", 101},
      {"file origin", "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n" + upgrade + key + "Origin: file://\r\n\r\n", 101},
      {"garbage", "\x01\x02 not http at all\r\n\r\n", 400},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto reply = RawExchange(proc->Port(), tc.request, 300ms);
    EXPECT_EQ(StatusOf(reply), tc.status) << reply;
    if (tc.status == 101) {
      EXPECT_NE(reply.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
    }
  }
}

TEST(OriginTest, AdmittedOrigins) {
  // Loopback names pass with or without a port, and the host is compared as a whole, so
  // localhost.evil.example fails. A file origin may name no host or localhost, in any letter case,
  // but a port or a path after it is refused.
  struct Case {
    const char* origin;
    bool admitted;
  } cases[] = {
      {"tauri://localhost", true},
      {"http://localhost:1420", true},
      {"http://127.0.0.1", true},
      {"http://[::1]:8080", true},
      {"file://", true},
      {"file://localhost", true},
      {"FILE://LocalHost", true},
      {"file://evil.example", false},
      {"file://localhost:80", false},
      {"file://127.0.0.1.evil.example", false},
      {"file:///etc", false},
      {"https://evil.example", false},
      {"http://localhost.evil.example", false},
      {"null", false},
      {"", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.origin);
    EXPECT_EQ(OriginAllowed(tc.origin), tc.admitted);
  }
}

TEST_F(WsProtocolTest, UnreadableRequestsAreAnsweredBeforeTheConnectionEnds) {
  // The sizes sit just past a limit: 1048577 is one byte over 1 MiB, and the chunk size 100001 is
  // the same number in hexadecimal. The announced body sends only 4096 of its bytes, so the 413
  // must come from the Content-Length and not from counting what arrived. In the header case the
  // value alone fills 64 KiB.
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"header line without a colon", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nno colon here\r\n\r\n", 400},
      {"bad request line", "GET\r\n\r\n", 400},
      {"bad version", "GET /health HTTP/9\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"bad content length", "POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: x\r\n\r\n", 400},
      {"header section over the limit",
       "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n", 431},
      {"announced body over the limit",
       "POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048577\r\n\r\n" + std::string(4096, 'b'), 413},
      {"chunked body over the limit",
       "POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n" +
           std::string(1048577, 'c') + "\r\n0\r\n\r\n",
       413},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Waits longer than the handshake cases do; the chunked row alone sends more than a mebibyte.
    auto reply = RawExchange(proc->Port(), tc.request, 2s);
    EXPECT_EQ(StatusOf(reply), tc.status) << reply.substr(0, 200);
    // After such a request the server cannot tell where the next one would begin, so the reply
    // must announce that the connection ends.
    EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply.substr(0, 200);
  }
}

TEST_F(WsProtocolTest, CloseCodesFromThePeer) {
  // Codes allowed on the wire are echoed; the others are answered as a protocol error.
  struct Case {
    int sent;
    int answered;
  } cases[] = {
      {1000, 1000}, {1001, 1001}, {1002, 1002}, {1003, 1003}, {1007, 1007}, {1011, 1011},  {1012, 1012},
      {1013, 1013}, {3000, 3000}, {4999, 4999}, {1, 1002},    {999, 1002},  {1004, 1002},  {1005, 1002},
      {1006, 1002}, {1015, 1002}, {1016, 1002}, {2999, 1002}, {5000, 1002}, {65535, 1002},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.sent);
    // A close frame ends the connection, so each code needs a new client.
    WsTestClient c;
    ASSERT_TRUE(c.Connect(proc->Port()));
    c.Close(tc.sent);
    EXPECT_EQ(c.CloseCode(), tc.answered);
  }
}

TEST_F(WsProtocolTest, MessageFaultsAndReplies) {
  // One connection serves all the rows: a faulty message must be answered and must leave the
  // connection open for the next.
  WsTestClient c;
  ASSERT_TRUE(c.Connect(proc->Port()));
  const std::string invalid = R"({"type":"error","message":"invalid JSON: )";
  // Keys match without regard to case, so "Type" works as "type". An object without a known type
  // is echoed, and so is null, but an array is refused. The echo escapes <, > and & and replaces a
  // bad byte with U+FFFD. For generate, a wrong JSON type such as id 7 fails as invalid JSON, then
  // a missing id is reported before a missing provider, and that before an unknown one.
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
      {"{\"type\":\"x\",\"s\":\"\xff\"}", R"({"type":"echo","message":"{\"type\":\"x\",\"s\":\"\ufffd\"}"})", true},
      {R"({"type":"generate"})", R"({"type":"error","message":"generate: missing id field","code":"invalid_request"})"},
      {R"({"type":"generate","id":"g"})",
       R"({"type":"error","id":"g","message":"generate: missing provider field","code":"invalid_request"})"},
      {R"({"type":"generate","id":"g","provider":"Replicate"})",
       R"j({"type":"error","id":"g","message":"unknown provider \"Replicate\" (not yet implemented)","code":"invalid_request"})j"},
      {R"({"type":"generate","id":7,"provider":"x"})", invalid},
      {R"({"type":"cancel"})", R"({"type":"error","message":"cancel: missing id field","code":"invalid_request"})"},
      {R"({"type":"cancel","id":"none"})",
       R"({"type":"error","id":"none","message":"no active job with that id","code":"invalid_request"})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    ASSERT_TRUE(c.Send(tc.in, tc.binary));
    auto reply = c.Receive();
    ASSERT_TRUE(reply);
    // Rows are told apart by equality with `invalid`. Any other text, even one that ends the same
    // way, is compared as a whole reply.
    if (tc.out == invalid) {
      EXPECT_EQ(reply->rfind(invalid, 0), 0u) << *reply;
      EXPECT_GT(reply->size(), invalid.size() + 2) << "the reader's description is missing";
      // The suffix starts with the quote that closes the message, so the code field must follow
      // directly after the description.
      EXPECT_TRUE(reply->ends_with(R"(","code":"invalid_request"})")) << *reply;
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
  // Two bytes are left for the closing quote and brace, which brings the message to exactly
  // 33554432 bytes, or 32 MiB.
  atLimit.resize(33'554'432 - 2, 'a');
  atLimit += "\"}";
  ASSERT_TRUE(c.Send(atLimit));
  auto reply = c.Receive(30s);
  ASSERT_TRUE(reply);
  // The echo wraps the text in {"type":"echo","message": (25 characters), two quotes and a brace
  // (3), and puts a backslash before each of the 8 quotes in the text.
  EXPECT_EQ(reply->size(), atLimit.size() + 25 + 3 + 8);  // prefix, quotes and brace, eight escaped quotes
  // ...one byte more ends the connection with 1009.
  atLimit.insert(atLimit.begin() + 20, 'a');
  // The result is not asserted, since the server may end the connection while this large message
  // is still being sent; the close code decides.
  c.Send(atLimit);
  EXPECT_FALSE(c.Receive(30s));
  EXPECT_EQ(c.CloseCode(), 1009);
}

// Nothing is asserted about the endings themselves. The clients leave without reading an answer,
// and TearDown then checks that the server took no harm.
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
