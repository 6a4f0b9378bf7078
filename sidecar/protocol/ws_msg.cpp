// Over 600 lines: the record's codec in one piece; most of it is the streaming reader's handler, one method per parse event.
#include "sidecar/protocol/ws_msg.hpp"

#include <array>
#include <charconv>
#include <exception>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include "sidecar/base/json_read.hpp"
#include "sidecar/base/json_write.hpp"
#include "sidecar/base/os.hpp"
#include "sidecar/base/text.hpp"

namespace sidecar {
namespace json = boost::json;
namespace {

// Number literals quoted in fault descriptions are cut to this many characters.
constexpr std::size_t kMaxQuotedNumber = 40;

enum class Field : std::uint8_t {
  Type,
  ID,
  Provider,
  Params,
  Status,
  Percent,
  Elapsed,
  Logs,
  Paths,
  FileSizes,
  ThumbnailPaths,
  Text,
  Metrics,
  Message,
  Version,
  Code,
  Detail,
  Unknown,
};

constexpr std::array<std::string_view, 17> kKeys = {
    "type",           "id",   "provider", "params",  "status",  "percent", "elapsed", "logs", "paths", "fileSizes",
    "thumbnailPaths", "text", "metrics",  "message", "version", "code",    "detail"};

// Member names match regardless of case, folded like the peer's decoder folds them: ASCII letters,
// plus the Kelvin sign and the long s, whose simple case folds are "k" and "s".
Field fieldFor(std::string_view name) {
  char folded[16];
  const std::size_t n = FoldKeyName(name, folded, sizeof folded);
  if (n == std::string_view::npos) return Field::Unknown;
  const std::string_view key(folded, n);
  for (std::size_t f = 0; f < kKeys.size(); ++f) {
    const std::string_view want = kKeys[f];
    if (want.size() != key.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < key.size() && same; ++i) same = LowerASCII(want[i]) == key[i];
    if (same) return static_cast<Field>(f);
  }
  return Field::Unknown;
}

bool isStringField(Field f) {
  switch (f) {
    case Field::Type:
    case Field::ID:
    case Field::Provider:
    case Field::Status:
    case Field::Elapsed:
    case Field::Logs:
    case Field::Text:
    case Field::Message:
    case Field::Version:
    case Field::Code:
    case Field::Detail: return true;
    default: return false;
  }
}

const char* typeName(Field f) {
  switch (f) {
    case Field::Percent: return "int64";
    case Field::Params:
    case Field::Metrics: return "object";
    case Field::Paths:
    case Field::ThumbnailPaths: return "list of strings";
    case Field::FileSizes: return "list of int64";
    default: return "string";
  }
}

std::string quotedNumber(std::string_view literal) {
  if (literal.size() <= kMaxQuotedNumber) return StrCat("number ", literal);
  return StrCat("number ", literal.substr(0, kMaxQuotedNumber), "...");
}

// Receives the reader's events and fills a Msg directly: strings of the record are appended into
// its fields, and only `params` and `metrics` are built as dynamic values.
class MsgHandler {
 public:
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  Msg msg;
  std::string fault;  // why a value did not fit its field; empty for syntax errors

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  bool on_object_begin(json::error_code& ec) {
    if (depth == 1) {
      if (field == Field::Params || field == Field::Metrics) {
        mode = Mode::Capture;
        stack.reset();
      } else if (field == Field::Unknown) {
        mode = Mode::Skip;
      } else {
        return mismatch("object", ec);
      }
    } else if (mode == Mode::List) {
      return mismatch("object", ec);
    }
    ++depth;
    return true;
  }

  bool on_object_end(std::size_t n, json::error_code&) {
    --depth;
    if (mode == Mode::Capture) {
      stack.push_object(n);
      if (depth == 1) finishCapture();
    }
    if (depth == 1) mode = Mode::Member;
    return true;
  }

  bool on_array_begin(json::error_code& ec) {
    if (depth == 0) return mismatch("array", ec);
    if (depth == 1) {
      switch (field) {
        case Field::Paths: msg.Paths.clear(); break;
        case Field::ThumbnailPaths: msg.ThumbnailPaths.clear(); break;
        case Field::FileSizes: msg.FileSizes.clear(); break;
        case Field::Unknown: mode = Mode::Skip; break;
        default: return mismatch("array", ec);
      }
      if (field != Field::Unknown) mode = Mode::List;
    } else if (mode == Mode::List) {
      return mismatch("array", ec);
    }
    ++depth;
    return true;
  }

