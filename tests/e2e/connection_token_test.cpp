// The opt-in connection token against the running binary: with a token the WebSocket upgrade needs
// it (header or subprotocol, the latter echoed), a refusal is 401 and its log record never holds a
// token, /health stays open; a token that cannot be had stops the start-up; without one the old
// policy stands.
#include <signal.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/raw_http.hpp"
#include "fakes/sidecar_process.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/ws_test_client.hpp"
#include "sidecar/ws/ws_client.hpp"
#include "sidecar/ws/ws_upgrade.hpp"

namespace sidecar::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// 64 characters, and kWrong below differs from it just in the last one (a against b), so a
// comparison that stops early or skips the end would let kWrong through and fail the tests.
constexpr const char* kToken = "3f9a0c1e5b7d4a2f8e6c0b1d3a5f7e9c2b4d6f8a0c1e3b5d7f9a2c4e6b8d0f1a";
constexpr const char* kWrong = "3f9a0c1e5b7d4a2f8e6c0b1d3a5f7e9c2b4d6f8a0c1e3b5d7f9a2c4e6b8d0f1b";

// Ends after its last header line without the blank line that closes a request. The tests append
// their own headers and then a final "\r\n"; without that the server would keep waiting for more
// headers.
const std::string kUpgrade =
    "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

// Gives the value of the reply's subprotocol header, or "" when the header is absent, which is how
// the tables write "nothing echoed". The length is the distance to the line's end less the 24
// characters of the name: with the header at 100 and a 64-character token, "\r\n" is at 188 and
// 188 - 100 - 24 = 64. The search is case-sensitive, so it relies on the server spelling the
// header this way.
std::string EchoedProtocol(const std::string& reply) {
  const std::string name = "Sec-WebSocket-Protocol: ";
  const auto at = reply.find(name);
  if (at == std::string::npos) return "";
  return reply.substr(at + name.size(), reply.find("\r\n", at) - at - name.size());
}

// Calls the check directly on a built request, with no process or socket, so the parsing rules can
// be tried one by one: the scheme's case, spaces, repeated headers and lists.
TEST(ConnectionTokenCheck, HeaderOrSubprotocolEntry) {
  struct Case {
    const char* name;
    std::vector<std::pair<http::field, std::string>> headers;
    bool presented;
    // What the server has to echo. It is set just where the token came as a subprotocol entry; a
    // bearer token leaves it empty, because the client then offered no protocol to choose.
    std::string protocol;
  } cases[] = {
      {"nothing", {}, false, ""},
      {"bearer", {{http::field::authorization, std::string("Bearer ") + kToken}}, true, ""},
      {"scheme in any case, spaces around",
       {{http::field::authorization, std::string("  bEARER   ") + kToken + " "}},
       true,
       ""},
      {"wrong bearer", {{http::field::authorization, std::string("Bearer ") + kWrong}}, false, ""},
      {"prefix of the token",
       {{http::field::authorization, std::string("Bearer ") + std::string(kToken).substr(0, 63)}},
       false,
       ""},
      {"token and more", {{http::field::authorization, std::string("Bearer ") + kToken + "0"}}, false, ""},
      {"another scheme", {{http::field::authorization, std::string("Basic ") + kToken}}, false, ""},
      {"bare token", {{http::field::authorization, kToken}}, false, ""},
      {"one of two headers",
       {{http::field::authorization, "Bearer x"}, {http::field::authorization, std::string("Bearer ") + kToken}},
       true,
       ""},
      {"subprotocol", {{http::field::sec_websocket_protocol, kToken}}, true, kToken},
      {"among subprotocols",
       {{http::field::sec_websocket_protocol, std::string("chat, ") + kToken + " ,superchat"}},
       true,
       kToken},
      {"second protocol header",
       {{http::field::sec_websocket_protocol, "chat"}, {http::field::sec_websocket_protocol, kToken}},
       true,
       kToken},
      {"wrong subprotocol", {{http::field::sec_websocket_protocol, std::string("chat, ") + kWrong}}, false, ""},
      {"empty entries", {{http::field::sec_websocket_protocol, ",,"}}, false, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    http::request<http::string_body> req{http::verb::get, "/ws", 11};
    // insert keeps an earlier header of the same name, where set would replace it. The rows with
    // two headers depend on this: with set, "Bearer x" would vanish and the check would never have
    // to look past the first header.
    for (const auto& [f, v] : tc.headers) req.insert(f, v);
    const TokenCheck got = CheckConnectionToken(req, kToken);
    EXPECT_EQ(got.presented, tc.presented);
    EXPECT_EQ(got.protocol, tc.protocol);
  }
}

// The pairs differ in the last byte, the first byte and the length, so a comparison that ignores
// one of these fails a line here.
TEST(ConnectionTokenCheck, SameSecretNeedsEqualBytesAndLength) {
  EXPECT_TRUE(SameSecret("abc", "abc"));
  EXPECT_FALSE(SameSecret("abd", "abc"));
  EXPECT_FALSE(SameSecret("xbc", "abc"));
  EXPECT_FALSE(SameSecret("ab", "abc"));
  EXPECT_FALSE(SameSecret("abcabc", "abc"));  // the expected bytes repeat under a longer value
  EXPECT_FALSE(SameSecret("", "abc"));
  EXPECT_FALSE(SameSecret("", ""));  // no token is never a match
}

// One running process with the token in its environment serves the tests of this suite. They share
// its port and its log, so a test must not stop it or count on an empty log.
class TokenSidecarTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    proc = new SidecarProcess({.env = {{"ORVANE_SIDECAR_TOKEN", kToken}}});
    ASSERT_TRUE(proc->Start());
  }
  // The signal has to come before Wait, which would otherwise wait for a process nobody told to
  // end. The exit code 0 also checks that SIGTERM leads to an orderly stop while the token is in
  // force.
  static void TearDownTestSuite() {
    proc->Signal(SIGTERM);
    EXPECT_EQ(proc->Wait(), 0);
    delete proc;
  }
  static SidecarProcess* proc;
};
SidecarProcess* TokenSidecarTest::proc = nullptr;

