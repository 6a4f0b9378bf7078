#include "sidecar/http/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "fakes/fake_http_server.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/proc_stats.hpp"
#include "fakes/raw_http.hpp"
#include "fakes/wait.hpp"
#include "sidecar/base/text.hpp"
#include "sidecar/http/curl_loader.hpp"
#include "sidecar/http/url.hpp"

namespace sidecar {
namespace {

using namespace std::chrono_literals;
using testing::FakeGate;
using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;
using ::testing::HasSubstr;
using testing::kMaxTestWait;
using ::testing::StartsWith;

// Generous: a cancelled exchange ends within milliseconds; this only catches one that waits for a
// time-out or for the server.
constexpr std::chrono::milliseconds kPrompt{1000};

class HttpClientTest : public ::testing::Test {
 protected:
  FakeHttpServer server;
  HttpClient client{kMaxTestWait};
};

TEST_F(HttpClientTest, SendsMethodHeadersAndBodyAndReadsTheReply) {
  server.RoutePrefix("", "/echo", [](const FakeRequest& r) {
    return FakeResponse{201, StrCat(r.method, " ", r.target, " ", r.body), {{"X-Reply", "yes"}}};
  });
  struct Case {
    std::string method;
    std::string body;
  };
  const Case cases[] = {{"GET", ""}, {"POST", R"({"a":1})"}, {"POST", ""}, {"DELETE", ""}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.method + " body=" + c.body);
    HttpRequest req{c.method, server.URL("/echo?q=1"), {{"X-Key", "k1"}, {"Content-Type", "application/json"}}, c.body};
    if (c.body.empty()) req.headers.pop_back();
    auto resp = client.Do(Context(), req);
    ASSERT_TRUE(resp) << resp.error().message;
    EXPECT_EQ(resp->status, 201);
    EXPECT_EQ(resp->body, StrCat(c.method, " /echo?q=1 ", c.body));
    EXPECT_EQ(resp->Header("x-reply"), "yes");
    EXPECT_FALSE(resp->truncated);

    auto seen = server.WaitForRequest(i + 1);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->method, c.method);
    EXPECT_EQ(seen->path, "/echo");
    EXPECT_EQ(seen->query, "q=1");
    EXPECT_EQ(seen->Header("X-Key"), "k1");
    EXPECT_EQ(seen->body, c.body);
    // No form content type that the caller did not ask for.
    EXPECT_EQ(seen->Header("Content-Type"), c.body.empty() ? "" : "application/json");
  }
}

TEST_F(HttpClientTest, LargePostBodyArrivesWhole) {
  server.Route("POST", "/big", [](const FakeRequest& r) { return FakeResponse{200, std::to_string(r.body.size())}; });
  const std::string body = testing::PatternBytes(0, 3 * 1024 * 1024 + 17);
  auto resp = client.Do(Context(), HttpRequest{"POST", server.URL("/big"), {}, body});
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ(resp->body, std::to_string(body.size()));
  auto seen = server.WaitForRequest(1);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->body == body);
  // Large bodies go out at once, without waiting for a "100 Continue" first.
  EXPECT_EQ(seen->Header("Expect"), "");
}

TEST_F(HttpClientTest, ReadsAtMostMaxBodyBytes) {
  struct Case {
    std::uint64_t size;
    std::size_t maxBody;
    bool truncated;
  };
  const Case cases[] = {{0, 10, false},   {10, 100, false},      {100, 100, false},
                        {101, 100, true}, {4 << 20, 1000, true}, {200'000, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(StrCat("size ", c.size, " max ", c.maxBody));
    server.Route("GET", "/body", [c](const FakeRequest&) {
      FakeResponse r;
      r.generatedSize = c.size;
      return r;
    });
    auto resp = client.Do(Context(), HttpRequest{"GET", server.URL("/body")}, c.maxBody);
    ASSERT_TRUE(resp) << resp.error().message;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(c.size, c.maxBody));
    EXPECT_TRUE(resp->body == testing::PatternBytes(0, want));
    EXPECT_EQ(resp->truncated, c.truncated);
  }
}

