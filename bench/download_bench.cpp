// Parallel downloads through DownloadImages: wall time, throughput and how much the resident set
// grows while the bodies stream to disk.
//
//   download_bench [--reps N] [--dir CACHE_DIR] URL...
//
// Each repetition downloads all URLs at once into a fresh folder under CACHE_DIR (default: a new
// folder in /tmp), then removes the files. The first repetition only warms up and is not counted.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fakes/proc_stats.hpp"
#include "sidecar/http/download.hpp"
#include "sidecar/http/http_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

int main(int argc, char** argv) {
  int reps = 5;
  std::string base;
  std::vector<std::string> urls;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--reps" && i + 1 < argc) {
      reps = std::atoi(argv[++i]);
    } else if (arg == "--dir" && i + 1 < argc) {
      base = argv[++i];
    } else {
      urls.push_back(arg);
    }
  }
  if (urls.empty()) {
    std::fprintf(stderr, "usage: download_bench [--reps N] [--dir CACHE_DIR] URL...\n");
    return 2;
  }
  if (base.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "download-bench-XXXXXX").string();
    // mkdtemp overwrites the six X's in place, so tmpl must be writable and holds the real folder
    // name afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) return 1;
    base = tmpl;
  }
  sidecar::HttpGlobalInit();

  // These three vectors get one entry per counted repetition; the growth figures are in KiB.
  std::vector<double> secs;
  std::vector<long> hwmGrowth;
  std::vector<long> sampledGrowth;
  std::int64_t total = 0;
  // The bound is inclusive because repetition 0 is the warm-up: 5 reps mean 6 downloads, 5 of them
  // counted.
  for (int rep = 0; rep <= reps; ++rep) {
    const std::string cache = base + "/run" + std::to_string(rep);
    // The reset comes before the readings below; otherwise an earlier repetition's peak could hide
    // this one's growth.
    sidecar::testing::ResetPeakRss();
    const long rssBefore = sidecar::testing::StatusKiB("VmRSS");
    const long hwmBefore = sidecar::testing::StatusKiB("VmHWM");
    std::atomic<bool> running{true};
    // Starts at the resident set before the run, so the sampled growth cannot be negative. Only
    // the sampler thread writes it, which makes its separate load and store sufficient.
    std::atomic<long> sampledPeak{rssBefore};
    // A second measure beside VmHWM. It looks about every 2 ms, so it can miss a short spike.
    std::thread sampler([&] {
      while (running.load()) {
        const long rss = sidecar::testing::StatusKiB("VmRSS");
        if (rss > sampledPeak.load()) sampledPeak.store(rss);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });

    const auto start = Clock::now();
    auto files = sidecar::DownloadImages(sidecar::Context::Background(), urls, cache,
                                         sidecar::ResultURLRules{.plainHttp = true, .localAddresses = true});
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // The sampler is stopped and joined before the error return below: destroying a joinable
    // std::thread ends the program, and the thread uses locals of this loop body.
    running = false;
    sampler.join();
    const long hwmAfter = sidecar::testing::StatusKiB("VmHWM");

    if (!files) {
      std::fprintf(stderr, "download failed: %s\n", files.error().message.c_str());
      return 1;
    }
    // Set anew each time, so after the loop it holds the bytes of one repetition, which the
    // summary divides by the median time.
    total = 0;
    for (const auto& f : *files) total += f.Size;
    std::error_code ec;
    std::filesystem::remove_all(cache, ec);
    // Counts from the higher of the two starting values, so a peak that was already there is not
    // taken for growth: 52000 KiB peak and 50000 KiB resident before, 60000 KiB after, gives 8000
    // KiB.
    const long growth = hwmAfter - std::max(hwmBefore, rssBefore);
    std::printf(
        "rep %d%s: %.3f s  %.1f MiB/s  RSS before %.1f MiB, peak growth %.2f MiB (VmHWM) / %.2f MiB (sampled)\n", rep,
        rep == 0 ? " (warm-up)" : "", elapsed, static_cast<double>(total) / (1 << 20) / elapsed, rssBefore / 1024.0,
        growth / 1024.0, (sampledPeak.load() - rssBefore) / 1024.0);
    if (rep > 0) {
      secs.push_back(elapsed);
      hwmGrowth.push_back(growth);
      sampledGrowth.push_back(sampledPeak.load() - rssBefore);
    }
  }
  std::error_code ec;
  // Unlike remove_all, this deletes only an empty folder, so a --dir folder with other content
  // stays; the error lands in ec and is ignored.
  std::filesystem::remove(base, ec);

  std::sort(secs.begin(), secs.end());
  // The sort also puts min and max at the ends for the summary. An even count takes the upper
  // middle value: 4 and 5 repetitions both read secs[2].
  const double med = secs[secs.size() / 2];
  std::printf(
      "%zu files, %.1f MiB in total: median %.3f s (min %.3f, max %.3f), %.1f MiB/s; "
      "max peak RSS growth %.2f MiB (VmHWM), %.2f MiB (sampled)\n",
      urls.size(), static_cast<double>(total) / (1 << 20), med, secs.front(), secs.back(),
      static_cast<double>(total) / (1 << 20) / med, *std::max_element(hwmGrowth.begin(), hwmGrowth.end()) / 1024.0,
      *std::max_element(sampledGrowth.begin(), sampledGrowth.end()) / 1024.0);
  return 0;
}
