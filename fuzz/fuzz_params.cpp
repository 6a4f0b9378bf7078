// The parameter accessors, on any JSON object: none crashes or overflows, and they agree with each
// other and with the integer text rule read by std::from_chars.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>

#include "fuzz_support.hpp"
#include "sidecar/base/params.hpp"
#include "sidecar/base/text.hpp"

namespace json = boost::json;
using namespace sidecar;
using fuzz::Check;

namespace {

// The integer text rule, independently: trimmed, an optional sign, digits only, in range.
IntParamResult referenceInt(std::string_view raw) {
  std::string_view s = TrimSpace(raw);
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return {};
  }
  std::int64_t v = 0;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || res.ec != std::errc() || res.ptr != s.data() + s.size()) return {};
  return {v, true};
}

void checkIntText(std::string_view raw) {
  const IntParamResult got = ParseIntText(raw);
  const IntParamResult want = referenceInt(raw);
  Check(got.found == want.found && (!got.found || got.value == want.value), "integer text misread", std::string(raw));
  Check(ToIntFromString(raw, -7) == (got.found ? got.value : -7), "ToIntFromString disagrees with ParseIntText");
}

void checkMember(const json::object& params, std::string_view key) {
  const json::value& v = params.at(key);
  const IntParamResult n = IntParam(params, key);
  Check(IntOr(params, key, 42) == (n.found ? n.value : 42), "IntOr disagrees with IntParam");
  if (v.is_number()) {
    Check(n.found && n.value == ToInt(v), "a number member is not read as ToInt reads it");
    // Boost.JSON 1.81 reads a zero with a huge exponent ("0e400") as NaN, so NaN is a possible value.
    const auto same = [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
    Check(same(FloatParam(params, key, 0.5), ToFloat(v)), "FloatParam disagrees with ToFloat");
    Check(same(FloatParamFromMap(params, key), ToFloat(v)), "FloatParamFromMap disagrees with ToFloat");
  }
  if (const json::string* s = v.if_string()) {
    checkIntText(*s);
    const std::string got = StringParam(params, key, "\x01");
    if (got != "\x01") Check(TrimSpace(got) == got && !got.empty(), "StringParam returned untrimmed text", got);
  }
  if (v.is_bool()) Check(BoolParam(params, key, !v.get_bool()) == v.get_bool(), "BoolParam misread a boolean");
  (void)AbsFloat(ToFloat(v));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkIntText(text);

  json::parse_options opts;
  opts.allow_invalid_utf8 = true;  // texts reach the accessors byte for byte
  json::error_code ec;
  json::value parsed = json::parse(text, ec, {}, opts);
  if (ec || !parsed.is_object()) return 0;
  const json::object& params = parsed.get_object();
  for (const auto& kv : params) checkMember(params, kv.key());
  // A member that is missing. The input may hold any key, this one included, so it is checked first.
  constexpr std::string_view kMissing = "\xFF missing";
  if (!params.contains(kMissing)) {
    Check(!IntParam(params, kMissing).found, "a missing member was found");
    Check(StringParam(params, kMissing, "fb") == "fb", "a missing member did not give the fallback");
  }
  return 0;
}
