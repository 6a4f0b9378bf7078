// What the fuzz targets share: a check that stops the run loudly, and comparisons of JSON values.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>

#include "sidecar/base/text.hpp"

namespace sidecar::fuzz {

// A broken property is a finding: print what broke and abort, so libFuzzer saves the input.
[[noreturn]] inline void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "FUZZ CHECK FAILED: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void Check(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) Fail(what, detail);
}

// The text a JSON reader must see for `s` after the writer: each byte that starts no valid UTF-8
// sequence becomes U+FFFD.
inline std::string WithReplacements(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (d.size == 1 && static_cast<unsigned char>(s[0]) >= 0x80) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(s.substr(0, d.size));
    }
    s.remove_prefix(d.size);
  }
  return out;
}

// Whether two numbers of any of Boost.JSON's kinds hold the same value. The writer prints integral
// doubles in plain decimal from their shortest digits (2305857852620669000 for the double nearest
// to it), which reads back as an integer: that is the same value when the integer's nearest double
// is the double, as for a reader that reads every number as a double.
inline bool SameNumber(const boost::json::value& a, const boost::json::value& b) {
  if (a.kind() == b.kind()) return a == b;
  if (a.is_double() || b.is_double()) {
    const boost::json::value& d = a.is_double() ? a : b;
    const boost::json::value& i = a.is_double() ? b : a;
    const double asDouble = i.is_int64() ? static_cast<double>(i.get_int64()) : static_cast<double>(i.get_uint64());
    return asDouble == d.get_double();
  }
  return a == b;  // int64 against uint64: Boost.JSON compares the values
}

// Deep equality with numbers compared by value; object members compared as sets.
inline bool SameJson(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_number() && b.is_number()) return SameNumber(a, b);
  if (a.kind() != b.kind()) return false;
  if (const auto* arr = a.if_array()) {
    const auto& other = b.get_array();
    if (arr->size() != other.size()) return false;
    for (std::size_t i = 0; i < arr->size(); ++i)
      if (!SameJson((*arr)[i], other[i])) return false;
    return true;
  }
  if (const auto* obj = a.if_object()) {
    const auto& other = b.get_object();
    if (obj->size() != other.size()) return false;
    for (const auto& kv : *obj) {
      const boost::json::value* v = other.if_contains(kv.key());
      if (v == nullptr || !SameJson(kv.value(), *v)) return false;
    }
    return true;
  }
  return a == b;
}

// Boost.JSON's reader with exact numbers. Boost 1.81 converts decimal literals to doubles up to a
// few units in the last place off, which would hide (or fake) a writer's error; here its tokenizer,
// UTF-8 checks and unescaping are used as they are, and each number literal is converted again by
// std::from_chars, which is exact.
class ExactHandler {
 public:
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  using string_view = boost::json::string_view;
  using error_code = boost::json::error_code;

  boost::json::value_stack stack;
  std::string number;  // the literal so far

  bool on_document_begin(error_code&) {
    stack.reset();
    return true;
  }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return true; }
  bool on_object_end(std::size_t n, error_code&) {
    stack.push_object(n);
    return true;
  }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t n, error_code&) {
    stack.push_array(n);
    return true;
  }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    stack.push_chars(s);
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    stack.push_key(s);
    return true;
  }
  bool on_string_part(string_view s, std::size_t, error_code&) {
    stack.push_chars(s);
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    stack.push_string(s);
    return true;
  }
  bool on_number_part(string_view s, error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t v, string_view, error_code&) {
    number.clear();
    stack.push_int64(v);
    return true;
  }
  bool on_uint64(std::uint64_t v, string_view, error_code&) {
    number.clear();
    stack.push_uint64(v);
    return true;
  }
  bool on_double(double, string_view s, error_code&) {
    number.append(s.data(), s.size());
    double v = 0;
    const auto res = std::from_chars(number.data(), number.data() + number.size(), v);
    Check(res.ptr == number.data() + number.size(), "a number literal std::from_chars does not take", number);
    // Out of range: from_chars leaves v alone; the literal is an overflow (infinite) or an underflow.
    if (res.ec == std::errc::result_out_of_range) Fail("a number literal out of the double range", number);
    number.clear();
    stack.push_double(v);
    return true;
  }
  bool on_bool(bool b, error_code&) {
    stack.push_bool(b);
    return true;
  }
  bool on_null(error_code&) {
    stack.push_null();
    return true;
  }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }
};

// One whole JSON text read with exact numbers; `ec` set when it is not one.
inline boost::json::value ParseExact(std::string_view text, boost::json::error_code& ec) {
  boost::json::basic_parser<ExactHandler> parser(boost::json::parse_options{});
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && used < text.size()) ec = boost::json::error::extra_data;
  if (ec) return nullptr;
  return parser.handler().stack.release();
}

}  // namespace sidecar::fuzz
