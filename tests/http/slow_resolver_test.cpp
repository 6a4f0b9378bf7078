// Runs with tests/http/slow_resolver_shim.cpp preloaded (see tests/CMakeLists.txt): the name
// "slow.invalid" takes 5 s to look up.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <future>

#include "fakes/fake_http_server.hpp"
#include "fakes/wait.hpp"
#include "sidecar/http/http_client.hpp"

namespace sidecar {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::kMaxTestWait;

// A cancel during a slow name lookup ends the exchange at once, and the transfer thread does not
// wait for the lookup either: the exchange beside it goes on.
TEST(SlowResolverTest, CancelDuringANameLookupDelaysNothing) {
  ASSERT_NE(::dlsym(RTLD_DEFAULT, "sidecar_slow_resolver_shim"), nullptr) << "run with the shim preloaded";
  FakeHttpServer server;
  server.Route("GET", "/quick", [](const FakeRequest&) {
    FakeResponse r{200, "quick"};
    r.delay = 200ms;  // still in flight when the cancel is handled
    return r;
  });
  HttpClient client(10s);
  auto [ctx, cancel] = Context::WithCancel();
  auto slow = std::async(std::launch::async, [&, ctx = ctx] {
    return client.Do(ctx, HttpRequest{"GET", "http://slow.invalid:8080/"});
  });
  const auto start = std::chrono::steady_clock::now();
  auto beside = std::async(std::launch::async, [&] {
    return client.Do(Context(), HttpRequest{"GET", server.URL("/quick")});
  });
  std::this_thread::sleep_for(100ms);
  cancel();
  ASSERT_EQ(slow.wait_for(kMaxTestWait), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  auto resp = slow.get();
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().kind, ErrorKind::Cancelled);

  ASSERT_EQ(beside.wait_for(kMaxTestWait), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 600ms);
  auto other = beside.get();
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_EQ(other->body, "quick");
}

}  // namespace
}  // namespace sidecar
