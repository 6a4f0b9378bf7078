// Footprint of the built binary over rounds of bursts against fake services: resident memory after
// each round, peak threads and descriptors, and the figures once the process has been quiet.
//
//   build/bench/soak_bench [--rounds 12] [--clients 100] [--jobs 10] [--idle-ms N] [--quiet-s 100]
//
// --idle-ms shortens the HTTP idle time-out and the quiet spell before the heap is trimmed (test-only
// settings of the binary); without it the built-in ones apply and --quiet-s should exceed 90.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fakes/load_fakes.hpp"
#include "fakes/proc_stats.hpp"
#include "fakes/sidecar_process.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/ws_test_client.hpp"

using namespace sidecar;
using namespace sidecar::testing;
using namespace std::chrono_literals;

namespace {

double mib(std::size_t kib) { return static_cast<double>(kib) / 1024.0; }

bool runClient(int port, int client, int round, int jobs) {
  WsTestClient ws;
  if (!ws.Connect(port)) return false;
  for (int j = 0; j < jobs; ++j) ws.Send(LoadJob(StrCat("r", round, "-c", client, "-j", j), client * jobs + j));
  for (int open = jobs; open > 0;) {
    auto reply = ws.ReceiveJson(60s);
    if (!reply) return false;
    const auto* type = reply->if_contains("type");
    if (type == nullptr || !type->is_string()) continue;
    const std::string_view kind = type->get_string();
    if (kind == "result" || kind == "error" || kind == "cancelled") {
      if (kind != "result") std::fprintf(stderr, "job ended with %s\n", std::string(kind).c_str());
      --open;
    }
  }
  ws.Close();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 12, clients = 100, jobs = 10, quietS = 100;
  std::string idleMs;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--rounds")
      rounds = std::atoi(argv[i + 1]);
    else if (flag == "--clients")
      clients = std::atoi(argv[i + 1]);
    else if (flag == "--jobs")
      jobs = std::atoi(argv[i + 1]);
    else if (flag == "--idle-ms")
      idleMs = argv[i + 1];
    else if (flag == "--quiet-s")
      quietS = std::atoi(argv[i + 1]);
  }

  LoadFakes fakes;
  TempDir cache;
  SidecarProcess proc({.prefsJson = LoadFakes::Prefs(cache.str()), .env = fakes.Env(idleMs, idleMs)});
  if (!proc.Start()) {
    std::fprintf(stderr, "sidecar did not start\n");
    return 1;
  }
  // Stays connected and pings, as the application does, so the heartbeat watchdog keeps the
  // process up through the quiet time.
  WsTestClient watcher;
  if (!watcher.Connect(proc.Port())) return 1;
  auto ping = [&] {
    watcher.Send(R"({"type":"ping"})");
    (void)watcher.Receive(5s);
  };
  ping();
  std::this_thread::sleep_for(500ms);
  const pid_t pid = proc.Pid();
  std::printf("start: rss %.1f MiB, threads %zu, fds %zu\n", mib(RssKiB(pid)), Threads(pid), OpenFds(pid));

  std::atomic<std::size_t> peakThreads{0}, peakFds{0}, peakRss{0};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      peakThreads = std::max(peakThreads.load(), Threads(pid));
      peakFds = std::max(peakFds.load(), OpenFds(pid));
      peakRss = std::max(peakRss.load(), RssKiB(pid));
      std::this_thread::sleep_for(2ms);
    }
  });

  std::printf("round | jobs | wall s | RSS after round MiB\n");
  for (int r = 0; r < rounds; ++r) {
    const auto began = std::chrono::steady_clock::now();
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    threads.reserve(clients);
    for (int k = 0; k < clients; ++k)
      threads.emplace_back([&, k] {
        if (!runClient(proc.Port(), k, r, jobs)) ++failed;
      });
    for (auto& t : threads) t.join();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    ping();
    std::printf("%5d | %4d | %6.2f | %.1f%s\n", r + 1, clients * jobs, wall, mib(RssKiB(pid)),
                failed ? " (clients failed)" : "");
    std::fflush(stdout);
  }
  sampling = false;
  sampler.join();
  std::printf("peak: rss %.1f MiB, threads %zu, fds %zu\n", mib(peakRss), peakThreads.load(), peakFds.load());
  for (int s = 1; s <= quietS; ++s) {
    std::this_thread::sleep_for(1s);
    ping();
    if (s == 5 || s % 30 == 0 || s == quietS)
      std::printf("quiet %3d s: rss %.1f MiB, threads %zu, fds %zu\n", s, mib(RssKiB(pid)), Threads(pid), OpenFds(pid));
  }
  proc.Signal(SIGTERM);
  return proc.Wait() == 0 ? 0 : 1;
}
