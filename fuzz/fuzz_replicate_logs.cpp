// The progress read from a prediction's logs, on any logs: never crashes, the excerpt stays within
// its bound, and a percentage comes from the logs or is the fallback.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.hpp"
#include "sidecar/providers/replicate/replicate.hpp"

using namespace sidecar;
using fuzz::Check;

namespace {
constexpr std::size_t kExcerptBound = 160 + std::string_view("…").size();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::int64_t fallback = in.ConsumeIntegralInRange<std::int64_t>(0, 90);
  const std::string logs = in.ConsumeRemainingBytesAsString();

  const LogsProgress got = ParseLogsProgress(logs, fallback);
  Check(got.excerpt.size() <= kExcerptBound, "excerpt over its bound", got.excerpt);
  if (logs.find('%') == std::string::npos && logs.find('/') == std::string::npos)
    Check(got.percent == fallback, "a percentage without a figure in the logs");

  const std::string last = LastNonEmptyLine(logs);
  Check(last.find('\n') == std::string::npos, "the last line holds a line break", last);
  Check(last.empty() || logs.find(last) != std::string::npos, "the last line is not in the logs", last);
  return 0;
}