TEST_F(HttpClientTest, StreamGivesHeadersFirstThenTheBodyInPieces) {
  FakeResponse reply;
  reply.generatedSize = 300'000;
  reply.chunkSize = 50'000;
  reply.headers = {{"Content-Type", "image/png"}};
  server.Script("GET", "/file", {reply});

  std::vector<std::string> events;
  std::string got;
  auto resp = client.Stream(
      Context(), HttpRequest{"GET", server.URL("/file")},
      [&](int status, const HttpHeaders& headers) {
        events.push_back(StrCat("headers ", status));
        for (const auto& [k, v] : headers) {
          if (k == "Content-Type") events.push_back(v);
        }
        return true;
      },
      [&](std::string_view chunk) -> Status {
        if (got.empty()) events.push_back("body");
        got.append(chunk);
        return {};
      });
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ(resp->status, 200);
  EXPECT_TRUE(resp->body.empty());
  EXPECT_THAT(events, ::testing::ElementsAre("headers 200", "image/png", "body"));
  EXPECT_TRUE(got == testing::PatternBytes(0, 300'000));
}

TEST_F(HttpClientTest, StreamStopsWhenHeadersAreRefusedOrTheSinkFails) {
  FakeResponse big;
  big.status = 404;
  big.generatedSize = 8 << 20;
  server.Route("GET", "/missing", [big](const FakeRequest&) { return big; });
  int chunks = 0;
  auto refused = client.Stream(
      Context(), HttpRequest{"GET", server.URL("/missing")}, [](int, const HttpHeaders&) { return false; },
      [&](std::string_view) -> Status {
        ++chunks;
        return {};
      });
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_EQ(refused->status, 404);
  EXPECT_EQ(chunks, 0);

  big.status = 200;
  auto failed = client.Stream(
      Context(), HttpRequest{"GET", server.URL("/missing")}, [](int, const HttpHeaders&) { return true; },
      [&](std::string_view) -> Status { return Fail("write /x: no space left on device"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "write /x: no space left on device");
}

TEST_F(HttpClientTest, RedirectsFollowHttpButNotOtherSchemes) {
  server.Route("GET", "/old", [](const FakeRequest&) { return FakeResponse::Redirect(302, "/new"); });
  server.Route("GET", "/new", [](const FakeRequest&) { return FakeResponse{200, "moved here"}; });
  server.Route("GET", "/sneaky", [](const FakeRequest&) { return FakeResponse::Redirect(302, "file:///etc/passwd"); });

  auto followed = client.Do(Context(), HttpRequest{"GET", server.URL("/old")});
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "moved here");

  auto refused = client.Do(Context(), HttpRequest{"GET", server.URL("/sneaky")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Network);
  EXPECT_THAT(refused.error().message, StartsWith(StrCat("Get \"", server.URL("/sneaky"), "\": ")));
  EXPECT_THAT(refused.error().message, HasSubstr("file"));
  EXPECT_EQ(server.RequestCount(), 3u);
}

TEST_F(HttpClientTest, AKeyedRequestKeepsToItsOriginWhileADownloadMayLeave) {
  FakeHttpServer elsewhere;
  elsewhere.RoutePrefix("", "/", [](const FakeRequest&) { return FakeResponse{200, "took the key"}; });
  // The same server under another name is another origin too.
  const std::string sameServerOtherName = StrCat("http://localhost:", server.Port(), "/new");
  struct Case {
    const char* method;
    int status;
    std::string to;
    std::string origin;  // named in the refusal
  } cases[] = {
      {"GET", 302, elsewhere.URL("/steal"), elsewhere.BaseURL()},
      {"POST", 307, elsewhere.URL("/steal"), elsewhere.BaseURL()},
      {"POST", 308, elsewhere.URL("/steal"), elsewhere.BaseURL()},
      {"DELETE", 301, elsewhere.URL("/steal"), elsewhere.BaseURL()},
      {"GET", 303, sameServerOtherName, StrCat("http://localhost:", server.Port())},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(StrCat(c.method, " ", c.status, " to ", c.to));
    const std::string path = StrCat("/moved", i);
    server.Route(c.method, path, [&c](const FakeRequest&) { return FakeResponse::Redirect(c.status, c.to); });
    HttpRequest req{c.method, server.URL(path), {{"X-Key", "secret"}}, std::string(c.method) == "POST" ? "{}" : ""};
    auto refused = client.Do(Context(), req);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::Service);
    EXPECT_THAT(refused.error().message, HasSubstr(StrCat("refused a redirect to another origin (", c.origin, ")")));
  }
  EXPECT_EQ(elsewhere.RequestCount(), 0u) << "no request, with or without the key, reached the other origin";

  server.Route("GET", "/cdn", [&](const FakeRequest&) { return FakeResponse::Redirect(302, elsewhere.URL("/a.png")); });
  HttpRequest download{"GET", server.URL("/cdn")};
  download.redirects = Redirects::AnyOrigin;
  auto followed = client.Do(Context(), download);
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(followed->body, "took the key");
  EXPECT_EQ(elsewhere.RequestCount(), 1u);
}

TEST_F(HttpClientTest, CancellingEndsTheExchangeAtOnceAtAnyStage) {
  auto gate = std::make_shared<FakeGate>();  // never opened: the reply stalls
  FakeResponse held;
  held.hold = true;
  FakeResponse midBody;
  midBody.generatedSize = 1 << 20;
  midBody.gate = gate;
  midBody.gateAfterBytes = 1000;
  const FakeResponse stalls[] = {held, midBody};
  for (std::size_t i = 0; i < std::size(stalls); ++i) {
    SCOPED_TRACE(i == 0 ? "before the reply" : "in the middle of the body");
    server.Script("GET", "/slow", {stalls[i]});
    auto [ctx, cancel] = Context::WithCancel();
    auto call = std::async(std::launch::async, [&, c = ctx] {
      return client.Do(c, HttpRequest{"GET", server.URL("/slow")});
    });
    ASSERT_TRUE(server.WaitForRequest(i + 1));
    const auto cancelledAt = std::chrono::steady_clock::now();
    cancel();
    ASSERT_EQ(call.wait_for(kMaxTestWait), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, kPrompt);
    auto resp = call.get();
    ASSERT_FALSE(resp) << resp->status << " " << resp->body;
    EXPECT_EQ(resp.error().kind, ErrorKind::Cancelled);
    EXPECT_EQ(resp.error().message, StrCat("Get \"", server.URL("/slow"), "\": context canceled"));
  }

  // An already cancelled context sends nothing.
  auto [ctx, cancel] = Context::WithCancel();
  cancel();
  auto resp = client.Do(ctx, HttpRequest{"GET", server.URL("/slow")});
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().kind, ErrorKind::Cancelled);
  EXPECT_EQ(server.RequestCount(), 2u);
}

TEST_F(HttpClientTest, TimeLimitsOfClientAndContext) {
  FakeResponse held;
  held.hold = true;
  server.Route("GET", "/never", [held](const FakeRequest&) { return held; });

  HttpClient quick(200ms);
  auto byClient = quick.Do(Context(), HttpRequest{"GET", server.URL("/never")});
  ASSERT_FALSE(byClient);
  EXPECT_EQ(byClient.error().kind, ErrorKind::Timeout);
  EXPECT_THAT(byClient.error().message, StartsWith(StrCat("Get \"", server.URL("/never"), "\": timeout after 200ms")));

  auto byDeadline = client.Do(Context().WithTimeout(200ms), HttpRequest{"GET", server.URL("/never")});
  ASSERT_FALSE(byDeadline);
  EXPECT_EQ(byDeadline.error().kind, ErrorKind::Timeout);
  EXPECT_EQ(byDeadline.error().message, StrCat("Get \"", server.URL("/never"), "\": context deadline exceeded"));
}

TEST_F(HttpClientTest, TransportFailuresAreNetworkErrorsNamingTheCause) {
  FakeResponse reset;
  reset.generatedSize = 100'000;
  reset.resetAfterBytes = 1000;
  FakeResponse shortBody{200, "only this"};
  shortBody.contentLength = 1000;
  FakeResponse dropped;
  dropped.drop = true;
  server.Script("GET", "/reset", {reset});
  server.Script("GET", "/short", {shortBody});
  server.Script("POST", "/dropped", {dropped});

  struct Case {
    std::string method;
    std::string url;
    std::string cause;
  };
  const Case cases[] = {
      {"GET", server.URL("/reset"), "connection reset by peer"},
      {"GET", server.URL("/short"), "unexpected EOF"},
      {"POST", server.URL("/dropped"), "empty reply from server"},
      {"DELETE", StrCat("http://127.0.0.1:", testing::ClosedPort(), "/x"), "connection refused"},
      {"GET", "http://user:secret@127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/x", "connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto resp = client.Do(Context(), HttpRequest{c.method, c.url});
    ASSERT_FALSE(resp) << resp->status;
    EXPECT_EQ(resp.error().kind, ErrorKind::Network);
    const std::string op = c.method == "GET" ? "Get" : c.method == "POST" ? "Post" : "Delete";
    EXPECT_THAT(resp.error().message, StartsWith(op + " \"http://"));
    EXPECT_THAT(resp.error().message, HasSubstr(c.cause));
    EXPECT_THAT(resp.error().message, ::testing::Not(HasSubstr("secret")));
  }
  EXPECT_TRUE(server.ScriptsUsedUp());
}

// Only a failure that provably sent nothing may lead a caller to send a create again.
TEST_F(HttpClientTest, FailuresTellWhetherTheRequestMayHaveLeft) {
  FakeResponse dropped;
  dropped.drop = true;
  FakeResponse held;
  held.hold = true;
  server.Route("POST", "/dropped", [dropped](const FakeRequest&) { return dropped; });
  server.Route("POST", "/held", [held](const FakeRequest&) { return held; });
  const std::string closed = StrCat("127.0.0.1:", testing::ClosedPort());

  struct Case {
    std::string name;
    std::string url;
    bool notSent;
  };
  const Case cases[] = {
      {"refused connection", StrCat("http://", closed, "/x"), true},
      // A TLS handshake with a server that speaks plain HTTP fails before the request is written.
      {"TLS handshake", StrCat("https://127.0.0.1:", server.Port(), "/x"), true},
      {"read whole, then dropped", server.URL("/dropped"), false},
      {"read whole, then no answer in time", server.URL("/held"), false},
  };
  HttpClient quick(300ms);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = quick.Do(Context(), HttpRequest{"POST", c.url, {}, std::string(100'000, 'b')});
    ASSERT_FALSE(resp) << resp->status;
    EXPECT_EQ(resp.error().notSent, c.notSent) << resp.error().message;
    // The mark survives the wrapping callers give errors.
    EXPECT_EQ(Wrap("call API", resp.error()).notSent, c.notSent);
  }
}

TEST_F(HttpClientTest, ReusesConnectionsUntilIdleOnesAreClosed) {
  server.Route("GET", "/ping", [](const FakeRequest&) { return FakeResponse{200, "pong"}; });
  for (int i = 0; i < 3; ++i) {
    auto resp = client.Do(Context(), HttpRequest{"GET", server.URL("/ping")});
    ASSERT_TRUE(resp) << resp.error().message;
  }
  EXPECT_EQ(server.ConnectionCount(), 1u);

  client.CloseIdleConnections();
  ASSERT_TRUE(client.Do(Context(), HttpRequest{"GET", server.URL("/ping")}));
  EXPECT_EQ(server.ConnectionCount(), 2u);
  auto last = server.WaitForRequest(4);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->connection, 2u);
}

TEST_F(HttpClientTest, ConcurrentExchangesOnOneClient) {
  server.RoutePrefix("GET", "/n/", [](const FakeRequest& r) { return FakeResponse{200, r.path.substr(3)}; });
  constexpr int kThreads = 6;
  constexpr int kEach = 10;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string id = StrCat(t, "-", i);
        auto resp = client.Do(Context(), HttpRequest{"GET", server.URL("/n/" + id)});
        if (resp && resp->body == id) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
  // The two kept connections of the origin carry a share of the requests; the surplus exchanges
  // open connections of their own.
  EXPECT_LT(server.ConnectionCount(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_LE(testing::OwnTcpConnections(server.Port()), 2u);
}

// The idle time-out of the shared transfer engine, shortened for one test.
class IdleTimeout {
 public:
  explicit IdleTimeout(std::chrono::milliseconds d) { SetHttpIdleTimeoutForTesting(d); }
  ~IdleTimeout() { SetHttpIdleTimeoutForTesting(std::chrono::seconds(90)); }
};

TEST_F(HttpClientTest, ExchangesInFlightCostOneSocketEachAndAtMostTwoStayIdle) {
  auto gate = std::make_shared<FakeGate>();
  server.RoutePrefix("GET", "/held/", [gate](const FakeRequest&) { return FakeResponse{.body = "ok", .gate = gate}; });
  server.Route("GET", "/ping", [](const FakeRequest&) { return FakeResponse{200, "pong"}; });
  // Descriptors of this process apart from the fake server's side of the connections.
  auto clientFds = [&] { return testing::OpenFds(::getpid()) - testing::OwnTcpConnections(server.Port(), true); };
  const std::size_t before = clientFds();

  constexpr int kExchanges = 8;
  std::vector<std::future<Result<HttpResponse>>> running;
  for (int i = 0; i < kExchanges; ++i) {
    running.push_back(std::async(std::launch::async, [&, i] {
      return client.Do(Context(), HttpRequest{"GET", server.URL(StrCat("/held/", i))});
    }));
  }
  ASSERT_TRUE(server.WaitForRequest(kExchanges));
  EXPECT_EQ(testing::OwnTcpConnections(server.Port()), static_cast<std::size_t>(kExchanges));
  // One socket per exchange, plus a small constant shared by all of them (the engine's wake-up pair).
  EXPECT_LE(clientFds(), before + kExchanges + 3);

  gate->Open();
  for (auto& r : running) {
    auto resp = r.get();
    ASSERT_TRUE(resp) << resp.error().message;
  }
  EXPECT_LE(testing::OwnTcpConnections(server.Port()), 2u);
  // The kept connections are the ones reused next.
  const std::size_t accepted = server.ConnectionCount();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(client.Do(Context(), HttpRequest{"GET", server.URL("/ping")}));
  EXPECT_EQ(server.ConnectionCount(), accepted);
}

TEST_F(HttpClientTest, IdleConnectionsCloseAfterTheIdleTimeoutWithoutANewRequest) {
  IdleTimeout shortIdle(300ms);
  server.Route("GET", "/ping", [](const FakeRequest&) { return FakeResponse{200, "pong"}; });
  auto clientFds = [&] { return testing::OpenFds(::getpid()) - testing::OwnTcpConnections(server.Port(), true); };
  // Settle: whatever earlier tests left open is swept first.
  ASSERT_TRUE(testing::WaitUntil([&] { return testing::OwnTcpConnections(server.Port()) == 0; }, kMaxTestWait));
  ASSERT_TRUE(client.Do(Context(), HttpRequest{"GET", server.URL("/ping")}));
  ASSERT_EQ(testing::OwnTcpConnections(server.Port()), 1u);
  const std::size_t busy = clientFds();

  // The connection and the engine's own descriptors go without any further request.
  EXPECT_TRUE(testing::WaitUntil([&] { return testing::OwnTcpConnections(server.Port()) == 0; }, kMaxTestWait));
  EXPECT_TRUE(testing::WaitUntil([&] { return clientFds() <= busy - 3; }, kMaxTestWait))
      << clientFds() << " vs " << busy;

  // The next exchange starts the engine again.
  auto resp = client.Do(Context(), HttpRequest{"GET", server.URL("/ping")});
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ(resp->body, "pong");
}

// Environment variables are process-wide: restored at the end of the test.
class ScopedEnv {
 public:
  ScopedEnv(const char* n, const char* value) : name(n) {
    if (const char* old = std::getenv(n)) saved = old;
    if (value != nullptr) {
      ::setenv(n, value, 1);
    } else {
      ::unsetenv(n);
    }
  }
  ~ScopedEnv() {
    if (saved) {
      ::setenv(name, saved->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

 private:
  const char* name;
  std::optional<std::string> saved;
};

TEST_F(HttpClientTest, UpperCaseHttpProxyIsUsedButNeverForLoopback) {
  ScopedEnv lower("http_proxy", nullptr);
  ScopedEnv noProxy("no_proxy", nullptr);
  ScopedEnv noProxyUpper("NO_PROXY", nullptr);
  ScopedEnv cgi("REQUEST_METHOD", nullptr);
  ScopedEnv upper("HTTP_PROXY", server.BaseURL().c_str());
  server.Route("GET", "http://service.invalid/v1/x", [](const FakeRequest&) { return FakeResponse{200, "via proxy"}; });
  server.Route("GET", "/direct", [](const FakeRequest&) { return FakeResponse{200, "direct"}; });

  auto proxied = client.Do(Context(), HttpRequest{"GET", "http://service.invalid/v1/x"});
  ASSERT_TRUE(proxied) << proxied.error().message;
  EXPECT_EQ(proxied->body, "via proxy");

  ScopedEnv deadProxy("HTTP_PROXY", StrCat("http://127.0.0.1:", testing::ClosedPort()).c_str());
  auto direct = client.Do(Context(), HttpRequest{"GET", server.URL("/direct")});
  ASSERT_TRUE(direct) << direct.error().message;
  EXPECT_EQ(direct->body, "direct");
}

// ---- Writers: slow sinks off the transfer thread ----

TEST_F(HttpClientTest, WriterGetsTheWholeBodyInBoundedBatchesAndMaySayNo) {
  constexpr std::size_t kBody = 8 << 20;
  FakeResponse big;
  big.generatedSize = kBody;
  server.Route("GET", "/big", [&](const FakeRequest&) { return big; });
  server.Route("GET", "/missing", [](const FakeRequest&) { return FakeResponse{404, "not here"}; });

  // A writer slower than the network: without a bound the buffer would take the whole body while
  // the first batch is written.
  struct Seen {
    std::mutex mu;
    std::string body;
    std::size_t largestBatch = 0;
    int status = 0;
    std::thread::id thread;
  };
  auto seen = std::make_shared<Seen>();
  auto resp = client.StreamToWriter(
      Context(), HttpRequest{"GET", server.URL("/big")},
      [seen](int status, const HttpHeaders&) {
        std::lock_guard lock(seen->mu);
        seen->status = status;
        return true;
      },
      [seen](std::string_view batch) -> Status {
        std::lock_guard lock(seen->mu);
        if (seen->body.empty()) std::this_thread::sleep_for(200ms);
        seen->body.append(batch);
        seen->largestBatch = std::max(seen->largestBatch, batch.size());
        seen->thread = std::this_thread::get_id();
        return {};
      });
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ(resp->status, 200);
  EXPECT_TRUE(resp->body.empty());
  std::lock_guard lock(seen->mu);
  EXPECT_EQ(seen->status, 200);
  ASSERT_EQ(seen->body.size(), kBody);
  EXPECT_TRUE(seen->body == testing::PatternBytes(0, kBody));
  EXPECT_LE(seen->largestBatch, 512u * 1024);
  EXPECT_NE(seen->thread, std::this_thread::get_id());

  // Refused headers: no body reaches the sink, the call succeeds with the status; a failing sink
  // ends the exchange with its error.
  std::atomic<int> sinkCalls{0};
  auto refused = client.StreamToWriter(
      Context(), HttpRequest{"GET", server.URL("/missing")},
      [](int status, const HttpHeaders&) { return status == 200; },
      [&sinkCalls](std::string_view) -> Status {
        ++sinkCalls;
        return {};
      });
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_EQ(refused->status, 404);
  EXPECT_EQ(sinkCalls.load(), 0);
  auto failed = client.StreamToWriter(Context(), HttpRequest{"GET", server.URL("/big")}, nullptr,
                                      [](std::string_view) -> Status { return Fail("disk full"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "disk full");
}

// A writer stuck in its callback (a stalled disk) holds up neither its caller's cancel nor any
// other exchange.
TEST_F(HttpClientTest, StuckWriterDelaysNeitherItsCancelNorOtherExchanges) {
  server.Route("GET", "/body", [](const FakeRequest&) { return FakeResponse{200, "some bytes"}; });
  server.Route("GET", "/quick", [](const FakeRequest&) { return FakeResponse{200, "quick"}; });
  struct Case {
    const char* name;
    bool stuckInHeaders;
  };
  for (const Case c : {Case{"creating the file", true}, Case{"writing the file", false}}) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = Context::WithCancel();
    auto stuck = std::async(std::launch::async, [&, ctx = ctx] {
      return client.StreamToWriter(
          ctx, HttpRequest{"GET", server.URL("/body")},
          [c](int, const HttpHeaders&) {
            if (c.stuckInHeaders) std::this_thread::sleep_for(3s);
            return true;
          },
          [c](std::string_view) -> Status {
            if (!c.stuckInHeaders) std::this_thread::sleep_for(3s);
            return {};
          });
    });
    std::this_thread::sleep_for(100ms);
    const auto start = std::chrono::steady_clock::now();
    cancel();
    auto other = client.Do(Context(), HttpRequest{"GET", server.URL("/quick")});
    ASSERT_TRUE(other) << other.error().message;
    EXPECT_EQ(other->body, "quick");
    ASSERT_EQ(stuck.wait_for(kMaxTestWait), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    auto resp = stuck.get();
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().kind, ErrorKind::Cancelled);
  }
}

// ---- libcurl as loaded ----

class CurlSeamTest : public HttpClientTest {
 protected:
  Result<HttpResponse> Get() { return client.Do(Context(), HttpRequest{"GET", server.URL("/x")}); }
};

TEST_F(CurlSeamTest, UnusableLibcurlGivesOneClearErrorLoggedOnce) {
  server.Route("GET", "/x", [](const FakeRequest&) { return FakeResponse{200, "x"}; });
  // 7.74.0, as an older system would have.
  static curl_version_info_data old{};
  old.version = "7.74.0";
  old.version_num = 0x074a00;
  CurlApi oldApi = CurlApiOverride::Real();
  oldApi.version_info = [](CURLversion) { return &old; };
  struct Case {
    const char* name;
    Result<CurlApi> table;
    std::string want;
  };
  const Case cases[] = {
      {"missing", LoadCurl("libcurl-missing.so.4"),
       "cannot load libcurl-missing.so.4: libcurl-missing.so.4: cannot open shared object file"},
      {"too old", CheckCurlVersion(oldApi, "libcurl.so.4"),
       "cannot use libcurl.so.4: version 7.74.0 found, 7.85.0 or later needed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    CurlApiOverride use(c.table);
    for (int i = 0; i < 3; ++i) {
      auto resp = Get();
      ASSERT_FALSE(resp);
      EXPECT_THAT(resp.error().message, StartsWith(StrCat("Get \"", server.URL("/x"), "\": ", c.want)));
      EXPECT_EQ(resp.error().kind, ErrorKind::Other);
    }
    auto logged = logs.WithMessage("http: libcurl cannot be used");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_THAT(std::string(logged[0].at("error").as_string()), HasSubstr(c.want));
  }
  EXPECT_EQ(server.RequestCount(), 0u);
  auto resp = Get();  // the real library again
  ASSERT_TRUE(resp) << resp.error().message;
}

CURLoption gRefusedOption;

// libcurl's setopt, except that it does not know gRefusedOption.
CURLcode setoptRefusing(CURL* h, CURLoption opt, ...) {
  if (opt == gRefusedOption) return CURLE_UNKNOWN_OPTION;
  va_list ap;
  va_start(ap, opt);
  const CURLcode rc = ForwardSetopt(CurlApiOverride::Real().easy_setopt, h, opt, ap);
  va_end(ap);
  return rc;
}

// A libcurl that does not take a safety option (one built without the protocol list) runs no
// exchange rather than one without the rule.
TEST_F(CurlSeamTest, RefusedSafetyOptionFailsTheExchange) {
  server.Route("GET", "/x", [](const FakeRequest&) { return FakeResponse{200, "x"}; });
  for (CURLoption refused : {CURLOPT_PROTOCOLS_STR, CURLOPT_REDIR_PROTOCOLS_STR, CURLOPT_SSL_VERIFYPEER}) {
    gRefusedOption = refused;
    CurlApi api = CurlApiOverride::Real();
    api.easy_setopt = &setoptRefusing;
    CurlApiOverride use(api);
    auto resp = Get();
    ASSERT_FALSE(resp);
    EXPECT_THAT(resp.error().message, HasSubstr("libcurl refused CURLOPT_"));
    EXPECT_THAT(resp.error().message, HasSubstr("unknown option"));
  }
  EXPECT_EQ(server.RequestCount(), 0u);
}

// A transfer whose start fails in the turn that also picks up its cancel ends once: its end is
// not reported a second time, which would land on whatever the caller's memory holds by then (here
// the next exchange of the same thread). The engine goes on serving the others.
std::atomic<bool> gEngineAsleep;
std::atomic<int> gAdds;
std::atomic<bool> gFirstCallerBack;

CURLMcode wakeupWhileAwake(CURLM* m) { return gEngineAsleep ? CURLM_OK : CurlApiOverride::Real().multi_wakeup(m); }

// The first start fails; the second waits until the caller of the first is back and busy with
// its next exchange.
CURLMcode addFailingFirst(CURLM* m, CURL* h) {
  const int n = ++gAdds;
  if (n == 1) return CURLM_OUT_OF_MEMORY;
  if (n == 2) {
    testing::WaitUntil([] { return gFirstCallerBack.load(); });
    std::this_thread::sleep_for(100ms);
    gEngineAsleep = false;
  }
  return CurlApiOverride::Real().multi_add_handle(m, h);
}

TEST_F(CurlSeamTest, StartFailingInTheTurnOfItsCancelEndsOnce) {
  auto gate = std::make_shared<FakeGate>();
  FakeResponse held{200, "held"};
  held.gate = gate;
  server.Route("GET", "/held", [&](const FakeRequest&) { return held; });
  server.Route("GET", "/x", [](const FakeRequest&) { return FakeResponse{200, "x"}; });
  auto first = std::async(std::launch::async, [&] {
    return client.Do(Context(), HttpRequest{"GET", server.URL("/held")});
  });
  ASSERT_TRUE(server.WaitForRequest(1));

  // While the engine waits on the held exchange, new work does not wake it: the next exchanges
  // and the cancel reach it in one turn (at the end of its longest wait).
  gEngineAsleep = true;
  gAdds = 0;
  gFirstCallerBack = false;
  CurlApi api = CurlApiOverride::Real();
  api.multi_wakeup = &wakeupWhileAwake;
  api.multi_add_handle = &addFailingFirst;
  CurlApiOverride use(api);
  auto [ctx, cancel] = Context::WithCancel();
  auto caller = std::async(std::launch::async, [&, ctx = ctx] {
    auto failed = client.Do(ctx, HttpRequest{"GET", server.URL("/x")});
    gFirstCallerBack = true;
    auto next = client.Do(Context(), HttpRequest{"GET", server.URL("/x")});
    return std::pair{std::move(failed), std::move(next)};
  });
  std::this_thread::sleep_for(20ms);
  auto beside = std::async(std::launch::async, [&] {
    return client.Do(Context(), HttpRequest{"GET", server.URL("/x")});
  });
  std::this_thread::sleep_for(20ms);
  cancel();

  ASSERT_EQ(caller.wait_for(kMaxTestWait), std::future_status::ready);
  auto [failed, next] = caller.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::Cancelled);
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->body, "x");
  auto other = beside.get();
  ASSERT_TRUE(other) << other.error().message;
  gate->Open();
  auto resp = first.get();
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ(resp->body, "held");
}

TEST(HttpClientHelpersTest, QueryEscapeKeepsOnlyUnreservedCharacters) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {{"", ""},
                        {"AZaz09-._~", "AZaz09-._~"},
                        {"a b+c", "a%20b%2Bc"},
                        {"k=v&x/y?z#", "k%3Dv%26x%2Fy%3Fz%23"},
                        {"\xc3\xa9\x01", "%C3%A9%01"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(QueryEscape(c.in), c.want);
  }
}

TEST(HttpClientHelpersTest, ABaseURLIsItsVariableElseItsDefaultWithoutATrailingSlash) {
  {
    ScopedEnv unset("ORVANE_TEST_SERVICE_BASE_URL", nullptr);
    EXPECT_EQ(ServiceBaseURL("ORVANE_TEST_SERVICE_BASE_URL", "https://api.example/v1/"), "https://api.example/v1");
  }
  ScopedEnv set("ORVANE_TEST_SERVICE_BASE_URL", "http://127.0.0.1:9/v1/");
  EXPECT_EQ(ServiceBaseURL("ORVANE_TEST_SERVICE_BASE_URL", "https://api.example/v1"), "http://127.0.0.1:9/v1");
}

}  // namespace
}  // namespace sidecar
