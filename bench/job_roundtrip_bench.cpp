// Whole jobs through the built sidecar against the fake services, driven by the client's session:
// what one job costs the system end to end (WebSocket, dispatch, provider, HTTP exchanges with the
// service, download or base64 save, result message), without any time of the services themselves
// (no poll pauses: every task is done at its first poll; no Gemini delay).
//
//   build/bench/job_roundtrip_bench [jobs per mode, default 100] [jobs in flight, default 16]
//
// Reported per provider mode: latency of one job at a time (p50, p95, in ms), and throughput with
// N jobs in flight (jobs/s), plus the sidecar's resident set at the end.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/session.hpp"
#include "client/sidecar_child.hpp"
#include "fakes/fake_services.hpp"
#include "fakes/png.hpp"
#include "fakes/proc_stats.hpp"

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace orvane::client;
using Clock = std::chrono::steady_clock;

struct Mode {
  const char* name;
  std::string provider;
  json::object params;
  bool image;
};

}  // namespace

int main(int argc, char** argv) {
  const int jobs = argc > 1 ? std::atoi(argv[1]) : 100;
  const int inFlight = argc > 2 ? std::atoi(argv[2]) : 16;

  std::string tmpl = (fs::temp_directory_path() / "roundtrip-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path dir = tmpl;
  sidecar::testing::FakeServices fakes(
      {.replicatePolls = 0, .freepikPolls = 0, .geminiDelay = std::chrono::milliseconds(0)});
  std::ofstream(dir / "preferences.json") << fakes.PreferencesJson((dir / "cache").string());
  const std::string picture = (dir / "in.png").string();
  std::ofstream(picture, std::ios::binary) << sidecar::testing::MakePng(256, 256, {10, 20, 30}, {200, 100, 50});

  auto child = SidecarChild::Start(
      {.program = SIDECAR_BINARY, .args = {"-prefs-path", (dir / "preferences.json").string()}, .env = fakes.Env()});
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().message.c_str());
    return 1;
  }
  Session session(nullptr, nullptr);
  if (!session.Connect((*child)->Port(), (*child)->Token())) return 1;

  const Mode modes[] = {
      {"gemini text", "gemini", {{"mode", "text"}}, true},
      {"gemini image", "gemini", {{"prompt", "p"}}, true},
      {"replicate text",
       "replicate",
       {{"modelId", "b/llm"}, {"isOfficialModel", true}, {"input", json::object{}}},
       false},
      {"replicate file",
       "replicate",
       {{"modelId", "b/img"}, {"isOfficialModel", true}, {"input", json::object{}}},
       false},
      {"magnific", "freepik", {{"scale", "2x"}}, true},
      {"mystic", "freepik", {{"mode", "mystic"}, {"prompt", "p"}}, false},
  };
  std::printf("%-15s %9s %9s %12s\n", "mode", "p50 ms", "p95 ms", "jobs/s");
  for (const Mode& mode : modes) {
    auto request = [&] {
      JobRun run{.request = JobRequest{.provider = mode.provider, .params = mode.params}};
      if (mode.image) run.request.imageFile = picture;
      return run;
    };
    std::vector<double> ms;
    for (int i = 0; i < jobs; ++i) {
      std::vector<JobRun> one;
      one.push_back(request());
      const auto t0 = Clock::now();
      RunOutcome out = session.Run(std::move(one));
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (out.endings != std::vector<std::string>{"result"}) {
        std::fprintf(stderr, "%s: job ended %s %s\n", mode.name, out.endings.empty() ? "?" : out.endings[0].c_str(),
                     out.lost.c_str());
        return 1;
      }
    }
    std::sort(ms.begin(), ms.end());
    const auto t0 = Clock::now();
    for (int done = 0; done < jobs; done += inFlight) {
      std::vector<JobRun> batch;
      for (int i = 0; i < std::min(inFlight, jobs - done); ++i) batch.push_back(request());
      session.Run(std::move(batch));
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("%-15s %9.2f %9.2f %12.0f\n", mode.name, ms[ms.size() / 2], ms[ms.size() * 95 / 100], jobs / secs);
  }
  std::printf("sidecar VmRSS after %d jobs: %ld KiB\n", jobs * 2 * 6,
              sidecar::testing::StatusKiB("VmRSS", (*child)->Pid()));
  session.Close();
  (*child)->Stop();
  fs::remove_all(dir);
  return 0;
}
