// The preferences reader on any file content: never crashes, accepts only what Boost.JSON reads as
// one JSON value, and every key it takes is the text the file holds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/core/string.hpp>
#include <boost/json/parse.hpp>

#include "fuzz_support.hpp"
#include "sidecar/base/json_read.hpp"
#include "sidecar/base/preferences.hpp"

namespace json = boost::json;
using namespace sidecar;
using fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<RawPrefs> got = ParsePrefs(text);
  if (!got) {
    Check(!got.error().message.empty(), "a refusal without a description");
    return 0;
  }
  json::parse_options opts = JsonParseOptions();
  opts.allow_invalid_utf8 = true;
  json::error_code ec;
  const json::value doc = json::parse(text, ec, {}, opts);
  Check(!ec, "accepted a text that is not one JSON value");
  const json::object* obj = doc.if_object();
  if (obj == nullptr) return 0;
  // Member names match without regard to case, the last one winning, and Unicode case folding
  // lets some non-ASCII names match too. Where the exact name is the only member that could match,
  // and it holds a text, the field holds that text.
  bool nonAscii = false;
  for (const auto& m : *obj)
    for (unsigned char c : m.key()) nonAscii = nonAscii || c >= 0x80;
  if (nonAscii) return 0;
  const auto agrees = [&](std::string_view key, const std::string& field) {
    int candidates = 0;
    for (const auto& m : *obj) candidates += boost::beast::iequals(m.key(), key) ? 1 : 0;
    const json::value* v = obj->if_contains(key);
    if (candidates == 1 && v != nullptr && v->is_string())
      Check(field == std::string_view(v->get_string()), "a key was misread");
  };
  agrees("replicateApiKey", got->ReplicateApiKey);
  agrees("freepikApiKey", got->FreepikApiKey);
  agrees("geminiApiKey", got->GeminiApiKey);
  agrees("customTempFolder", got->CustomTempFolder);
  return 0;
}
