// The fake service that the provider and download tests stand on: its scripted behaviours must do
// what they say, or those tests prove nothing.
#include "fakes/fake_http_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "fakes/wait.hpp"
#include "sidecar/base/text.hpp"

namespace sidecar::testing {
namespace {

using namespace std::chrono_literals;

// Drives the fake server with the real HttpClient, so that routing, scripted replies, gates, held
// replies and connection handling are seen as a provider's code would see them. A test sets up
// routes or scripts, sends requests, then compares the replies with the server's own counts. Where
// a reply is kept back, the request runs in a second thread and the test waits for the server to
// report it before going on, so the order does not depend on timing.
Result<HttpResponse> get(HttpClient& client, const std::string& url) {
  return client.Do(Context(), HttpRequest{"GET", url});
}

TEST(FakeHttpServerTest, RoutesScriptsFilesAndUnroutedRequests) {
  FakeHttpServer server;
  HttpClient client(kMaxTestWait);
  server.ServeFile("/out.png", "png-bytes", "image/png");
  server.RoutePrefix("GET", "/tasks/", [](const FakeRequest& r) { return FakeResponse{200, r.path}; });
  // The script for /tasks/t1 must win over the prefix route that also covers it, although the
  // prefix was set up first.
  server.Script("GET", "/tasks/t1", {FakeResponse::Json(200, "first"), FakeResponse{202, "second"}});

  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  // The two t1 rows take the scripted replies in order. The t2 row falls to the prefix route and
  // shows that `path` comes without the query.
  const Case cases[] = {
      {"/out.png", 200, "png-bytes"},
      {"/tasks/t1", 200, "first"},
      {"/tasks/t1", 202, "second"},
      {"/tasks/t2?x=1", 200, "/tasks/t2"},
      {"/nowhere", 404, "fake: no route for GET /nowhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto resp = get(client, server.URL(c.path));
    ASSERT_TRUE(resp) << resp.error().message;
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->body, c.body);
  }
  EXPECT_EQ(get(client, server.URL("/out.png"))->Header("Content-Type"), "image/png");
  EXPECT_TRUE(server.ScriptsUsedUp());
  EXPECT_EQ(server.UnroutedCount(), 1u);

  // A third request to a script of two replies gets 500 and does not fall back to the prefix
  // route. ScriptsUsedUp then turns false again, so a client that sends too many requests is
  // noticed.
  auto extra = get(client, server.URL("/tasks/t1"));
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->status, 500);
  EXPECT_FALSE(server.ScriptsUsedUp());
}

// HTTP has methods and header names without regard to case; a provider's test must not fail on
// the spelling its client happens to use.
TEST(FakeHttpServerTest, MethodsAndHeaderNamesMatchWithoutRegardToCase) {
  FakeHttpServer server;
  HttpClient client(kMaxTestWait);
  // Registered in lower case and called with POST; the header is likewise sent and looked up in
  // different spellings.
  server.Route("post", "/echo", [](const FakeRequest& r) {
    return FakeResponse{200, std::string(r.Header("x-api-token")), {{"content-length", "2"}}};
  });
  HttpRequest req{"POST", server.URL("/echo")};
  req.headers = {{"X-Api-Token", "k1"}};
  auto resp = client.Do(Context(), req);
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "k1");
  EXPECT_EQ(server.UnroutedCount(), 0u);
  // The reply's own Content-Length stands alone: the server adds none beside it.
  std::size_t lengths = 0;
  // Each comparison adds 0 or 1, so a second header in the other spelling would bring the sum to
  // 2.
  for (const auto& [name, value] : resp->headers) lengths += name == "content-length" || name == "Content-Length";
  EXPECT_EQ(lengths, 1u);
}