  bool on_array_end(std::size_t n, json::error_code&) {
    --depth;
    if (mode == Mode::Capture) stack.push_array(n);
    if (depth == 1) mode = Mode::Member;
    return true;
  }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (depth == 1) {
      partial.append(s.data(), s.size());
    } else if (mode == Mode::Capture) {
      stack.push_chars(s);
    }
    return true;
  }

  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (depth == 1) {
      if (partial.empty()) {
        field = fieldFor(s);
      } else {
        partial.append(s.data(), s.size());
        field = fieldFor(partial);
        partial.clear();
      }
    } else if (mode == Mode::Capture) {
      stack.push_key(s);
    }
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code& ec) { return onString(s, false, ec); }
  bool on_string(json::string_view s, std::size_t, json::error_code& ec) { return onString(s, true, ec); }

  bool on_number_part(json::string_view s, json::error_code&) {
    partial.append(s.data(), s.size());
    return true;
  }

  bool on_int64(std::int64_t v, json::string_view, json::error_code& ec) {
    partial.clear();
    if (depth == 0) return mismatch("number", ec);
    if (depth == 1) {
      if (field == Field::Percent) {
        msg.Percent = v;
      } else if (field != Field::Unknown) {
        return mismatch("number", ec);
      }
    } else if (mode == Mode::Capture) {
      stack.push_int64(v);
    } else if (mode == Mode::List) {
      if (field != Field::FileSizes) return mismatch("number", ec);
      msg.FileSizes.push_back(v);
    }
    return true;
  }

  // Only integers above the int64 range arrive here.
  bool on_uint64(std::uint64_t v, json::string_view s, json::error_code& ec) {
    std::string_view literal = numberText(s);
    if (mode == Mode::Capture && depth > 1) {
      stack.push_uint64(v);
    } else if (!(depth == 1 && field == Field::Unknown) && mode != Mode::Skip) {
      return mismatchNumber(literal, ec);
    }
    partial.clear();
    return true;
  }

  bool on_double(double, json::string_view s, json::error_code& ec) {
    std::string_view literal = numberText(s);
    if (mode == Mode::Capture && depth > 1) {
      // The reader's own conversion may be off by a unit in the last place; reparse the literal
      // so that numbers pass through unchanged.
      double v = 0;
      auto res = std::from_chars(literal.data(), literal.data() + literal.size(), v);
      if (res.ec == std::errc::result_out_of_range) {
        if (!underflows(literal)) {
          fault = StrCat("cannot decode ", quotedNumber(literal), " into a float64 value: out of range");
          ec = json::error::exponent_overflow;
          return false;
        }
        v = literal.front() == '-' ? -0.0 : 0.0;
      }
      stack.push_double(v);
    } else if (!(depth == 1 && field == Field::Unknown) && mode != Mode::Skip) {
      // An integer field takes integer literals only, so 1.0 and 1e2 do not fit either.
      return mismatchNumber(literal, ec);
    }
    partial.clear();
    return true;
  }

  bool on_bool(bool v, json::error_code& ec) {
    if (mode == Mode::Capture && depth > 1) {
      stack.push_bool(v);
    } else if (!(depth == 1 && field == Field::Unknown) && mode != Mode::Skip) {
      return mismatch("bool", ec);
    }
    return true;
  }

  // null leaves a text or number field as it was and empties a list or object field.
  bool on_null(json::error_code&) {
    if (depth == 1) {
      switch (field) {
        case Field::Params: msg.Params.clear(); break;
        case Field::Metrics: msg.Metrics.clear(); break;
        case Field::Paths: msg.Paths.clear(); break;
        case Field::ThumbnailPaths: msg.ThumbnailPaths.clear(); break;
        case Field::FileSizes: msg.FileSizes.clear(); break;
        default: break;
      }
    } else if (mode == Mode::Capture) {
      stack.push_null();
    } else if (mode == Mode::List) {
      if (field == Field::FileSizes) {
        msg.FileSizes.push_back(0);
      } else {
        listOf(field).emplace_back();
      }
    }
    return true;
  }

 private:
  enum class Mode : std::uint8_t {
    Member,   // between members of the record, or reading a scalar member
    Capture,  // inside params or metrics: building a dynamic value
    List,     // inside paths, fileSizes or thumbnailPaths
    Skip,     // inside the value of a member that is not a field
  };

