// Peak memory of a Magnific job with a large input image.
//
// The job takes an image of --mib MiB (default 20) from a hand-off file or from base64 text in its
// parameters, sends it base64-encoded inside the create request to a fake Freepik service, polls once and downloads a
// small result. The fake runs in a child process (a small loopback HTTP server answering the three exchanges of the
// job), so what it buffers does not count. Printed: the resident set before the job, the peak during it, and the growth
// in units of the base64 text, the size of one copy of the image as the request carries it.
//
//   freepik_bench [--mib N] [--runs N]
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>

#include "fakes/loopback.hpp"
#include "fakes/proc_stats.hpp"
#include "sidecar/base/context.hpp"
#include "sidecar/base/logger.hpp"
#include "sidecar/base/preferences.hpp"
#include "sidecar/base/text.hpp"
#include "sidecar/http/http_client.hpp"
#include "sidecar/providers/freepik/freepik.hpp"
#include "sidecar/providers/images.hpp"

namespace {

using namespace sidecar;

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

// Reads one request (headers and a Content-Length body) and answers it as the service would; the
// connection closes after each reply.
void serveConnection(int fd, int port) {
  std::string req;
  if (!testing::ReadRequest(fd, req)) return;
  const std::string_view head(req.data(), req.find("\r\n"));
  const std::string_view body = std::string_view(req).substr(req.find("\r\n\r\n") + 4);
  int status = 200;
  std::string reply;
  if (head.starts_with("POST /v1/ai/image-upscaler ")) {
    // Only a whole request gets a task: a cut body fails the job.
    const bool whole = body.size() > 2 && body.front() == '{' && body.back() == '}';
    status = whole ? 200 : 400;
    reply = whole ? R"({"data":{"task_id":"bench1"}})" : R"({"message":"incomplete body"})";
  } else if (head.starts_with("GET /v1/ai/image-upscaler/bench1 ")) {
    reply = StrCat(R"({"data":{"status":"COMPLETED","generated":["http://127.0.0.1:)", port, R"(/result.png"]}})");
  } else if (head.starts_with("GET /result.png ")) {
    reply = "result-bytes";
  } else {
    status = 404;
    reply = R"({"message":"not found"})";
  }
  testing::SendAll(fd, StrCat("HTTP/1.1 ", status, " X\r\nContent-Type: application/json\r\nContent-Length: ",
                              reply.size(), "\r\nConnection: close\r\n\r\n", reply));
}

// Runs the fake service in a child process and returns its port; the child ends when `stopWrite`
// is closed.
int startFakeService(pid_t& child, int& stopWrite) {
  unsigned short port = 0;
  const int listenFd = testing::ListenOnLoopback(16, port);
  if (listenFd < 0) return -1;
  int stopPipe[2];
  if (::pipe(stopPipe) != 0) return -1;
  child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    ::close(stopPipe[1]);
    for (;;) {
      pollfd fds[2] = {{listenFd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) std::_Exit(0);
      const int fd = ::accept(listenFd, nullptr, nullptr);
      if (fd < 0) continue;
      serveConnection(fd, port);
      ::close(fd);
    }
  }
  ::close(listenFd);
  ::close(stopPipe[0]);
  stopWrite = stopPipe[1];
  return port;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 20;
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string_view(argv[i]) == "--mib") mib = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::string_view(argv[i]) == "--runs") runs = std::atoi(argv[i + 1]);
  }
  // Large buffers always get pages of their own that go back to the system when freed, so the
  // resident set shows the buffers alive at each moment. (By default glibc raises this threshold
  // after the first large free, and later buffers reuse heap pages that never show as growth.)
  mallopt(M_MMAP_THRESHOLD, 1 << 20);  // NOLINT(concurrency-mt-unsafe): no other thread exists yet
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
  // NOLINTNEXTLINE(bugprone-integer-division): base64 has whole characters
  const double base64MiB = static_cast<double>((imageBytes + 2) / 3 * 4) / (1 << 20);
  std::printf("image %zu MiB, base64 %.1f MiB, %d runs\n", mib, base64MiB, runs);

  int status = 0;
  for (int run = 1; run <= runs && status == 0; ++run) {
    // Two ways the image arrives: a hand-off file (the job reads, encodes and deletes it), and
    // base64 text inside the parameters (the request itself already holds one copy, counted in
    // "before").
    for (const std::string_view source : {"file", "param"}) {
      const std::string image = dir + "/input.bin";
      if (!writeImage(image, imageBytes)) return 1;
      boost::json::object params{{"scale", "2x"}};
      if (source == "file") {
        params["imagePath"] = image;
      } else {
        std::ifstream in(image, std::ios::binary);
        params["imageData"] = Base64Encode(std::string(std::istreambuf_iterator<char>(in), {}));
        std::filesystem::remove(image);
      }

      sidecar::testing::ResetPeakRss();
      const long before = sidecar::testing::StatusKiB("VmRSS");
      const auto start = std::chrono::steady_clock::now();
      auto result = RunFreepikGeneration(Job{Context(), "bench", params, prefs, [](const Msg&) {}, nullptr}, opts);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const long peak = sidecar::testing::StatusKiB("VmHWM");
      if (!result) {
        std::fprintf(stderr, "run %d (%s) failed: %s\n", run, std::string(source).c_str(),
                     result.error().message.c_str());
        status = 1;
        break;
      }
      const double grownMiB = static_cast<double>(peak - before) / 1024;
      std::printf(
          "run %d, image as %-5s: rss before %6.1f MiB, peak %6.1f MiB, growth %5.1f MiB = %.2f base64 copies, %.2f "
          "s\n",
          run, std::string(source).c_str(), static_cast<double>(before) / 1024, static_cast<double>(peak) / 1024,
          grownMiB, grownMiB / base64MiB, seconds);
    }
  }

  ::close(stopWrite);
  ::waitpid(child, nullptr, 0);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}
