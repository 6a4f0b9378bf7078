#include "sidecar/base/json_write.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

#include <boost/container/small_vector.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "sidecar/base/text.hpp"

namespace sidecar {
namespace json = boost::json;
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Written for each byte that is not valid UTF-8. The escape keeps the output pure ASCII there and
// decodes to the same U+FFFD as the raw character would.
constexpr std::string_view kReplacement = "\\ufffd";

// ASCII bytes written as they are: printable ASCII and DEL, except the quote, the backslash and the
// three characters that could make a browser read the text as markup.
constexpr std::array<bool, 128> kPlainAscii = [] {
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

// Length of the leading run of bytes that need no attention: plain ASCII only.
std::size_t plainRun(const char* p, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // Signed compare: bytes >= 0x80 are negative, so "less than 0x20" catches them and the controls.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i hit = _mm_or_si128(
        _mm_cmplt_epi8(v, space),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt)), _mm_cmpeq_epi8(v, amp))));
    if (int mask = _mm_movemask_epi8(hit); mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  while (i < n) {
    auto c = static_cast<unsigned char>(p[i]);
    if (c >= 0x80 || !kPlainAscii[c]) break;
    ++i;
  }
  return i;
}

void appendAsciiEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    default: {
      // Other controls (\b and \f included) and < > & as \u00XX.
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, sizeof esc);
    }
  }
}

void appendScalar(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: out.append("null"); return;
    case json::kind::bool_: out.append(v.get_bool() ? "true" : "false"); return;
    case json::kind::int64: AppendJsonInt(out, v.get_int64()); return;
    case json::kind::uint64: {
      char buf[24];
      auto res = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
      out.append(buf, res.ptr);
      return;
    }
    case json::kind::double_: AppendJsonNumber(out, v.get_double()); return;
    case json::kind::string: {
      const json::string& s = v.get_string();
      AppendJsonString(out, std::string_view(s.data(), s.size()));
      return;
    }
    case json::kind::array:
    case json::kind::object: return;  // containers are written by appendTree
  }
}

using KeyList = boost::container::small_vector<const json::key_value_pair*, 32>;

// Pushes the members of `o` on `keys` in ascending byte order of their names.
void pushSortedKeys(KeyList& keys, const json::object& o) {
  std::size_t begin = keys.size();
  for (const json::key_value_pair& kv : o) keys.push_back(&kv);
  std::sort(keys.begin() + static_cast<std::ptrdiff_t>(begin), keys.end(),
            [](const json::key_value_pair* a, const json::key_value_pair* b) {
              // char_traits<char> compares as unsigned char, so this is byte order.
              return std::string_view(a->key()) < std::string_view(b->key());
            });
}

void appendKey(std::string& out, const json::key_value_pair& kv) {
  AppendJsonString(out, std::string_view(kv.key()));
  out.push_back(':');
}

