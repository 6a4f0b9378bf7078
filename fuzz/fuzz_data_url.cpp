// Data URL splitting on any text: never crashes, and the parts it gives are the parts of the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "sidecar/providers/images.hpp"

using namespace sidecar;
using fuzz::Check;

// Works out the expected split from the raw text and compares the parser's answer with it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const DataURL got = ParseDataURL(raw);
  if (!raw.starts_with("data:")) {
    // Empty input takes this path too and must come back as ok with empty data.
    Check(got.ok && got.mimeType.empty() && got.data == raw, "bare data was changed");
    return 0;
  }
  const std::size_t comma = raw.find(',');
  Check(got.ok == (comma != std::string_view::npos), "a data URL was judged wrongly");
  if (!got.ok) return 0;
  Check(got.data == raw.substr(comma + 1), "the data is not everything after the first comma");
  Check(got.mimeType.find_first_of(";,") == std::string::npos, "the media type holds a parameter");
  // With the check above, "data:image/png;base64,QQ==" can only give "image/png" or a shorter
  // beginning of it, even an empty one.
  Check(raw.substr(5).starts_with(got.mimeType), "the media type is not the start of the header");
  return 0;
}
