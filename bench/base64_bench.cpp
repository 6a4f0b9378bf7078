// Throughput of the base64 codec on a 50 MiB input: encoding, strict decoding, and decoding text
// wrapped in CR LF lines every 76 characters.
//
//   base64_bench [MiB] [reps]
#include <algorithm>
#include <cstring>
#include <ctime>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "sidecar/providers/images.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double medianSeconds(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Runs {
  std::vector<double> wall;
  std::vector<double> cpu;  // this thread's CPU time: what the work costs when other processes share the cores
};

// Each run includes allocating (and faulting in) the output, as every real call does.
template <class Fn>
Runs timeRuns(int reps, Fn fn) {
  Runs r;
  fn();  // warm-up
  for (int i = 0; i < reps; ++i) {
    const double c0 = threadCpuSeconds();
    const auto t0 = Clock::now();
    fn();
    r.wall.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    r.cpu.push_back(threadCpuSeconds() - c0);
  }
  return r;
}

void report(const char* what, std::size_t bytes, const Runs& r) {
  const double wall = medianSeconds(r.wall);
  const double wallBest = *std::min_element(r.wall.begin(), r.wall.end());
  const double cpu = medianSeconds(r.cpu);
  const auto gbs = [&](double s) { return static_cast<double>(bytes) / s / 1e9; };
  std::printf("%-36s %6.1f MiB: wall median %7.2f ms = %5.2f GB/s (best %5.2f GB/s); CPU median %7.2f ms = %5.2f GB/s\n",
              what, static_cast<double>(bytes) / (1 << 20), wall * 1e3, gbs(wall), gbs(wallBest), cpu * 1e3, gbs(cpu));
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50;
  const int reps = argc > 2 ? std::atoi(argv[2]) : 9;
  const std::size_t size = mib << 20;

  std::string raw(size, '\0');
  std::mt19937_64 gen(42);
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t v = gen();
    std::memcpy(raw.data() + i, &v, 8);
  }

  // Encoding: a 50 MiB file into text.
  std::string encoded;
  report("encode (input bytes)", size, timeRuns(reps, [&] { encoded = sidecar::Base64Encode(raw); }));

  // Decoding: 50 MiB of base64 text.
  const std::string text = encoded.substr(0, size / 4 * 4);
  const std::string expected = raw.substr(0, text.size() / 4 * 3);
  std::size_t decodedSize = 0;
  report("decode strict (text bytes)", text.size(), timeRuns(reps, [&] {
           auto r = sidecar::Base64DecodeStrict(text);
           if (!r) {
             std::fprintf(stderr, "decode failed: %s\n", r.error().message.c_str());
             std::exit(1);
           }
           decodedSize = r->size();
           if (decodedSize != expected.size() || r->compare(0, 4096, expected, 0, 4096) != 0) std::exit(1);
         }));

  // Decoding MIME-style text: CR LF after every 76 characters.
  std::string wrapped;
  wrapped.reserve(text.size() + text.size() / 38 + 2);
  for (std::size_t i = 0; i < text.size(); i += 76) wrapped.append(text, i, 76).append("\r\n");
  report("decode strict, CRLF every 76 (text)", wrapped.size(), timeRuns(reps, [&] {
           auto r = sidecar::Base64DecodeStrict(wrapped);
           if (!r || r->size() != expected.size()) std::exit(1);
         }));

  // The same memory traffic without any work: a copy of the text.
  std::string copy;
  report("memcpy of the text (reference)", text.size(), timeRuns(reps, [&] { copy = text; }));
  return 0;
}
