// Who may drive the running binary: only programs of its own user, only under this server's own
// names, and with a connection token only one that no other account can read or guess.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fakes/raw_http.hpp"
#include "fakes/sidecar_process.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/wait.hpp"
#include "fakes/ws_test_client.hpp"
#include "sidecar/ws/ws_upgrade.hpp"

namespace sidecar::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Runs the real server process and checks who gets in at each gate: the user behind the
// connection, the Host header, and the secrecy of the token. The user test sends its requests
// through ExchangeAsUser, which forks a child that changes identity, talks to the port and hands
// the reply back over a pipe. The Host rules are tried on HostAllowed directly and then over the
// wire, so that rule and wiring are both covered. The token tests judge a start by its exit code
// and standard error.
constexpr uid_t kNobody = 65534;

// Sends `request` to 127.0.0.1:port as user `uid` (from a child process) and returns the first
// bytes of the reply. Between fork and exit the child makes system calls only: the parent has
// threads, and the child must not take a lock one of them held.
std::string ExchangeAsUser(uid_t uid, int port, const std::string& request) {
  int pipeFds[2];
  // The close-on-exec flag matters in a threaded parent: a program started by another thread at
  // this moment would otherwise inherit the write end, and the read loop below would not see end
  // of file until that program ended.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    // A fixed buffer on the stack, so that the child needs no allocation, which could wait on a
    // lock held at the fork.
    char reply[512] = {};
    ssize_t got = 0;
    const gid_t gid = kNobody;
    // The order is fixed: groups first, the user last, because once root is given up the process
    // may no longer change its groups. Setting the real, effective and saved ids together leaves
    // no way back to root. If a step fails, nothing is sent and the caller gets an empty reply.
    if (::setgroups(1, &gid) == 0 && ::setresgid(gid, gid, gid) == 0 && ::setresuid(uid, uid, uid) == 0) {
      // Opened after the change of identity, so the socket belongs to `uid` and not to root.
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<std::uint16_t>(port));
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // MSG_NOSIGNAL turns a send to a peer that has already closed into an error; without it
      // SIGPIPE would kill the child before it could report.
      if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
          ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) >= 0) {
        // Stops at end of stream, on an error or with a full buffer. After 300 bytes, for example,
        // the next call may take at most 212.
        for (ssize_t n = 1; n > 0 && got < static_cast<ssize_t>(sizeof reply);) {
          n = ::recv(fd, reply + got, sizeof reply - static_cast<std::size_t>(got), 0);
          if (n > 0) got += n;
        }
      }
    }
    // Leaving by _exit skips the exit handlers and stream buffers copied from the parent, which
    // must run or be flushed only there.
    const ssize_t passed = ::write(pipeFds[1], reply, static_cast<std::size_t>(got));
    ::_exit(passed == got ? 0 : 1);
  }
  ::close(pipeFds[1]);
  std::string reply;
  char buf[512];
  // Ends when read returns 0, which happens only once every write end is closed; that is why the
  // parent closes its own copy first.
  for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return reply;
}

TEST(OtherUser, IsRefusedBeforeAnythingIsReadWhileTheOwnUserGetsIn) {
  // Changing to another user and group id takes root's rights. The server inherits this user, so
  // root is the "own user" in what follows.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to connect as another user";
  SidecarProcess proc;
  ASSERT_TRUE(proc.Start()) << proc.Stderr();
  const std::string health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const std::string upgrade(kRawWsUpgrade);
  // A plain request and a WebSocket upgrade must both be refused, so neither path gets round the
  // check.
  for (const std::string* request : {&health, &upgrade}) {
    SCOPED_TRACE(request->substr(0, request->find('\r')));
    EXPECT_EQ(StatusOf(ExchangeAsUser(kNobody, proc.Port(), *request)), 403);
  }
  // The same requests from this process's own user are served.
  EXPECT_EQ(StatusOf(RawExchange(proc.Port(), health, 300ms)), 200);
  WsTestClient own;
  ASSERT_TRUE(own.Connect(proc.Port()));
  own.Send(R"({"type":"ping"})");
  EXPECT_EQ(own.Receive(), R"({"type":"pong"})");
  // One record a refusal, naming the account.
  std::string log;
  // Each call of the condition reads the log afresh, so `log` keeps the last text read, and the
  // count below works on that.
  EXPECT_TRUE(WaitUntil([&] {
    log = ReadFile(proc.LogPath());
    return log.find("\"uid\":65534") != std::string::npos;
  })) << log;
  std::size_t records = 0;
  // Moving on by one after a match keeps find from returning the same place again. Two refused
  // requests must give exactly two records.
  for (std::size_t at = 0; (at = log.find("connection from another user refused", at)) != std::string::npos; ++at)
    ++records;
  EXPECT_EQ(records, 2U) << log;
}

