// Memory and time of the Replicate provider against a local stand-in for the service.
//
//   build/bench/replicate_bench [image MiB, default 20] [polls, default 2000]
//
// The stand-in runs in a child process, so the request bodies it receives do not count in the
// figures. Reported:
//   - peak resident memory of a whole generation run whose input carries a base64 image of the given
//     size, above the memory held before the run (parameters included), for the image given as
//     "imageData" with a sentinel in the input, inlined in the input as a data URL, and as a hand-off
//     file; the ideal is one image-sized buffer (the request body);
//   - the cost of one poll cycle (request, reply parsing, progress message) with a realistic
//     "processing" reply, in microseconds.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "fakes/loopback.hpp"
#include "fakes/proc_stats.hpp"
#include "sidecar/base/preferences.hpp"
#include "sidecar/base/text.hpp"
#include "sidecar/http/http_client.hpp"
#include "sidecar/providers/replicate/replicate.hpp"

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;

// ---- The stand-in service (child process) ----

std::string reply(int status, const std::string& body) {
  return sidecar::StrCat("HTTP/1.1 ", status, " OK\r\nContent-Type: application/json\r\nContent-Length: ", body.size(),
                         "\r\n\r\n", body);
}

// A "processing" record as a diffusion model sends it: a few kilobytes of progress-bar logs.
std::string processingRecord(int step) {
  std::string logs = "Loading pipeline components...\\nUsing seed: 1234\\n";
  for (int i = 1; i <= 30; ++i)
    logs += sidecar::StrCat(i * 100 / 30, "%|####      | ", i, "/30 [00:0", i % 10, "<00:05,  5.61it/s]\\n");
  return sidecar::StrCat(R"({"id":"bench1","model":"owner/model","version":"v1","status":"processing","logs":")", logs,
                         "step ", step,
                         R"(","output":null,"error":null,"metrics":{},"urls":{"get":"x","cancel":"y"}})");
}

void serveConnection(int fd, std::atomic<long>& polls, long pollsUntilDone) {
  std::string buf;
  char chunk[64 * 1024];
  for (;;) {
    std::size_t headerEnd;
    while ((headerEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return ::close(fd), void();
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    const std::string head = buf.substr(0, headerEnd);
    buf.erase(0, headerEnd + 4);
    std::size_t contentLength = 0;
    const std::string lower = sidecar::ToLowerASCII(head);
    if (auto p = lower.find("content-length:"); p != std::string::npos)
      contentLength = std::strtoull(lower.c_str() + p + 15, nullptr, 10);
    // Read and drop the body.
    std::size_t have = std::min(contentLength, buf.size());
    buf.erase(0, have);
    while (have < contentLength) {
      const ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, contentLength - have), 0);
      if (n <= 0) return ::close(fd), void();
      have += static_cast<std::size_t>(n);
    }
    std::string out;
    if (head.starts_with("POST") && head.find("/cancel") == std::string::npos) {
      out = reply(201, R"({"id":"bench1","status":"starting"})");
    } else if (head.starts_with("GET")) {
      const long n = ++polls;
      out = n >= pollsUntilDone ? reply(200, R"({"id":"bench1","status":"succeeded","output":"a caption"})")
                                : reply(200, processingRecord(static_cast<int>(n)));
    } else {
      out = reply(200, "{}");
    }
    if (!sidecar::testing::SendAll(fd, out)) return ::close(fd), void();
  }
}

// Runs the stand-in until killed; the port goes through `portPipe`. GET replies are "processing"
// until the `pollsUntilDone`-th, which is "succeeded" like every later one.
[[noreturn]] void runStandIn(int portPipe, long pollsUntilDone) {
  unsigned short port = 0;
  const int listenFd = sidecar::testing::ListenOnLoopback(64, port);
  if (listenFd < 0) std::_Exit(1);
  if (::write(portPipe, &port, sizeof port) != sizeof port) std::_Exit(1);
  static std::atomic<long> polls{0};
  for (;;) {
    const int fd = ::accept(listenFd, nullptr, nullptr);
    if (fd < 0) continue;
    std::thread(serveConnection, fd, std::ref(polls), pollsUntilDone).detach();
  }
}

// ---- Measuring (parent) ----

// A base64-looking text of `n` bytes, written in place into the parameter's own string.
void fillBase64(json::string& s, std::size_t n, std::string_view prefix = "") {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  s.resize(prefix.size() + n);
  std::memcpy(s.data(), prefix.data(), prefix.size());
  for (std::size_t i = 0; i < n; ++i) s[prefix.size() + i] = kAlphabet[(i * 7 + i / 64) % 64];
}

struct Scenario {
  const char* name;
  long baselineKiB;
  long peakKiB;
  bool ok;
};

