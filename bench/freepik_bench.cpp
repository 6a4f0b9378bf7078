// Peak memory of a Magnific job with a large input image.
//
// The job reads a hand-off file of --mib MiB (default 20), sends it base64-encoded inside the
// create request to a fake Freepik service, polls once and downloads a small result. The fake runs
// in a child process, so what it buffers does not count. Printed: the resident set before the job,
// the peak during it, and the growth in units of the base64 text, the size of one copy of the image
// as the request carries it.
//
//   freepik_bench [--mib N] [--runs N]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

#if __has_include("fakes/fake_http_server.hpp")
#include "fakes/fake_http_server.hpp"
#define FREEPIK_BENCH_HAS_FAKE 1
#endif

#include "sidecar/context.hpp"
#include "sidecar/freepik.hpp"
#include "sidecar/http_client.hpp"
#include "sidecar/logger.hpp"
#include "sidecar/preferences.hpp"
#include "sidecar/text.hpp"

#ifdef FREEPIK_BENCH_HAS_FAKE
namespace {

using namespace sidecar;

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long statusKiB(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

// Resets the peak resident size to the current one (Linux 4.0 and later).
void resetPeak() {
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

// Writes `bytes` of noise in 1 MiB pieces, so the bench itself never holds the image.
bool writeImage(const std::string& path, std::size_t bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  std::mt19937_64 rng(42);
  std::string chunk(1 << 20, '\0');
  for (std::size_t left = bytes; left > 0;) {
    for (std::size_t i = 0; i + 8 <= chunk.size(); i += 8) {
      const std::uint64_t r = rng();
      std::memcpy(chunk.data() + i, &r, 8);
    }
    const std::size_t n = std::min(left, chunk.size());
    if (std::fwrite(chunk.data(), 1, n, f) != n) {
      std::fclose(f);
      return false;
    }
    left -= n;
  }
  return std::fclose(f) == 0;
}

// Runs the fake service in a child process and returns its port; the child ends when `stopFd` closes.
int startFakeService(pid_t& child, int& stopWrite) {
  int portPipe[2];
  int stopPipe[2];
  if (::pipe(portPipe) != 0 || ::pipe(stopPipe) != 0) return -1;
  child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    ::close(portPipe[0]);
    ::close(stopPipe[1]);
    {
      sidecar::testing::FakeHttpServer fake;
      fake.Route("POST", "/v1/ai/image-upscaler", [](const sidecar::testing::FakeRequest& r) {
        // Only a complete request gets a task: a cut body fails the job.
        const bool whole = !r.body.empty() && r.body.front() == '{' && r.body.back() == '}';
        return whole ? sidecar::testing::FakeResponse::Json(200, R"({"data":{"task_id":"bench1"}})")
                     : sidecar::testing::FakeResponse::Json(400, R"({"message":"incomplete body"})");
      });
      fake.Route("GET", "/v1/ai/image-upscaler/bench1", [&fake](const sidecar::testing::FakeRequest&) {
        return sidecar::testing::FakeResponse::Json(
            200, StrCat(R"({"data":{"status":"COMPLETED","generated":[")", fake.URL("/result.png"), R"("]}})"));
      });
      fake.ServeFile("/result.png", "result-bytes", "image/png");
      const int port = fake.Port();
      if (::write(portPipe[1], &port, sizeof port) != sizeof port) std::_Exit(1);
      char c;
      while (::read(stopPipe[0], &c, 1) > 0) {
      }
    }
    std::_Exit(0);
  }
  ::close(portPipe[1]);
  ::close(stopPipe[0]);
  stopWrite = stopPipe[1];
  int port = -1;
  if (::read(portPipe[0], &port, sizeof port) != sizeof port) port = -1;
  ::close(portPipe[0]);
  return port;
}

}  // namespace
#endif

int main(int argc, char** argv) {
#ifndef FREEPIK_BENCH_HAS_FAKE
  (void)argc;
  (void)argv;
  std::fprintf(stderr, "freepik_bench needs the fake service of the tests: link it with sidecar_fakes\n");
  return 2;
#else
  std::size_t mib = 20;
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string_view(argv[i]) == "--mib") mib = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::string_view(argv[i]) == "--runs") runs = std::atoi(argv[i + 1]);
  }
  // Fork before any thread exists.
  pid_t child = -1;
  int stopWrite = -1;
  const int port = startFakeService(child, stopWrite);
  if (port <= 0) {
    std::fprintf(stderr, "fake service did not start\n");
    return 1;
  }
  HttpGlobalInit();

  char dirTemplate[] = "/tmp/freepik-bench-XXXXXX";
  if (::mkdtemp(dirTemplate) == nullptr) return 1;
  const std::string dir = dirTemplate;
  {
    std::ofstream(dir + "/preferences.json")
        << R"({"freepikApiKey":"bench-key","customTempFolder":")" << dir << R"(/cache"})";
  }
  PrefsStore prefs(dir + "/preferences.json");
  FreepikOptions opts = FreepikOptions::Default();
  opts.magnificBaseURL = StrCat("http://127.0.0.1:", port, "/v1/ai");
  opts.mysticBaseURL = opts.magnificBaseURL;

  const std::size_t imageBytes = mib << 20;
  const double base64MiB = static_cast<double>((imageBytes + 2) / 3 * 4) / (1 << 20);
  std::printf("image %zu MiB, base64 %.1f MiB, %d runs\n", mib, base64MiB, runs);

  int status = 0;
  for (int run = 1; run <= runs; ++run) {
    const std::string image = dir + "/input.bin";  // a hand-off file: the job deletes it
    if (!writeImage(image, imageBytes)) return 1;
    boost::json::object params{{"imagePath", image}, {"scale", "2x"}};

    resetPeak();
    const long before = statusKiB("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    auto result = runFreepikGenerationWithOptions(
        Context(), "bench", params, prefs, [](Msg) {}, nullptr, opts);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long peak = statusKiB("VmHWM");
    if (!result) {
      std::fprintf(stderr, "run %d failed: %s\n", run, result.error().message.c_str());
      status = 1;
      break;
    }
    const double grownMiB = static_cast<double>(peak - before) / 1024;
    std::printf("run %d: rss before %.1f MiB, peak %.1f MiB, growth %.1f MiB = %.2f base64 copies, %.2f s\n", run,
                static_cast<double>(before) / 1024, static_cast<double>(peak) / 1024, grownMiB, grownMiB / base64MiB,
                seconds);
  }

  ::close(stopWrite);
  ::waitpid(child, nullptr, 0);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
#endif
}