TEST(HostHeader, OnlyThisServersOwnNames) {
  struct Case {
    const char* host;
    bool admitted;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.1:4711", true},
      {"localhost", true},
      {"LocalHost:4711", true},
      {"127.0.0.1:4712", false},
      {"localhost:", false},
      {"evil.example", false},
      {"evil.example:4711", false},
      {"127.0.0.1.evil.example", false},
      {"[::1]:4711", false},
      {"", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.host);
    EXPECT_EQ(HostAllowed(tc.host, 4711), tc.admitted);
  }
}

TEST(HostHeader, APageRebindingItsNameGetsNothing) {
  SidecarProcess proc;
  ASSERT_TRUE(proc.Start()) << proc.Stderr();
  const std::string port = std::to_string(proc.Port());
  // Ends with the blank line that closes the header section, so it has to come last, after the
  // Host line.
  const std::string upgrade =
      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  // The right address with a wrong port is refused, and so is a second Host header, even when the
  // first one alone would pass.
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"GET /health HTTP/1.1\r\nHost: rebound.example:" + port + "\r\n\r\n", 403},
      {"GET /ws HTTP/1.1\r\nHost: rebound.example:" + port + "\r\n" + upgrade, 403},
      {"GET /health HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", 403},
      {"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n", 403},
      {"GET /health HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n", 200},
      {"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n" + upgrade, 101},
      // No Host at all is no rebound page: browsers always send one.
      {"GET /health HTTP/1.0\r\n\r\n", 200},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request.substr(0, tc.request.find("\r\n\r\n")));
    EXPECT_EQ(StatusOf(RawExchange(proc.Port(), tc.request, 300ms)), tc.status);
  }
  EXPECT_THAT(ReadFile(proc.LogPath()), HasSubstr("request for another host refused"));
}

constexpr const char* kToken = "0d8f3b6a9c2e4f71a5b8c3d6e9f2a4b7";

TEST(TokenRules, AFileOthersMayReadOrAShortTokenStopsTheStart) {
  TempDir dir;
  // The 15-character row is one short of the minimum of 16. Group read, read by all and write by
  // others are each refused by themselves.
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    std::string says;  // empty: it starts
  } cases[] = {
      {"owner only", kToken, 0600, ""},
      {"read-only for the owner", kToken, 0400, ""},
      {"readable by all", kToken, 0644, "permissions 0644 are too open"},
      {"readable by the group", kToken, 0640, "permissions 0640 are too open"},
      {"writable by others", kToken, 0602, "permissions 0602 are too open"},
      {"fifteen characters", std::string(kToken).substr(0, 15), 0600, "the token is shorter than 16 characters"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The case name is also the file name, so each row gets a new file and none has to overwrite
    // the one left at mode 0400.
    const auto file = dir.Write(tc.name, tc.content);
    ASSERT_EQ(::chmod(file.c_str(), tc.mode), 0);
    SidecarProcess proc({.extraArgs = {"-token-file", file.string()}});
    if (tc.says.empty()) {
      EXPECT_TRUE(proc.Start()) << proc.Stderr();
      proc.Signal(SIGTERM);
      EXPECT_EQ(proc.Wait(), 0);
    } else {
      EXPECT_FALSE(proc.Start());
      EXPECT_EQ(proc.Wait(), 2);
      EXPECT_THAT(proc.Stderr(), HasSubstr(tc.says));
      // The message must explain the refusal without printing the token.
      EXPECT_THAT(proc.Stderr(), ::testing::Not(HasSubstr(tc.content)));
    }
  }
  SidecarProcess shortEnv({.env = {{"ORVANE_SIDECAR_TOKEN", "short-token"}}});
  EXPECT_FALSE(shortEnv.Start());
  EXPECT_EQ(shortEnv.Wait(), 2);
  EXPECT_THAT(shortEnv.Stderr(), HasSubstr("ORVANE_SIDECAR_TOKEN: the token is shorter than 16 characters"));
}

TEST(TokenRules, TheTokenIsGoneFromTheProcesssEnvironmentBlock) {
  SidecarProcess proc({.env = {{"ORVANE_SIDECAR_TOKEN", kToken}}});
  ASSERT_TRUE(proc.Start()) << proc.Stderr();
  // On Linux this file shows the memory that held the environment at program start. Unsetting the
  // variable would not change it; the value has to be overwritten in place, which is why the name
  // is still found and the token is not.
  const std::string environ = ReadFile("/proc/" + std::to_string(proc.Pid()) + "/environ");
  EXPECT_THAT(environ, HasSubstr("ORVANE_SIDECAR_TOKEN=")) << "the block itself stays where it was";
  EXPECT_THAT(environ, ::testing::Not(HasSubstr(kToken)));
  // And the token still works.
  WsTestClient c;
  EXPECT_TRUE(c.Connect(proc.Port(), "/ws", {{"Authorization", std::string("Bearer ") + kToken}}));
}

}  // namespace
}  // namespace sidecar::testing