// Writes a value tree without recursion, so that deeply nested input cannot exhaust the stack.
// Starts at `root`, or at the object `rootObject` when `root` is null. String values go to
// `strings` first, when given.
void appendTree(std::string& out, const json::value* root, const json::object* rootObject,
                const JsonStringWriter* strings) {
  struct Frame {
    const json::array* array;  // null for an object frame
    std::size_t next;          // next element, or next entry of `keys`
    std::size_t keysBegin;     // this object's slice of `keys`
  };
  boost::container::small_vector<Frame, 8> frames;
  KeyList keys;

  // Opens a non-empty container and returns its first child; writes scalars and empty containers
  // and returns null.
  const auto open = [&](const json::value* v, const json::object* obj) -> const json::value* {
    if (obj == nullptr) {
      if (const json::array* arr = v->if_array()) {
        if (arr->empty()) {
          out.append("[]");
          return nullptr;
        }
        out.push_back('[');
        frames.push_back({arr, 1, 0});
        return &(*arr)[0];
      }
      obj = v->if_object();
      if (obj == nullptr) {
        if (const json::string* s = v->if_string();
            strings != nullptr && s != nullptr && strings->Write(out, std::string_view(s->data(), s->size())))
          return nullptr;
        appendScalar(out, *v);
        return nullptr;
      }
    }
    if (obj->empty()) {
      out.append("{}");
      return nullptr;
    }
    out.push_back('{');
    std::size_t begin = keys.size();
    pushSortedKeys(keys, *obj);
    frames.push_back({nullptr, begin + 1, begin});
    appendKey(out, *keys[begin]);
    return &keys[begin]->value();
  };

  const json::value* next = open(root, rootObject);
  for (;;) {
    while (next != nullptr) next = open(next, nullptr);
    // The last value is complete: move on to its next sibling, closing finished containers.
    while (next == nullptr) {
      if (frames.empty()) return;
      Frame& f = frames.back();
      if (f.array != nullptr) {
        if (f.next < f.array->size()) {
          out.push_back(',');
          next = &(*f.array)[f.next++];
        } else {
          out.push_back(']');
          frames.pop_back();
        }
      } else if (f.next < keys.size()) {
        out.push_back(',');
        appendKey(out, *keys[f.next]);
        next = &keys[f.next++]->value();
      } else {
        out.push_back('}');
        keys.resize(f.keysBegin);
        frames.pop_back();
      }
    }
  }
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  while (i < n) {
    i += plainRun(p + i, n - i);
    if (i >= n) break;
    auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x80) {
      out.append(p + start, i - start);
      appendAsciiEscape(out, c);
      start = ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    if (d.size == 1) {
      out.append(p + start, i - start);
      out.append(kReplacement);
      start = ++i;
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      // Valid JSON, but they end a line in JavaScript.
      out.append(p + start, i - start);
      out.append(d.rune == 0x2028 ? "\\u2028" : "\\u2029");
      i += d.size;
      start = i;
    } else {
      i += d.size;
    }
  }
  out.append(p + start, n - start);
  out.push_back('"');
}

void AppendJsonNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");  // JSON has no spelling for them
    return;
  }
  // The shortest digits that read back as `v`, in the form "-d.ddde+XX".
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const double mag = std::fabs(v);
  if (mag != 0 && (mag < 1e-6 || mag >= 1e21)) {
    // Negative exponents come with two digits at least ("1e-07"); one is enough.
    std::size_t e = sci.find('e');
    out.append(sci.substr(0, e + 2));
    std::string_view expDigits = sci.substr(e + 2);
    if (sci[e + 1] == '-' && expDigits.size() == 2 && expDigits[0] == '0') expDigits.remove_prefix(1);
    out.append(expDigits);
    return;
  }
  // Plain notation from the same digits, padded with zeros. Fixed-format to_chars would print
  // the exact binary value of large integers (12345678901234567168 instead of ...567000).
  std::size_t e = sci.find('e');
  int exp10 = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  std::string_view mantissa = sci.substr(0, e);
  if (mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  char digits[24];
  std::size_t n = 0;
  for (char c : mantissa) {
    if (c != '.') digits[n++] = c;
  }
  const int point = exp10 + 1;  // digits before the decimal point
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits, n);
  } else if (static_cast<std::size_t>(point) >= n) {
    out.append(digits, n);
    out.append(static_cast<std::size_t>(point) - n, '0');
  } else {
    out.append(digits, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits + point, n - static_cast<std::size_t>(point));
  }
}

void AppendJsonInt(std::string& out, std::int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void AppendJsonValue(std::string& out, const json::value& v) {
  if (v.is_array() || v.is_object()) {
    appendTree(out, &v, nullptr, nullptr);
  } else {
    appendScalar(out, v);
  }
}

void AppendJsonObject(std::string& out, const json::object& o) { appendTree(out, nullptr, &o, nullptr); }

void AppendJsonObject(std::string& out, const json::object& o, const JsonStringWriter& strings) {
  appendTree(out, nullptr, &o, &strings);
}

}  // namespace sidecar