  std::size_t depth = 0;  // containers open around the current event
  Field field = Field::Unknown;
  Mode mode = Mode::Member;
  bool stringOpen = false;  // parts of a string have been appended to a field or list
  std::string partial;      // a member name or number literal delivered in parts
  json::value_stack stack;

  bool onString(json::string_view s, bool last, json::error_code& ec) {
    if (depth == 0) return mismatch("string", ec);
    if (depth == 1) {
      if (isStringField(field)) {
        std::string& target = stringField(field);
        if (!stringOpen) target.clear();
        target.append(s.data(), s.size());
        stringOpen = !last;
      } else if (field != Field::Unknown) {
        return mismatch("string", ec);
      }
    } else if (mode == Mode::Capture) {
      if (last) {
        stack.push_string(s);
      } else {
        stack.push_chars(s);
      }
    } else if (mode == Mode::List) {
      if (field == Field::FileSizes) return mismatch("string", ec);
      std::vector<std::string>& list = listOf(field);
      if (!stringOpen) list.emplace_back();
      list.back().append(s.data(), s.size());
      stringOpen = !last;
    }
    return true;
  }

  std::string_view numberText(json::string_view s) {
    if (partial.empty()) return s;
    partial.append(s.data(), s.size());
    return partial;
  }

  // Whether an out-of-range literal is too small rather than too large: its decimal exponent
  // (from the digits and the e part) is negative.
  static bool underflows(std::string_view literal) {
    std::size_t e = literal.find_first_of("eE");
    if (e == std::string_view::npos) return false;
    std::string_view mantissa = literal.substr(0, e);
    long long exp = 0;
    std::string_view expText = literal.substr(e + 1);
    bool negative = !expText.empty() && expText.front() == '-';
    if (!expText.empty() && (expText.front() == '-' || expText.front() == '+')) expText.remove_prefix(1);
    for (char c : expText) {
      exp = exp * 10 + (c - '0');
      if (exp > 1'000'000'000) break;
    }
    if (negative) exp = -exp;
    // Digits before the point that are not leading zeros raise the magnitude; leading zeros
    // after the point lower it.
    std::size_t point = mantissa.find('.');
    std::string_view whole = mantissa.substr(0, point);
    if (!whole.empty() && (whole.front() == '-')) whole.remove_prefix(1);
    if (whole != "0") return exp + static_cast<long long>(whole.size()) < 0;
    std::string_view frac = point == std::string_view::npos ? std::string_view{} : mantissa.substr(point + 1);
    std::size_t zeros = frac.find_first_not_of('0');
    return exp - static_cast<long long>(zeros == std::string_view::npos ? frac.size() : zeros) < 0;
  }

  bool mismatch(std::string_view what, json::error_code& ec) {
    if (depth == 0) {
      fault = StrCat("cannot decode ", what, " into a message: want an object");
    } else if (mode == Mode::List) {
      fault = StrCat("cannot decode ", what, " into an element of field \"", kKeys[static_cast<std::size_t>(field)],
                     "\" of type ", field == Field::FileSizes ? "int64" : "string");
    } else {
      fault = StrCat("cannot decode ", what, " into field \"", kKeys[static_cast<std::size_t>(field)], "\" of type ",
                     typeName(field));
    }
    ec = json::error::syntax;
    return false;
  }

  // For number literals the description names the literal, as in "number 1.5".
  bool mismatchNumber(std::string_view literal, json::error_code& ec) { return mismatch(quotedNumber(literal), ec); }

  void finishCapture() {
    json::value v = stack.release();
    json::object& target = field == Field::Params ? msg.Params : msg.Metrics;
    json::object& got = v.get_object();
    if (target.empty()) {
      target = std::move(got);
    } else {
      // A repeated member adds to the object the earlier one filled.
      for (json::key_value_pair& kv : got) target.insert_or_assign(kv.key(), std::move(kv.value()));
    }
    mode = Mode::Member;
  }

  std::string& stringField(Field f) {
    switch (f) {
      case Field::ID: return msg.ID;
      case Field::Provider: return msg.Provider;
      case Field::Status: return msg.Status;
      case Field::Elapsed: return msg.Elapsed;
      case Field::Logs: return msg.Logs;
      case Field::Text: return msg.Text;
      case Field::Message: return msg.Message;
      case Field::Version: return msg.Version;
      case Field::Code: return msg.Code;
      case Field::Detail: return msg.Detail;
      default: return msg.Type;
    }
  }

  std::vector<std::string>& listOf(Field f) { return f == Field::ThumbnailPaths ? msg.ThumbnailPaths : msg.Paths; }
};

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The value of the escape "\uXXXX" at `i`, or -1 when there is none.
long utf16EscapeAt(std::string_view text, std::size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    if (!isHex(text[k])) return -1;
    v = v * 16 + (text[k] <= '9' ? text[k] - '0' : (text[k] | 0x20) - 'a' + 10);
  }
  return v;
}