Scenario runOnce(const char* name, const json::object& params, sidecar::PrefsStore& prefs) {
  const long baseline = sidecar::testing::StatusKiB("VmRSS");
  sidecar::testing::ResetPeakRss();
  const auto [ctx, cancel] = sidecar::Context::WithCancel();
  auto result =
      sidecar::RunReplicateGeneration(sidecar::Job{ctx, "bench", params, prefs, [](const sidecar::Msg&) {}, nullptr},
                                      {sidecar::ReplicateBaseURL(), {.interval = 0ms, .maxAttempts = 120}});
  const long peak = sidecar::testing::StatusKiB("VmHWM");
  if (!result) std::fprintf(stderr, "%s: %s\n", name, result.error().message.c_str());
  return Scenario{name, baseline, peak, result.has_value()};
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t imageMiB = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20;
  const long pollCycles = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 2000;
  const std::size_t imageBytes = imageMiB * kMiB;

  int fds[2];
  if (::pipe(fds) != 0) return 1;
  // Two stand-ins, forked before any thread starts: one answers "succeeded" at every poll (the
  // memory runs), the other "processing" until the poll benchmark is done.
  const pid_t runStandInPid = ::fork();
  if (runStandInPid == 0) runStandIn(fds[1], 1);
  unsigned short runPort = 0;
  if (::read(fds[0], &runPort, sizeof runPort) != sizeof runPort) return 1;
  const pid_t pollStandInPid = ::fork();
  if (pollStandInPid == 0) runStandIn(fds[1], pollCycles + 1);
  unsigned short pollPort = 0;
  if (::read(fds[0], &pollPort, sizeof pollPort) != sizeof pollPort) return 1;

  const std::string prefsDir = sidecar::StrCat("/tmp/replicate-bench-", ::getpid());
  std::filesystem::create_directories(prefsDir);
  std::ofstream(prefsDir + "/preferences.json")
      << sidecar::StrCat(R"({"replicateApiKey":"bench-key","customTempFolder":")", prefsDir, R"(/cache"})");
  sidecar::PrefsStore prefs(prefsDir + "/preferences.json");
  // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread of this process reads the environment
  ::setenv("ORVANE_REPLICATE_BASE_URL", sidecar::StrCat("http://127.0.0.1:", runPort, "/v1").c_str(), 1);

  // Warm-up: libcurl, the connection pool and the allocator's first arenas.
  {
    json::object warm{{"modelId", "o/m"}, {"input", json::object{{"prompt", "hi"}}}};
    runOnce("warm-up", warm, prefs);
  }

  std::vector<Scenario> results;
  {
    json::object params{{"modelId", "o/m"},
                        {"imageData", ""},
                        {"input", json::object{{"image", sidecar::kReplicateImageSentinel}, {"prompt", "a cat"}}}};
    fillBase64(params["imageData"].as_string(), imageBytes);
    results.push_back(runOnce("imageData + sentinel", params, prefs));
  }
  {
    json::object params{{"modelId", "o/m"}, {"input", json::object{{"image", ""}, {"prompt", "a cat"}}}};
    fillBase64(params["input"].as_object()["image"].as_string(), imageBytes, sidecar::kReplicateImagePrefix);
    results.push_back(runOnce("data URL inlined in input", params, prefs));
  }
  {
    const std::string path = prefsDir + "/handoff.jpg";
    {
      std::string raw(imageBytes / 4 * 3, '\0');
      for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>(i * 131 + i / 977);
      std::ofstream(path, std::ios::binary).write(raw.data(), static_cast<std::streamsize>(raw.size()));
    }
    json::object params{{"modelId", "o/m"},
                        {"imagePath", path},
                        {"input", json::object{{"image", sidecar::kReplicateImageSentinel}, {"prompt", "a cat"}}}};
    results.push_back(runOnce("hand-off file (raw 3/4 size)", params, prefs));
  }

  std::printf("image: %zu MiB of base64 text\n", imageMiB);
  std::printf("%-32s %12s %12s %12s %10s\n", "case", "before MiB", "peak MiB", "added MiB", "x image");
  for (const Scenario& scenario : results) {
    const double added = static_cast<double>(scenario.peakKiB - scenario.baselineKiB) / 1024;
    std::printf("%-32s %12.1f %12.1f %12.1f %10.2f%s\n", scenario.name, scenario.baselineKiB / 1024.0,
                scenario.peakKiB / 1024.0, added, added / static_cast<double>(imageMiB),
                scenario.ok ? "" : "  (run failed)");
  }

  // Poll cycles: a realistic "processing" reply each time, no pause.
  // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread of this process reads the environment
  ::setenv("ORVANE_REPLICATE_BASE_URL", sidecar::StrCat("http://127.0.0.1:", pollPort, "/v1").c_str(), 1);
  {
    const auto [ctx, cancel] = sidecar::Context::WithCancel();
    long progress = 0;
    const auto start = std::chrono::steady_clock::now();
    auto polled = sidecar::PollReplicatePrediction(
        ctx, "bench1", "bench-key", start, [&](const sidecar::Msg&) { ++progress; },
        sidecar::ReplicateOptions{sidecar::ReplicateBaseURL(),
                                  {.interval = 0ms, .maxAttempts = static_cast<int>(pollCycles + 2)}});
    const auto took = std::chrono::steady_clock::now() - start;
    if (!polled) std::fprintf(stderr, "poll: %s\n", polled.error().message.c_str());
    const double cycleMicros =
        std::chrono::duration<double, std::micro>(took).count() / static_cast<double>(pollCycles + 1);
    std::printf("poll cycle (request + parse + progress, %ld polls, %zu-byte reply): %.1f us\n", pollCycles + 1,
                processingRecord(1).size(), cycleMicros);
    if (progress != pollCycles)
      std::fprintf(stderr, "poll: %ld progress messages, expected %ld\n", progress, pollCycles);
  }

  // The local share of a cycle: reading the record and deriving the progress message.
  {
    const std::string record = processingRecord(7);
    constexpr int kRounds = 20'000;
    std::int64_t sink = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
      auto rec = sidecar::ParseReplicateResponse(record);
      if (rec) sink += sidecar::ParseLogsProgress(rec->Logs, 3).percent;
    }
    const auto took = std::chrono::steady_clock::now() - start;
    std::printf("  of which record parse + logs progress: %.2f us (check %lld)\n",
                std::chrono::duration<double, std::micro>(took).count() / kRounds, static_cast<long long>(sink));
  }

  ::kill(runStandInPid, SIGKILL);
  ::kill(pollStandInPid, SIGKILL);
  ::waitpid(runStandInPid, nullptr, 0);
  ::waitpid(pollStandInPid, nullptr, 0);
  std::filesystem::remove_all(prefsDir);
  return 0;
}
