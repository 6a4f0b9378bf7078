// A Gemini image reply of several MiB: how long decoding and saving it takes, and how far the
// resident set rises while it happens.
//
//   gemini_bench [--mib N] [--reps N]
//
// N MiB of image bytes (default 20) travel as base64 inside the reply JSON. Three runs, each in a
// fresh child process so that one run's freed memory does not hide the next run's peak:
//   memory:   the reply text is in memory, as after it arrived; DecodeGeminiReply, then
//             ExtractAndSaveGeminiImage into a temporary folder.
//   loopback: another process serves the reply over 127.0.0.1; CallGemini receives and decodes
//             it, then the image is saved. The serving process holds the served copy.
//   request:  an image request body built around a primary image of the same size.
// Peak is VmHWM, start is VmRSS just before the run; CPU is user + system time of the run.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "fakes/loopback.hpp"
#include "fakes/proc_stats.hpp"
#include "sidecar/base/context.hpp"
#include "sidecar/base/text.hpp"
#include "sidecar/http/http_client.hpp"
#include "sidecar/providers/gemini/gemini.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kMiB = 1024.0 * 1024.0;

double cpuMillis() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Random base64 text of `imageBytes` decoded bytes, appended straight to `out` (no large temporaries
// whose release would leave the allocator holding memory).
void appendRandomBase64(std::string& out, std::size_t imageBytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937_64 gen(42);
  const std::size_t n = imageBytes / 3 * 4;
  const std::size_t at = out.size();
  out.resize(at + n);
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t v = gen();
    for (std::size_t j = i; j < i + 8 && j < n; ++j, v >>= 6) out[at + j] = kAlphabet[v & 63];
  }
}

std::string imageReply(std::size_t imageBytes) {
  std::string reply;
  reply.reserve(imageBytes / 3 * 4 + 256);
  reply += R"({"candidates":[{"content":{"parts":[{"text":"here"},{"inlineData":{"mimeType":"image/png","data":")";
  appendRandomBase64(reply, imageBytes);
  reply += R"("}}]}}],"usageMetadata":{"promptTokenCount":12,"candidatesTokenCount":1290}})";
  return reply;
}

struct Meter {
  long startKiB = sidecar::testing::StatusKiB("VmRSS");
  double startCpu = cpuMillis();
  Clock::time_point start = Clock::now();

  void report(const char* name, bool ok, std::size_t replySize, const std::string& extra = {}) const {
    const double wall = ms(Clock::now() - start);
    const double cpu = cpuMillis() - startCpu;
    const double peak = sidecar::testing::StatusKiB("VmHWM") / 1024.0;
    const double replyMiB = static_cast<double>(replySize) / kMiB;
    std::printf("%-9s %s wall %7.1f ms  cpu %7.1f ms  peak RSS %6.1f MiB = %.2fx reply (start %5.1f MiB)%s\n", name,
                ok ? "ok  " : "FAIL", wall, cpu, peak, peak / replyMiB, startKiB / 1024.0, extra.c_str());
    std::fflush(stdout);
  }
};

// Runs `fn` in a child process and waits for it.
void inChild(const std::function<void()>& fn) {
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    fn();
    std::fflush(stdout);
    std::_Exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Serves `reply` to the first request on `listenFd`, then exits.
[[noreturn]] void serveOnce(int listenFd, const std::string& reply) {
  const int fd = ::accept(listenFd, nullptr, nullptr);
  if (fd < 0) std::_Exit(1);
  std::string req;
  if (!sidecar::testing::ReadRequest(fd, req)) std::_Exit(1);
  const std::string head =
      sidecar::StrCat("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: ", reply.size(),
                      "\r\nConnection: close\r\n\r\n");
  if (!sidecar::testing::SendAll(fd, head) || !sidecar::testing::SendAll(fd, reply)) std::_Exit(1);
  ::shutdown(fd, SHUT_WR);
  char drain[4096];
  while (::read(fd, drain, sizeof drain) > 0) {
  }
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 20;
  int reps = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--mib") == 0) mib = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--reps") == 0) reps = std::atoi(argv[i + 1]);
  }
  const std::size_t imageBytes = mib * 1024 * 1024 / 3 * 3;
  char tmpl[] = "/tmp/gemini-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string cacheDir = tmpl;
  const std::size_t replySize = imageReply(0).size() + imageBytes / 3 * 4;
  std::printf("image %.1f MiB, reply %.1f MiB\n", imageBytes / kMiB, replySize / kMiB);

  for (int rep = 0; rep < reps; ++rep) {
    inChild([&] {
      std::string reply = imageReply(imageBytes);
      const Meter meter;
      auto resp = sidecar::DecodeGeminiReply(200, reply);
      const double parsed = ms(Clock::now() - meter.start);
      reply = std::string();  // dropped once decoded, as CallGemini does
      bool ok = false;
      if (resp) {
        auto saved = sidecar::ExtractAndSaveGeminiImage(*resp, cacheDir);
        ok = saved && saved->Size == static_cast<std::int64_t>(imageBytes);
      }
      meter.report("memory", ok, replySize,
                   sidecar::StrCat("  [parse ", static_cast<int>(parsed), " ms, save ",
                                   static_cast<int>(ms(Clock::now() - meter.start) - parsed), " ms]"));
    });

    unsigned short port = 0;
    const int listenFd = sidecar::testing::ListenOnLoopback(1, port);
    if (listenFd < 0) return 1;
    int ready[2];
    if (::pipe(ready) != 0) return 1;
    const pid_t server = ::fork();
    if (server == 0) {
      const std::string reply = imageReply(imageBytes);
      (void)!::write(ready[1], "r", 1);  // the reply is made: the timed call waits for nothing else
      serveOnce(listenFd, reply);
    }
    char byte = 0;
    (void)!::read(ready[0], &byte, 1);
    ::close(ready[0]);
    ::close(ready[1]);
    ::close(listenFd);
    // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread of this process reads the environment
    ::setenv("ORVANE_GEMINI_BASE_URL", sidecar::StrCat("http://127.0.0.1:", port).c_str(), 1);
    inChild([&] {
      sidecar::HttpGlobalInit();
      const Meter meter;
      auto resp =
          sidecar::CallGemini(sidecar::Context(), sidecar::GeminiBaseURL(), "bench-key", "m", R"({"contents":[]})");
      const double called = ms(Clock::now() - meter.start);
      bool ok = false;
      if (resp) {
        auto saved = sidecar::ExtractAndSaveGeminiImage(*resp, cacheDir);
        ok = saved && saved->Size == static_cast<std::int64_t>(imageBytes);
      } else {
        std::printf("call failed: %s\n", resp.error().message.c_str());
      }
      meter.report("loopback", ok, replySize,
                   sidecar::StrCat("  [call ", static_cast<int>(called), " ms, save ",
                                   static_cast<int>(ms(Clock::now() - meter.start) - called), " ms]"));
    });
    ::waitpid(server, nullptr, 0);

    inChild([&] {
      std::string primary;
      appendRandomBase64(primary, imageBytes);
      sidecar::GeminiImageRequest req;
      req.prompt = "enhance this image";
      req.imageSize = "2K";
      req.aspectRatio = "1:1";
      req.safetyThreshold = "BLOCK_ONLY_HIGH";
      const Meter meter;
      auto body = sidecar::BuildGeminiImagePayload(req, {"image/png", primary}, {});
      meter.report("request", body.has_value(), primary.size(),
                   body ? sidecar::StrCat("  [body ", body->size(), " B, capacity ", body->capacity(), " B]") : "");
    });
  }
  std::filesystem::remove_all(cacheDir);
  return 0;
}
