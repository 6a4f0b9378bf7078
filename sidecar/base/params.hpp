// Reading rules for the loosely typed job parameters and other decoded JSON objects.
//
// Every accessor has a fixed rule and a fallback; a value of the wrong kind counts as missing, and
// no accessor reports an error. Numbers may be stored as int64, uint64 or double by Boost.JSON; the
// accessors treat all three alike. All functions are pure.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace sidecar {

struct IntParamResult {
  std::int64_t value = 0;
  bool found = false;
};

// The member when it is a text of at least one character (untrimmed, not copied); null otherwise.
const boost::json::string* PresentText(const boost::json::object& params, std::string_view key);

// The value trimmed of Unicode white space when it is a non-blank text, else `fallback` unchanged.
std::string StringParam(const boost::json::object& params, std::string_view key, std::string_view fallback);

// A number truncated toward zero, or a text holding an integer ("+12", " -3 "); else {0, false}.
IntParamResult IntParam(const boost::json::object& params, std::string_view key);

// IntParam's value when found (zero and negatives included), else `fallback`.
std::int64_t IntOr(const boost::json::object& params, std::string_view key, std::int64_t fallback);

// A number's value; anything else (numeric texts included) gives `fallback`.
double FloatParam(const boost::json::object& params, std::string_view key, double fallback);

// A boolean's value; anything else (the texts "true"/"false" included) gives `fallback`.
bool BoolParam(const boost::json::object& params, std::string_view key, bool fallback);

// A number's value, else 0.
double FloatParamFromMap(const boost::json::object& obj, std::string_view key);

// A number truncated toward zero, else 0.
std::int64_t ToInt(const boost::json::value& v);

// A number's value, else 0.
double ToFloat(const boost::json::value& v);

// `raw` trimmed; empty or not an integer text: `fallback`.
std::int64_t ToIntFromString(std::string_view raw, std::int64_t fallback);

// True when some item equals `target` byte for byte.
bool ContainsString(const std::vector<std::string>& items, std::string_view target);
bool ContainsString(std::initializer_list<std::string_view> items, std::string_view target);

double AbsFloat(double v);
std::int64_t MinInt(std::int64_t a, std::int64_t b);

// The integer text rule: optional sign, one or more ASCII digits, nothing else after trimming
// white space, within the signed 64-bit range.
IntParamResult ParseIntText(std::string_view raw);

}  // namespace sidecar