// A received text with what the reader refuses but the peer's decoder reads as U+FFFD replaced by
// it: bytes that are not UTF-8 (each by the 3-byte character) and \uXXXX escapes of unpaired
// surrogates (by "\ufffd", same length).
struct RepairedText {
  std::string text;
  std::vector<std::size_t> widened;  // where a byte became three, as offsets into `text`

  // The offset in the received text that `offset` in the repaired one stands for.
  std::size_t receivedOffset(std::size_t offset) const {
    std::size_t shift = 0;
    for (std::size_t at : widened) {
      if (at >= offset) break;
      if (offset < at + 3) return at - shift;  // inside a replacement: its byte
      shift += 2;
    }
    return offset - shift;
  }
};

// Nothing when the text has neither. A backslash only occurs inside strings in valid JSON, so
// escapes can be found without tracking where strings begin.
std::optional<RepairedText> repairText(std::string_view text) {
  RepairedText out;
  bool changed = false;
  std::size_t copied = 0;  // text before this offset is in `out` or needs no change
  const auto replace = [&](std::size_t at, std::size_t len, std::string_view with) {
    if (!changed) out.text.reserve(text.size() + 64);
    changed = true;
    out.text.append(text.substr(copied, at - copied));
    if (len == 1) out.widened.push_back(out.text.size());
    out.text.append(with);
    copied = at + len;
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      DecodedRune d = DecodeRune(text.substr(i));
      if (d.size == 1) replace(i, 1, "\xEF\xBF\xBD");
      i += d.size;
      continue;
    }
    if (c != '\\') {
      ++i;
      continue;
    }
    long u = utf16EscapeAt(text, i);
    if (u < 0xD800 || u > 0xDFFF) {
      i += 2;  // any other escape, including "\\"
      continue;
    }
    long next = u <= 0xDBFF ? utf16EscapeAt(text, i + 6) : -1;
    if (next >= 0xDC00 && next <= 0xDFFF) {
      i += 12;  // a proper pair
      continue;
    }
    replace(i, 6, "\\ufffd");
    i += 6;
  }
  if (!changed) return std::nullopt;
  out.text.append(text.substr(copied));
  return out;
}

std::string quoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string q = GoQuote(std::string_view(&c, 1));
  q.front() = '\'';
  q.back() = '\'';
  return q;
}

std::string describe(std::string_view text, std::size_t offset, const json::error_code& ec) {
  const bool at = offset < text.size();
  if (ec == json::error::incomplete || (!at && ec == json::error::syntax)) return "unexpected end of JSON input";
  if (ec == json::error::extra_data && at)
    return StrCat("invalid character ", quoteChar(text[offset]), " after top-level value");
  if (ec == json::error::syntax && at)
    return StrCat("invalid character ", quoteChar(text[offset]), " at offset ", offset);
  if (ec == json::error::too_deep) return "exceeded max depth";
  if (ec == json::error::exponent_overflow) return StrCat("number out of range at offset ", offset);
  return StrCat(ec.message(), " at offset ", offset);
}

// One reading: the record, or the handler's description of a value of the wrong kind, or the
// reader's error at `offset`.
struct Attempt {
  std::optional<Msg> msg;
  std::string fault;
  json::error_code ec;
  std::size_t offset = 0;
};

Attempt decodeOnce(std::string_view text) {
  json::basic_parser<MsgHandler> parser(JsonParseOptions());
  Attempt got;
  got.offset = parser.write_some(false, text.data(), text.size(), got.ec);
  // The parser stops after one complete value; anything but white space after it is a fault.
  if (!got.ec && got.offset < text.size()) got.ec = json::error::extra_data;
  if (!got.ec) {
    got.msg = std::move(parser.handler().msg);
  } else {
    got.fault = std::move(parser.handler().fault);
  }
  return got;
}

