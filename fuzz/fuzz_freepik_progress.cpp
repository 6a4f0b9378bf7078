// Progress values of a Freepik task, on any poll reply: coercion never crashes or overflows, and
// a value it reads from a text is the integer the text spells.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>

#include "fuzz_support.hpp"
#include "sidecar/base/params.hpp"
#include "sidecar/base/text.hpp"
#include "sidecar/providers/freepik/freepik.hpp"

namespace json = boost::json;
using namespace sidecar;
using fuzz::Check;

namespace {

void checkValue(const json::value& v) {
  const std::optional<std::int64_t> got = CoerceProgress(v);
  if (v.is_number()) Check(got.has_value(), "a number gave no progress");
  if (const json::string* s = v.if_string()) {
    std::string_view t = *s;
    if (t.ends_with('%')) t.remove_suffix(1);
    const IntParamResult want = ParseIntText(t);
    Check(got.has_value() == want.found && (!got || *got == want.value), "a progress text was misread",
          std::string(*s));
  }
  if (v.is_bool() || v.is_null() || v.is_structured()) Check(!got.has_value(), "progress from a non-number");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkValue(json::value(json::string(text)));

  json::error_code ec;
  const json::value parsed = json::parse(text, ec);
  if (ec) return 0;
  checkValue(parsed);
  if (const json::object* obj = parsed.if_object()) {
    // A reply keeps its fields either at the top or inside an object "data".
    const json::value* inner = obj->if_contains("data");
    const json::object& fields = inner != nullptr && inner->is_object() ? inner->get_object() : *obj;
    const json::value* progress = fields.if_contains("progress");
    const std::optional<std::int64_t> want = progress != nullptr ? CoerceProgress(*progress) : std::nullopt;
    const FreepikPollResult r = ParseFreepikPollResponse(*obj);
    Check(r.HasProgress == want.has_value() && (!want || r.Progress == *want), "a reply's progress was misread");
  }
  return 0;
}
