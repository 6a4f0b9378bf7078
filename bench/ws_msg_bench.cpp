// Times encoding and decoding of typical protocol messages and of large ones.
//
//   ws_msg_bench                              all cases
//   ws_msg_bench --benchmark_filter=ping      only the cases whose name contains "ping"
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "sidecar/protocol/ws_msg.hpp"

namespace {

// Ends the process when the text does not parse, so the encode case that calls it cannot time a
// failed message. The move is needed because *m is an lvalue and would otherwise be copied.
sidecar::Msg mustDecode(std::string_view text) {
  sidecar::Result<sidecar::Msg> m = sidecar::DecodeMsg(text);
  if (!m) {
    std::fprintf(stderr, "decode failed: %s\n", m.error().message.c_str());
    std::exit(1);  // NOLINT(concurrency-mt-unsafe): set-up, before any benchmark thread
  }
  return std::move(*m);
}

// A "generate" request whose parameters carry `imageBytes` of base64 text, as an image upload does.
std::string generateRequest(std::size_t imageBytes) {
  std::string text = R"({"type":"generate","id":"job-1","provider":"gemini","params":{"prompt":"a lighthouse at dusk",)"
                     R"("model":"gemini-2.5-flash-image","imageData":"data:image/png;base64,)";
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  text.reserve(text.size() + imageBytes + 8);
  // Since 7 and 64 share no factor, each full run of 64 characters uses the whole alphabet once,
  // and i / 64 shifts the next run by one: i = 0 gives A, i = 1 gives H, i = 64 gives index 449 %
  // 64 = 1, B.
  for (std::size_t i = 0; i < imageBytes; ++i) text.push_back(kAlphabet[(i * 7 + i / 64) % 64]);
  text += R"("}})";
  return text;
}

sidecar::Msg resultMessage() {
  sidecar::Msg result{.Type = "result",
                      .ID = "0c9f6f3e-4d1b-4a53-9b7e-1f2a3b4c5d6e",
                      .Paths = {"/home/user/.config/app/AiCache/ai_result_1718000000000000000.png",
                                "/home/user/.config/app/AiCache/ai_result_1718000000000000001.png"},
                      .FileSizes = {1843221, 1790345}};
  boost::json::error_code ec;
  // as_object() needs an object, so this literal must stay a JSON object.
  result.Metrics =
      boost::json::parse(R"({"predict_time":7.412,"total_time":9.87,"image_count":2,"model":"flux-schnell",)"
                         R"("seed":1234567890123,"usage":{"input_tokens":812,"output_tokens":1290}})",
                         ec)
          .as_object();
  return result;
}

// Call it after the timing loop, when state.iterations() is final; the library divides the total
// by the measured time to show a rate.
void setBytes(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// Encodes once up front, to get the input of the decode case and the byte count for both. The
// lambdas run from main after this function has returned, so they must capture copies, not
// references.
void registerMessage(const std::string& name, const sidecar::Msg& msg) {
  const std::string text = sidecar::EncodeMsg(msg);
  benchmark::RegisterBenchmark((name + " encode").c_str(), [msg, text](benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(sidecar::EncodeMsg(msg));
    setBytes(state, text.size());
  });
  benchmark::RegisterBenchmark((name + " decode").c_str(), [text](benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(sidecar::DecodeMsg(text));
    setBytes(state, text.size());
  });
}

// The fixed text around the image takes 165 bytes, fewer than the 256 held back: for 32 the
// request is 33554432 - 256 + 165 = 33554341 bytes, 91 below 32 MiB. The four cases share one
// immutable string through the pointer, which keeps it alive until they run.
void registerGenerate(std::size_t mib) {
  // Just under the 32 MiB message limit for the larger case.
  const auto request = std::make_shared<const std::string>(generateRequest(mib * 1024 * 1024 - 256));
  const std::string label = std::to_string(mib) + " MiB generate";
  // What any decoder that owns its result pays at least: one copy into fresh memory.
  benchmark::RegisterBenchmark((label + " copy (floor)").c_str(), [request](benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(std::string(*request));
    setBytes(state, request->size());
  })->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark((label + " decode").c_str(), [request](benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(sidecar::DecodeMsg(*request));
    setBytes(state, request->size());
  })->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark((label + " encode").c_str(), [request](benchmark::State& state) {
    // Decoding before the loop keeps it out of the measured time. The rate below counts the
    // request's bytes, not those of the encoded output, so it compares directly with the other
    // cases.
    const sidecar::Msg decoded = mustDecode(*request);
    for (auto _ : state) benchmark::DoNotOptimize(sidecar::EncodeMsg(decoded));
    setBytes(state, request->size());
  })->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark((label + " echo").c_str(), [request](benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(sidecar::EncodeEcho(*request));
    setBytes(state, request->size());
  })->Unit(benchmark::kMicrosecond);
}

}  // namespace

int main(int argc, char** argv) {
  registerMessage("ping", sidecar::Msg{.Type = "ping"});
  registerMessage("progress", sidecar::Msg{.Type = "progress",
                                           .ID = "0c9f6f3e-4d1b-4a53-9b7e-1f2a3b4c5d6e",
                                           .Status = "processing",
                                           .Percent = 42,
                                           .Elapsed = "12s",
                                           .Logs = "42%|████▏     | 21/50 [00:12<00:16,  1.73it/s]"});
  registerMessage("result+metrics", resultMessage());
  // Both requests are built here, even when the filter then leaves out their cases.
  for (std::size_t mib : {1, 32}) registerGenerate(mib);

  // Initialize takes the flags it knows out of argv, so whatever is left counts as unrecognized
  // and ends the run before anything is timed.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