// About the encoded size of an object, counting its top-level members only; enough to reserve
// room for the large texts (images as base64) that parameters carry.
std::size_t roughSize(const json::object& o) {
  std::size_t n = 16;
  for (const json::key_value_pair& kv : o) {
    n += kv.key().size() + 4;
    const json::string* s = kv.value().if_string();
    n += s != nullptr ? s->size() + 2 : 16;
  }
  return n;
}

}  // namespace

std::string EncodeMsg(const Msg& m) {
  std::size_t estimate = 16 + m.Type.size();
  for (const std::string* s :
       {&m.ID, &m.Provider, &m.Status, &m.Elapsed, &m.Logs, &m.Text, &m.Message, &m.Version, &m.Code, &m.Detail}) {
    if (!s->empty()) estimate += s->size() + 16;
  }
  for (const std::string& p : m.Paths) estimate += p.size() + 3;
  for (const std::string& p : m.ThumbnailPaths) estimate += p.size() + 3;
  estimate += m.FileSizes.size() * 12 + 32;
  estimate += roughSize(m.Params) + roughSize(m.Metrics);

  std::string out;
  out.reserve(estimate);
  out.append("{\"type\":");
  AppendJsonString(out, m.Type);
  const auto text = [&out](std::string_view key, const std::string& v) {
    if (v.empty()) return;
    out.append(key);
    AppendJsonString(out, v);
  };
  const auto object = [&out](std::string_view key, const json::object& v) {
    if (v.empty()) return;
    out.append(key);
    AppendJsonObject(out, v);
  };
  const auto strings = [&out](std::string_view key, const std::vector<std::string>& v) {
    if (v.empty()) return;
    out.append(key);
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out.push_back(',');
      AppendJsonString(out, v[i]);
    }
    out.push_back(']');
  };
  text(",\"id\":", m.ID);
  text(",\"provider\":", m.Provider);
  object(",\"params\":", m.Params);
  text(",\"status\":", m.Status);
  if (m.Percent != 0) {
    out.append(",\"percent\":");
    AppendJsonInt(out, m.Percent);
  }
  text(",\"elapsed\":", m.Elapsed);
  text(",\"logs\":", m.Logs);
  strings(",\"paths\":", m.Paths);
  if (!m.FileSizes.empty()) {
    out.append(",\"fileSizes\":[");
    for (std::size_t i = 0; i < m.FileSizes.size(); ++i) {
      if (i > 0) out.push_back(',');
      AppendJsonInt(out, m.FileSizes[i]);
    }
    out.push_back(']');
  }
  strings(",\"thumbnailPaths\":", m.ThumbnailPaths);
  text(",\"text\":", m.Text);
  object(",\"metrics\":", m.Metrics);
  text(",\"message\":", m.Message);
  text(",\"version\":", m.Version);
  text(",\"code\":", m.Code);
  text(",\"detail\":", m.Detail);
  out.push_back('}');
  return out;
}

Result<Msg> DecodeMsg(std::string_view text) {
  try {
    Attempt got = decodeOnce(text);
    if (got.msg) return std::move(*got.msg);
    if (!got.fault.empty()) return Fail(std::move(got.fault));
    const bool textFault = got.ec == json::error::syntax || got.ec == json::error::illegal_leading_surrogate ||
                           got.ec == json::error::illegal_trailing_surrogate ||
                           got.ec == json::error::expected_utf16_escape;
    // Bytes that are not UTF-8 and unpaired surrogate escapes are read as U+FFFD rather than
    // refused, so decoded texts are always valid UTF-8. They are rare: handle them only here.
    if (std::optional<RepairedText> repaired = textFault ? repairText(text) : std::nullopt) {
      got = decodeOnce(repaired->text);
      if (got.msg) return std::move(*got.msg);
      if (!got.fault.empty()) return Fail(std::move(got.fault));
      got.offset = repaired->receivedOffset(got.offset);
    }
    return Fail(describe(text, got.offset, got.ec));
  } catch (const std::exception& e) {
    return Fail(StrCat("cannot decode message: ", e.what()));
  }
}

std::string EncodeEcho(std::string_view received) {
  std::string out;
  // Room for escaping the quotes of the received JSON without growing the buffer again.
  out.reserve(received.size() + received.size() / 16 + 64);
  AdviseHugePages(out.data(), out.capacity());
  out.append("{\"type\":\"echo\",\"message\":");
  AppendJsonString(out, received);
  out.push_back('}');
  return out;
}

}  // namespace sidecar
