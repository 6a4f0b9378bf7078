// Cost of a job's road through the sidecar: "generate" in, closing message out, with a provider that
// answers at once (1 job at a time, and 100 at once), and how long a "cancel" takes to end a job that
// waits for it. In-process server, real WebSocket over loopback.
//
//   build-rel/bench/dispatch_bench [rounds]
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "sidecar/base/preferences.hpp"
#include "sidecar/ws/server.hpp"
#include "sidecar/ws/ws_hub.hpp"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace sidecar;

namespace {

// Tells main that a "wait" job has reached its provider: the provider bumps the count, main blocks
// until it is high enough. The count is never reset, so callers wait for a running total.
struct Started {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  void bump() {
    {
      std::lock_guard lock(mu);
      ++count;
    }
    // Notified after the lock is released, so a woken waiter does not run straight into a held
    // mutex.
    cv.notify_all();
  }
  void waitFor(int n) {
    std::unique_lock lock(mu);
    // The predicate is checked under the lock before sleeping, so a bump that came earlier is not
    // missed, and a spurious wakeup goes back to waiting.
    cv.wait(lock, [&] { return count >= n; });
  }
};

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Takes the samples by value because it sorts them. Percentiles are plain indexes rounded down:
// 2000 samples give v[1000], v[1800] and v[1980]; with 100 samples p99 is v[99], the largest.
void report(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%-44s p50 %9.1f us   p90 %9.1f us   p99 %9.1f us   (n=%zu)\n", what, v[v.size() / 2],
              v[v.size() * 9 / 10], v[v.size() * 99 / 100], v.size());
}

}  // namespace

// NOLINTNEXTLINE(bugprone-exception-escape): a benchmark that cannot connect ends with what Beast threw
int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  auto dir = std::filesystem::temp_directory_path() / "dispatch-bench";
  std::filesystem::create_directories(dir);
  PrefsStore prefs((dir / "preferences.json").string());

  Started started;
  ProviderTable table;
  table["instant"] = [](const Job&) -> Result<ProviderResult> {
    ProviderResult r;
    r.Text = "done";
    return r;
  };
  table["wait"] = [&started](const Job& job) -> Result<ProviderResult> {
    started.bump();
    // A minute is far longer than a cancel should take, so the job is still waiting when the
    // cancel reaches it.
    if (!job.ctx.SleepFor(std::chrono::minutes(1))) return FailCancelled();
    return ProviderResult{};
  };
  Hub hub(prefs, table);
  auto server = HttpServer::Listen(hub);
  if (!server) return 1;
  (*server)->Serve([](const Error&) {});

  net::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(
      tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>((*server)->Port())));
  // With Nagle's algorithm on, small writes could be held back until earlier ones are
  // acknowledged, and that delay would show up in the timings.
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.handshake("127.0.0.1", "/ws");
  beast::flat_buffer buf;
  auto send = [&](const std::string& s) { ws.write(net::buffer(s)); };
  auto recv = [&] {
    // A Beast read appends to the buffer, so without this the old messages would pile up. The
    // loops below count one message per job; an extra one would be taken for the next job's reply.
    buf.clear();
    ws.read(buf);
  };

  // Warm up threads, allocator and connection.
  for (int i = 0; i < 200; ++i) {
    send(R"({"type":"generate","id":"w","provider":"instant"})");
    recv();
  }

  std::vector<double> one;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    send(R"({"type":"generate","id":"j)" + std::to_string(i) + R"(","provider":"instant"})");
    recv();
    one.push_back(us(Clock::now() - t0));
  }
  report("generate -> result, 1 job at a time", one);

  std::vector<double> batch;
  // The default 2000 rounds make 100 batches; max keeps one batch when the division gives 0, as
  // for 10 rounds.
  for (int r = 0; r < std::max(1, rounds / 20); ++r) {
    auto t0 = Clock::now();
    for (int i = 0; i < 100; ++i)
      send(R"({"type":"generate","id":"b)" + std::to_string(i) + R"(","provider":"instant"})");
    // Replies are only counted, not matched to ids, so the jobs may finish in any order.
    for (int i = 0; i < 100; ++i) recv();
    // This is a share of the batch's wall time, not a latency: a batch of 5000 us counts as 50 us
    // per job.
    batch.push_back(us(Clock::now() - t0) / 100);
  }
  report("generate -> result, 100 at once (per job)", batch);

  std::vector<double> cancel;
  for (int i = 0; i < std::max(1, rounds / 10); ++i) {
    const std::string id = "c" + std::to_string(i);
    send(R"({"type":"generate","id":")" + id + R"(","provider":"wait"})");
    // Job i is the (i + 1)-th to bump the count. Without this wait the cancel could overtake the
    // start of the provider, and the sample would not time a blocked job.
    started.waitFor(i + 1);
    auto t0 = Clock::now();
    send(R"({"type":"cancel","id":")" + id + R"("})");
    recv();
    cancel.push_back(us(Clock::now() - t0));
  }
  report("cancel -> cancelled, job blocked in a wait", cancel);

  ws.close(websocket::close_code::normal);
  // The "wait" provider holds a reference to started, so jobs get time to end before main's locals
  // are destroyed.
  hub.WaitForJobs(std::chrono::seconds(5));
  return 0;
}
