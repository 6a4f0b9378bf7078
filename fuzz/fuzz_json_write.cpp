// The JSON writer: whatever value it is given, its text parses back through Boost.JSON's reader to
// the same value, strings with invalid UTF-8 replaced by U+FFFD; object keys come out in ascending
// byte order; the characters that matter to browsers and JavaScript never appear raw; every finite
// double reads back exactly.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.hpp"
#include "sidecar/base/json_write.hpp"
#include "sidecar/base/text.hpp"

namespace json = boost::json;
using namespace sidecar;
using fuzz::Check;

namespace {

constexpr int kMaxDepth = 6;
constexpr std::size_t kMaxItems = 8;

void checkNumber(double d) {
  if (!std::isfinite(d)) return;
  std::string text;
  AppendJsonNumber(text, d);
  double back = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), back);
  Check(res.ec == std::errc() && res.ptr == text.data() + text.size(), "number text does not parse", text);
  Check(std::bit_cast<std::uint64_t>(back) == std::bit_cast<std::uint64_t>(d) || (d == 0 && back == 0),
        "number does not read back exactly", text);
}

// Builds a value from the fuzzer's bytes and, beside it, the value the reader must get back.
// `collision` is set when two different keys read back as one (both invalid UTF-8): then the
// written object has a repeated key and there is no single expected value.
void makeValue(FuzzedDataProvider& in, int depth, json::value& given, json::value& want, bool& collision) {
  const int top = depth >= kMaxDepth ? 5 : 7;
  switch (in.ConsumeIntegralInRange(0, top)) {
    case 0:
      given = nullptr;
      want = nullptr;
      return;
    case 1:
      given = in.ConsumeBool();
      want = given;
      return;
    case 2:
      given = in.ConsumeIntegral<std::int64_t>();
      want = given;
      return;
    case 3:
      given = in.ConsumeIntegral<std::uint64_t>();
      want = given;
      return;
    case 4: {
      const double d = std::bit_cast<double>(in.ConsumeIntegral<std::uint64_t>());
      checkNumber(d);
      given = d;
      want = std::isfinite(d) ? json::value(d) : json::value(nullptr);
      return;
    }
    case 5: {
      const std::string s = in.ConsumeRandomLengthString(64);
      given = json::string(s);
      want = json::string(fuzz::WithReplacements(s));
      return;
    }
    case 6: {
      json::array& g = given.emplace_array();
      json::array& w = want.emplace_array();
      const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, kMaxItems);
      for (std::size_t i = 0; i < n && in.remaining_bytes() > 0; ++i) {
        makeValue(in, depth + 1, g.emplace_back(nullptr), w.emplace_back(nullptr), collision);
      }
      return;
    }
    default: {
      json::object& g = given.emplace_object();
      json::object& w = want.emplace_object();
      const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, kMaxItems);
      for (std::size_t i = 0; i < n && in.remaining_bytes() > 0; ++i) {
        const std::string key = in.ConsumeRandomLengthString(16);
        if (g.contains(key)) continue;
        const std::string wantKey = fuzz::WithReplacements(key);
        if (w.contains(wantKey)) collision = true;
        makeValue(in, depth + 1, g[key], w[wantKey], collision);
      }
      return;
    }
  }
}

// Keys of every object in the text as written, in the order written, are ascending by bytes.
void checkKeyOrder(const json::value& read) {
  if (const auto* arr = read.if_array()) {
    for (const json::value& v : *arr) checkKeyOrder(v);
  } else if (const auto* obj = read.if_object()) {
    std::string_view previous;
    bool first = true;
    for (const auto& kv : *obj) {
      // U+FFFD (EF BF BD) sorts where the invalid byte it replaced did not: skip those keys.
      const std::string_view key = kv.key();
      if (key.find("\xEF\xBF\xBD") == std::string_view::npos) {
        Check(first || previous < key, "object keys are not in ascending byte order");
        previous = key;
        first = false;
      }
      checkKeyOrder(kv.value());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  json::value given;
  json::value want;
  bool collision = false;
  makeValue(in, 0, given, want, collision);

  std::string text;
  AppendJsonValue(text, given);

  for (char c : text) Check(c != '<' && c != '>' && c != '&', "markup character written raw", text);
  Check(text.find("\xE2\x80\xA8") == std::string::npos && text.find("\xE2\x80\xA9") == std::string::npos,
        "U+2028 or U+2029 written raw", text);

  json::error_code ec;
  const json::value read = fuzz::ParseExact(text, ec);
  Check(!ec, "written text does not parse", text);
  if (!collision) Check(fuzz::SameJson(read, want), "written text reads back as another value", text);
  checkKeyOrder(read);
  return 0;
}