// Token and origin are two separate conditions. An allowed origin without the token still gets
// 401, and the right token from a foreign origin still gets 403, so neither can stand in for the
// other.
TEST_F(TokenSidecarTest, UpgradeNeedsTheToken) {
  struct Case {
    const char* name;
    std::string headers;
    int status;
    // Just the token is expected back, not the client's list: "chat, " plus the token is answered
    // with the token alone.
    std::string echoed;
  } cases[] = {
      {"no token", "", 401, ""},
      {"wrong bearer", std::string("Authorization: Bearer ") + kWrong + "\r\n", 401, ""},
      {"wrong subprotocol", std::string("Sec-WebSocket-Protocol: ") + kWrong + "\r\n", 401, ""},
      {"allowed origin alone", "Origin: http://localhost:1420\r\n", 401, ""},
      {"right bearer", std::string("Authorization: Bearer ") + kToken + "\r\n", 101, ""},
      {"right subprotocol", std::string("Sec-WebSocket-Protocol: chat, ") + kToken + "\r\n", 101, kToken},
      {"browser page with it",
       std::string("Origin: http://localhost:1420\r\nSec-WebSocket-Protocol: ") + kToken + "\r\n", 101, kToken},
      {"foreign page with it",
       std::string("Origin: https://evil.example\r\nSec-WebSocket-Protocol: ") + kToken + "\r\n", 403, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string reply = RawExchange(proc->Port(), kUpgrade + tc.headers + "\r\n", 300ms);
    EXPECT_EQ(StatusOf(reply), tc.status) << reply;
    EXPECT_EQ(EchoedProtocol(reply), tc.echoed) << reply;
    // The challenge header belongs to the 401 answers; the 403 for a foreign origin is not about
    // credentials, so it is not looked for there.
    if (tc.status == 401) {
      EXPECT_THAT(reply, HasSubstr("WWW-Authenticate: Bearer\r\n"));
    }
  }

  // A native client with the header holds a working session.
  WsTestClient c;
  ASSERT_TRUE(c.Connect(proc->Port(), "/ws", {{"Authorization", std::string("Bearer ") + kToken}}));
  // A 101 status alone does not show that frames are handled afterwards, so a ping has to come
  // back as a pong.
  c.Send(R"({"type":"ping"})");
  EXPECT_EQ(c.Receive(), R"({"type":"pong"})");
  WsTestClient none;
  EXPECT_FALSE(none.Connect(proc->Port()));

  // Each refusal is logged, without the token the peer sent or the one expected.
  const std::string log = ReadFile(proc->LogPath());
  // This check goes first for a reason: on an empty or unread log the two Not checks below would
  // pass without proving anything.
  EXPECT_THAT(log, HasSubstr("missing or wrong connection token"));
  EXPECT_THAT(log, Not(HasSubstr(kToken)));
  EXPECT_THAT(log, Not(HasSubstr(kWrong)));
}

// The request carries no token and still has to get 200. The expected body stops before the
// closing brace, so further fields after the status do not break the test.
TEST_F(TokenSidecarTest, HealthStaysOpen) {
  const std::string reply =
      RawExchange(proc->Port(), "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 300ms);
  EXPECT_EQ(StatusOf(reply), 200) << reply;
  EXPECT_THAT(reply, HasSubstr(R"({"status":"ok")"));
}

// File and environment hold different tokens, so the outcome shows which source was used. The file
// ends in a newline that is not part of the token; if it were kept, the right client would be
// refused.
TEST(TokenFile, TheFileHoldsTheTokenAndWinsOverTheEnvironment) {
  TempDir dir;
  const auto file = dir.Write("token", std::string(kToken) + "\n");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  // The file wins over the environment, and the command line never carries the token itself.
  SidecarProcess proc({.env = {{"ORVANE_SIDECAR_TOKEN", kWrong}}, .extraArgs = {"-token-file", file.string()}});
  ASSERT_TRUE(proc.Start()) << proc.Stderr();
  WsTestClient right, wrong;
  EXPECT_TRUE(right.Connect(proc.Port(), "/ws", {{"Authorization", std::string("Bearer ") + kToken}}));
  // The environment's token has to be refused, not accepted as a second valid one.
  EXPECT_FALSE(wrong.Connect(proc.Port(), "/ws", {{"Authorization", std::string("Bearer ") + kWrong}}));
}

TEST(TokenFile, ATokenThatCannotBeHadStopsTheStart) {
  TempDir dir;
  const auto empty = dir.Write("empty", "");
  const auto newline = dir.Write("newline", "\n");
  const auto spaced = dir.Write("spaced", "two words\n");
  // The files get the same mode as in the test above, so what stops the start here is their
  // content and not their permissions.
  for (const auto& file : {empty, newline, spaced}) ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> args;
    // The start of the error output. Where the rest is the system's own wording, as after "open "
    // for the missing file, the text stops there.
    std::string says;
  } cases[] = {
      {"missing file",
       {},
       {"-token-file", (dir / "nope").string()},
       "orvane-sidecar: -token-file " + (dir / "nope").string() + ": open "},
      {"empty file",
       {},
       {"-token-file", empty.string()},
       "orvane-sidecar: -token-file " + empty.string() + ": the token is empty\n"},
      {"only a newline",
       {},
       {"-token-file", newline.string()},
       "orvane-sidecar: -token-file " + newline.string() + ": the token is empty\n"},
      {"a folder", {}, {"-token-file", dir.str()}, "orvane-sidecar: -token-file " + dir.str() + ": "},
      {"spaces",
       {},
       {"-token-file", spaced.string()},
       "orvane-sidecar: -token-file " + spaced.string() + ": the token must be printable"},
      {"no value", {}, {"-token-file"}, "flag needs an argument: -token-file\n"},
      {"empty variable",
       {{"ORVANE_SIDECAR_TOKEN", ""}},
       {},
       "orvane-sidecar: ORVANE_SIDECAR_TOKEN: the token is empty\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SidecarProcess proc({.env = tc.env, .extraArgs = tc.args});
    EXPECT_FALSE(proc.Start());
    // Wait gives the exit code, and each of these configuration errors has to end with 2. A
    // variable that is set but empty is one of them: it must not be taken for "no token wanted"
    // and start an unprotected server.
    EXPECT_EQ(proc.Wait(), 2);
    EXPECT_THAT(proc.Stderr(), ::testing::StartsWith(tc.says));
    EXPECT_EQ(proc.Stdout(), "") << "no port: nothing listens";
  }
}

// The counterpart of the token suite: with neither variable nor file given, a token that is sent
// anyway changes nothing, and the foreign origin is still refused with 403.
TEST(NoToken, TheOriginPolicyAloneDecidesAsBefore) {
  SidecarProcess proc;
  ASSERT_TRUE(proc.Start());
  struct Case {
    const char* name;
    std::string headers;
    int status;
  } cases[] = {
      {"native client", "", 101},
      {"a bearer it does not need", std::string("Authorization: Bearer ") + kToken + "\r\n", 101},
      {"a subprotocol, not chosen", std::string("Sec-WebSocket-Protocol: ") + kToken + "\r\n", 101},
      {"foreign page", "Origin: https://evil.example\r\n", 403},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string reply = RawExchange(proc.Port(), kUpgrade + tc.headers + "\r\n", 300ms);
    EXPECT_EQ(StatusOf(reply), tc.status) << reply;
    // Holds for the row that offers the token as a subprotocol too: with no token configured it is
    // an unknown protocol, so the upgrade succeeds with none chosen.
    EXPECT_EQ(EchoedProtocol(reply), "") << reply;
  }
}

}  // namespace
}  // namespace sidecar::testing
