// Throughput of the base64 codec on a 50 MiB input: encoding, strict decoding, and decoding text
// wrapped in CR LF lines every 76 characters; a plain copy of the text as the memory floor.
//
//   base64_bench [--benchmark_filter=REGEX] [--benchmark_repetitions=N]
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "sidecar/providers/images.hpp"

namespace {

constexpr std::size_t kSize = std::size_t{50} << 20;

// 50 MiB of random bytes, its base64 text, and that text wrapped as MIME does.
struct Inputs {
  std::string raw;
  std::string text;
  std::string wrapped;

  Inputs() : raw(kSize, '\0') {
    std::mt19937_64 gen(42);
    for (std::size_t i = 0; i + 8 <= kSize; i += 8) {
      const std::uint64_t v = gen();
      std::memcpy(raw.data() + i, &v, 8);
    }
    text = sidecar::Base64Encode(raw);
    text.resize(kSize / 4 * 4);
    wrapped.reserve(text.size() + text.size() / 38 + 2);
    for (std::size_t i = 0; i < text.size(); i += 76) wrapped.append(text, i, 76).append("\r\n");
  }
};

const Inputs& inputs() {
  static const Inputs in;
  return in;
}

// Each iteration includes allocating (and faulting in) the output, as every real call does.
void Encode(benchmark::State& state) {
  const std::string& raw = inputs().raw;
  for (auto _ : state) benchmark::DoNotOptimize(sidecar::Base64Encode(raw));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
}

void decode(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto decoded = sidecar::Base64DecodeStrict(text);
    if (!decoded) {
      state.SkipWithError(decoded.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void DecodeStrict(benchmark::State& state) { decode(state, inputs().text); }
void DecodeStrictCrlfEvery76(benchmark::State& state) { decode(state, inputs().wrapped); }

// The same memory traffic without any work: a copy into memory that is already faulted in.
void CopyOfTheText(benchmark::State& state) {
  const std::string& text = inputs().text;
  std::string copy;
  for (auto _ : state) {
    copy = text;
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(Encode)->Unit(benchmark::kMillisecond);
BENCHMARK(DecodeStrict)->Unit(benchmark::kMillisecond);
BENCHMARK(DecodeStrictCrlfEvery76)->Unit(benchmark::kMillisecond);
BENCHMARK(CopyOfTheText)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
