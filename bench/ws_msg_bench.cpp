// Times encoding and decoding of typical protocol messages and of large ones.
//
//   ws_msg_bench            all cases
//   ws_msg_bench ping       only the cases whose name contains "ping"
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "sidecar/ws/ws_msg.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kMinRun{400};

template <class T>
void keep(const T& v) {
  asm volatile("" : : "g"(&v) : "memory");
}

// CPU time of this process (user and system), which other load on the machine does not inflate
// the way it inflates wall-clock time.
double cpuNanos() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Runs `op` in growing batches until a batch takes kMinRun of CPU time (reading the clock costs
// more than a small op) and prints the CPU and wall time per call and the rate over `bytes`, in
// MiB per CPU second.
template <class Op>
void measure(std::string_view filter, std::string_view name, std::size_t bytes, Op op) {
  if (!filter.empty() && name.find(filter) == std::string_view::npos) return;
  op();  // warm up caches and the allocator
  const double minNanos = static_cast<double>(std::chrono::nanoseconds(kMinRun).count());
  for (std::size_t runs = 1;; runs *= 2) {
    const Clock::time_point wallStart = Clock::now();
    const double cpuStart = cpuNanos();
    for (std::size_t i = 0; i < runs; ++i) op();
    const double cpu = cpuNanos() - cpuStart;
    if (cpu < minNanos) continue;
    const double wall = std::chrono::duration<double, std::nano>(Clock::now() - wallStart).count();
    const double ns = cpu / static_cast<double>(runs);
    const double mbPerSec = static_cast<double>(bytes) / (1024.0 * 1024.0) / (ns / 1e9);
    std::printf("%-26s %13.0f ns/op (cpu) %13.0f ns/op (wall) %9.1f MB/s  %9zu bytes %8zu runs\n",
                std::string(name).c_str(), ns, wall / static_cast<double>(runs), mbPerSec, bytes, runs);
    return;
  }
}

sidecar::Msg mustDecode(std::string_view text) {
  sidecar::Result<sidecar::Msg> m = sidecar::DecodeMsg(text);
  if (!m) {
    std::fprintf(stderr, "decode failed: %s\n", m.error().message.c_str());
    std::exit(1);
  }
  return std::move(*m);
}

// A "generate" request whose parameters carry `imageBytes` of base64 text, as an image upload does.
std::string generateRequest(std::size_t imageBytes) {
  std::string text = R"({"type":"generate","id":"job-1","provider":"gemini","params":{"prompt":"a lighthouse at dusk",)"
                     R"("model":"gemini-2.5-flash-image","imageData":"data:image/png;base64,)";
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  text.reserve(text.size() + imageBytes + 8);
  for (std::size_t i = 0; i < imageBytes; ++i) text.push_back(kAlphabet[(i * 7 + i / 64) % 64]);
  text += R"("}})";
  return text;
}

void benchMessage(std::string_view filter, std::string_view name, const sidecar::Msg& msg) {
  const std::string text = sidecar::EncodeMsg(msg);
  measure(filter, std::string(name) + " encode", text.size(), [&] { keep(sidecar::EncodeMsg(msg)); });
  measure(filter, std::string(name) + " decode", text.size(), [&] { keep(sidecar::DecodeMsg(text)); });
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view filter = argc > 1 ? argv[1] : "";

  benchMessage(filter, "ping", sidecar::Msg{.Type = "ping"});

  benchMessage(filter, "progress",
               sidecar::Msg{.Type = "progress",
                            .ID = "0c9f6f3e-4d1b-4a53-9b7e-1f2a3b4c5d6e",
                            .Status = "processing",
                            .Percent = 42,
                            .Elapsed = "12s",
                            .Logs = "42%|████▏     | 21/50 [00:12<00:16,  1.73it/s]"});

  sidecar::Msg result{.Type = "result",
                      .ID = "0c9f6f3e-4d1b-4a53-9b7e-1f2a3b4c5d6e",
                      .Paths = {"/home/user/.config/app/AiCache/ai_result_1718000000000000000.png",
                                "/home/user/.config/app/AiCache/ai_result_1718000000000000001.png"},
                      .FileSizes = {1843221, 1790345}};
  boost::json::error_code ec;
  result.Metrics =
      boost::json::parse(R"({"predict_time":7.412,"total_time":9.87,"image_count":2,"model":"flux-schnell",)"
                         R"("seed":1234567890123,"usage":{"input_tokens":812,"output_tokens":1290}})",
                         ec)
          .as_object();
  benchMessage(filter, "result+metrics", result);

  for (std::size_t mib : {1, 32}) {
    // Just under the 32 MiB message limit for the larger case.
    const std::size_t imageBytes = mib * 1024 * 1024 - 256;
    const std::string request = generateRequest(imageBytes);
    const std::string label = std::to_string(mib) + " MiB generate";
    // What any decoder that owns its result pays at least: one copy into fresh memory.
    measure(filter, label + " copy (floor)", request.size(), [&] { keep(std::string(request)); });
    measure(filter, label + " decode", request.size(), [&] { keep(sidecar::DecodeMsg(request)); });
    const sidecar::Msg decoded = mustDecode(request);
    measure(filter, label + " encode", request.size(), [&] { keep(sidecar::EncodeMsg(decoded)); });
    measure(filter, label + " echo", request.size(), [&] { keep(sidecar::EncodeEcho(request)); });
  }
  return 0;
}