TEST(FakeHttpServerTest, GateHoldsTheReplyUntilOpened) {
  FakeHttpServer server;
  HttpClient client(kMaxTestWait);
  // Both replies share this one gate, so a single Open releases them together: the first is held
  // back entirely, the second after 1000 of its 5000 bytes.
  auto gate = std::make_shared<FakeGate>();
  FakeResponse whole{200, "released"};
  whole.gate = gate;
  FakeResponse partial;
  partial.generatedSize = 5000;
  partial.gate = gate;
  partial.gateAfterBytes = 1000;
  server.Script("GET", "/whole", {whole});
  server.Script("GET", "/partial", {partial});

  auto first = std::async(std::launch::async, [&] { return get(client, server.URL("/whole")); });
  std::promise<void> firstBytes;
  std::string streamed;
  auto second = std::async(std::launch::async, [&] {
    return client.Stream(
        Context(), HttpRequest{"GET", server.URL("/partial")}, [](int, const HttpHeaders&) { return true; },
        [&](std::string_view chunk) -> Status {
          // True only for the chunk that crosses 1000: with 900 bytes stored, a chunk of 200 sets
          // the promise, and later chunks do not. Setting a promise twice would throw.
          if (streamed.size() < 1000 && streamed.size() + chunk.size() >= 1000) firstBytes.set_value();
          streamed.append(chunk);
          return {};
        });
  });
  ASSERT_TRUE(server.WaitForRequest(2));
  ASSERT_EQ(firstBytes.get_future().wait_for(kMaxTestWait), std::future_status::ready);
  // A wait of zero only asks for the state. Both requests have reached the server by now, so a
  // timeout here means that the gate is holding them.
  EXPECT_EQ(first.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(second.wait_for(0ms), std::future_status::timeout);

  gate->Open();
  ASSERT_EQ(first.wait_for(kMaxTestWait), std::future_status::ready);
  ASSERT_EQ(second.wait_for(kMaxTestWait), std::future_status::ready);
  auto whole1 = first.get();
  ASSERT_TRUE(whole1) << whole1.error().message;
  EXPECT_EQ(whole1->body, "released");
  auto partial1 = second.get();
  ASSERT_TRUE(partial1) << partial1.error().message;
  // `streamed` is read only after the second future is ready, so the thread that filled it is
  // done.
  EXPECT_TRUE(streamed == PatternBytes(0, 5000));
}

TEST(FakeHttpServerTest, StopEndsHeldRepliesWithoutHanging) {
  HttpClient client(kMaxTestWait);
  // Declared outside the block, as is the client, because the request must outlive the server. The
  // future of std::async waits in its destructor for the task to end.
  std::future<Result<HttpResponse>> pending;
  {
    FakeHttpServer server;
    FakeResponse held;
    held.hold = true;
    server.Route("/held", [held](const FakeRequest&) { return held; });
    // The URL is built before the thread starts, so the task never touches the server object that
    // is about to be destroyed.
    pending = std::async(std::launch::async, [&client, url = server.URL("/held")] { return get(client, url); });
    ASSERT_TRUE(server.WaitForRequest(1));
  }  // destroyed while the reply is held and the client still waits
  ASSERT_EQ(pending.wait_for(kMaxTestWait), std::future_status::ready);
  auto resp = pending.get();
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().kind, ErrorKind::Network);
}

TEST(FakeHttpServerTest, ConnectionsStayOpenUnlessTheReplyClosesThem) {
  FakeHttpServer server;
  HttpClient client(kMaxTestWait);
  FakeResponse closing{200, "bye"};
  closing.closeAfter = true;
  FakeResponse slow{200, "late"};
  slow.delay = 20ms;
  slow.chunkSize = 1;
  slow.chunkDelay = 1ms;
  // Four replies on one path: the first three must share connection 1, the slow one arriving in
  // four chunks of one byte. "bye" still belongs to connection 1, because closing comes after the
  // reply, and "b" therefore needs connection 2.
  server.Script("GET", "/x", {FakeResponse{200, "a"}, slow, closing, FakeResponse{200, "b"}});
  for (std::string_view want : {"a", "late", "bye", "b"}) {
    auto resp = get(client, server.URL("/x"));
    ASSERT_TRUE(resp) << resp.error().message;
    EXPECT_EQ(resp->body, want);
  }
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[2].connection, 1u);
  EXPECT_EQ(requests[3].connection, 2u);
  EXPECT_EQ(server.ConnectionCount(), 2u);
}

}  // namespace
}  // namespace sidecar::testing
