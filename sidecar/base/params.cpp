/*
 * Reads loosely typed values out of JSON objects and falls back instead of failing when a member
 * is missing, null or of the wrong kind. The lookups go through one helper that treats null as
 * missing, except for PresentText, and the number kinds are folded together by two converters, one
 * for doubles and one for truncated integers. Integers may also arrive as text, which takes a
 * stricter path through ParseIntText. There is no state, so calls may come in any order.
 */
#include "sidecar/base/params.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "sidecar/base/text.hpp"

namespace sidecar {

namespace {

constexpr auto kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr auto kInt64Min = std::numeric_limits<std::int64_t>::min();

// The member's value, or nullptr when it is missing or null (both count as missing).
const boost::json::value* member(const boost::json::object& obj, std::string_view key) {
  const boost::json::value* v = obj.if_contains(key);
  if (v == nullptr || v->is_null()) return nullptr;
  return v;
}

// Truncates toward zero. Values beyond the 64-bit range saturate; NaN gives 0.
std::int64_t truncateDouble(double d) {
  if (std::isnan(d)) return 0;
  // 2^63 is exactly representable; anything at or above it does not fit.
  constexpr double kTwo63 = 9223372036854775808.0;
  // Converting a double outside the target's range is undefined in C++, so both ends are caught
  // first. -2^63 itself fits, hence the strict comparison on the lower side.
  if (d >= kTwo63) return kInt64Max;
  if (d < -kTwo63) return kInt64Min;
  return static_cast<std::int64_t>(d);  // the conversion itself truncates toward zero
}

// Reads any of Boost.JSON's three number kinds; false for anything else.
bool numberValue(const boost::json::value& v, double& out) {
  switch (v.kind()) {
    // Integers beyond 2^53 may be rounded, as a double has only 53 bits of precision.
    case boost::json::kind::int64: out = static_cast<double>(v.get_int64()); return true;
    case boost::json::kind::uint64: out = static_cast<double>(v.get_uint64()); return true;
    case boost::json::kind::double_: out = v.get_double(); return true;
    default: return false;
  }
}

// Reads a number truncated toward zero; false for anything else.
bool integerValue(const boost::json::value& v, std::int64_t& out) {
  switch (v.kind()) {
    case boost::json::kind::int64: out = v.get_int64(); return true;
    case boost::json::kind::uint64:
      // Compared as unsigned first, because a plain cast of a larger value would turn negative.
      out = v.get_uint64() > static_cast<std::uint64_t>(kInt64Max) ? kInt64Max
                                                                   : static_cast<std::int64_t>(v.get_uint64());
      return true;
    case boost::json::kind::double_: out = truncateDouble(v.get_double()); return true;
    default: return false;
  }
}

}  // namespace

// Accepts blanks around the number, one optional sign and decimal digits, nothing else: " -42 "
// gives -42, while "", "-", "+ 5" and "1.5" give `found` false. Text out of range is rejected too,
// where a JSON number would saturate.
IntParamResult ParseIntText(std::string_view raw) {
  std::string_view s = TrimSpace(raw);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return {};
  // Accumulated on the negative side so that the smallest 64-bit value parses too.
  std::int64_t acc = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return {};
    const int digit = c - '0';
    // Tests whether the next step would pass the minimum before taking it. With `acc` at
    // -922337203685477580, a digit of 8 gives exactly the minimum and passes; for 9 the limit is
    // -922337203685477579, so the text is refused.
    if (acc < (kInt64Min + digit) / 10) return {};
    acc = acc * 10 - digit;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so "9223372036854775808" is refused here before the
    // negation could overflow.
    if (acc == kInt64Min) return {};
    acc = -acc;
  }
  return {acc, true};
}

std::string StringParam(const boost::json::object& params, std::string_view key, std::string_view fallback) {
  const boost::json::value* v = member(params, key);
  if (v == nullptr) return std::string(fallback);
  const boost::json::string* s = v->if_string();
  if (s == nullptr) return std::string(fallback);
  // Text of blanks alone counts as missing; the fallback is returned as given, without trimming.
  std::string_view trimmed = TrimSpace(std::string_view(*s));
  if (trimmed.empty()) return std::string(fallback);
  return std::string(trimmed);
}

IntParamResult IntParam(const boost::json::object& params, std::string_view key) {
  const boost::json::value* v = member(params, key);
  if (v == nullptr) return {};
  std::int64_t n = 0;
  // The number 1.9 gives 1 here, but the text "1.9" fails in ParseIntText below. Booleans, arrays
  // and objects count as not found.
  if (integerValue(*v, n)) return {n, true};
  if (const boost::json::string* s = v->if_string()) return ParseIntText(std::string_view(*s));
  return {};
}

std::int64_t IntOr(const boost::json::object& params, std::string_view key, std::int64_t fallback) {
  IntParamResult r = IntParam(params, key);
  // Decided by `found`, not by the value, so an explicit 0 wins over the fallback.
  return r.found ? r.value : fallback;
}

double FloatParam(const boost::json::object& params, std::string_view key, double fallback) {
  const boost::json::value* v = member(params, key);
  double d = 0;
  // Numeric text is not parsed, unlike in IntParam: "1.5" in quotes gives the fallback.
  if (v != nullptr && numberValue(*v, d)) return d;
  return fallback;
}

bool BoolParam(const boost::json::object& params, std::string_view key, bool fallback) {
  const boost::json::value* v = member(params, key);
  // Only a JSON boolean counts; 1 and "true" give the fallback.
  if (v != nullptr && v->is_bool()) return v->get_bool();
  return fallback;
}

double FloatParamFromMap(const boost::json::object& obj, std::string_view key) {
  const boost::json::value* v = member(obj, key);
  // A result of 0 can mean a missing member, a value that is no number, or a real 0.
  return v != nullptr ? ToFloat(*v) : 0;
}

std::int64_t ToInt(const boost::json::value& v) {
  std::int64_t n = 0;
  return integerValue(v, n) ? n : 0;
}

double ToFloat(const boost::json::value& v) {
  double d = 0;
  return numberValue(v, d) ? d : 0;
}

std::int64_t ToIntFromString(std::string_view raw, std::int64_t fallback) {
  IntParamResult r = ParseIntText(raw);
  return r.found ? r.value : fallback;
}

bool ContainsString(const std::vector<std::string>& items, std::string_view target) {
  return std::ranges::any_of(items, [&](const std::string& item) { return item == target; });
}

bool ContainsString(std::initializer_list<std::string_view> items, std::string_view target) {
  return std::ranges::any_of(items, [&](std::string_view item) { return item == target; });
}

double AbsFloat(double v) { return v < 0 ? -v : v; }

std::int64_t MinInt(std::int64_t a, std::int64_t b) { return a < b ? a : b; }

// Returns a pointer into `params`, valid only while that object lives and the member is unchanged.
// Nothing is trimmed, so "  " is present here although StringParam would take its fallback.
const boost::json::string* PresentText(const boost::json::object& params, std::string_view key) {
  const boost::json::value* v = params.if_contains(key);
  if (v == nullptr) return nullptr;
  const boost::json::string* s = v->if_string();
  return s != nullptr && !s->empty() ? s : nullptr;
}

}  // namespace sidecar
