// Reading a prediction record as it streams in: the parse of the reply and the raw text of its
// "output", taken on the way.

#include <optional>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/string.hpp>

#include "sidecar/base/json_read.hpp"
#include "sidecar/base/text.hpp"
#include "sidecar/providers/replicate/replicate.hpp"

namespace sidecar {
namespace json = boost::json;
namespace {

json::parse_options replyParseOptions() {
  json::parse_options opts = JsonParseOptions();
  opts.allow_invalid_utf8 = true;  // texts are taken byte for byte; the wire encoder repairs them
  return opts;
}

// Names the JSON type for the error texts. The parser's three number kinds share one name, since
// the sender wrote just a number.
std::string_view kindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "number";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
  }
  return "value";
}

// A missing or null member is a success that leaves `out` as it was, so the caller's initial value
// stands. Any other type than a string fails the whole record.
Status readStringMember(const json::object& obj, std::string_view key, std::string& out) {
  const json::value* v = obj.if_contains(key);
  if (v == nullptr || v->is_null()) return {};
  if (const json::string* s = v->if_string()) {
    out.assign(s->data(), s->size());
    return {};
  }
  return Fail(StrCat("json: cannot unmarshal ", kindName(*v), " into ", key, " of type string"));
}

// An integer member: a JSON number without fraction or exponent that fits in 64 bits.
Status readIntMember(const json::object& obj, std::string_view key, std::string_view path, std::int64_t& out) {
  const json::value* v = obj.if_contains(key);
  if (v == nullptr || v->is_null()) return {};
  if (const std::int64_t* i = v->if_int64()) {
    out = *i;
    return {};
  }
  // The parser picks the kind from the text: 12 arrives as int64, 9223372036854775808 (2^63) as
  // uint64, and 12.5 or 1e2 as double. The last two kinds are refused rather than rounded or
  // wrapped.
  if (v->is_uint64() || v->is_double())
    return Fail(StrCat("json: cannot unmarshal number ", json::serialize(*v), " into ", path, " of type int"));
  return Fail(StrCat("json: cannot unmarshal ", kindName(*v), " into ", path, " of type int"));
}

// ---- The raw text of "output", taken while the reply streams past ----

// Follows the reply's structure byte by byte, as far as it needs to, and copies the text of the
// top-level member "output" as received. Its result counts only for a reply that parses; on other
// text it just goes wrong quietly.
class RawOutputScanner {
 public:
  // All state lives in the members, so a chunk may end anywhere, even between a backslash and the
  // byte it escapes.
  void Write(std::string_view chunk) {
    for (std::size_t i = 0; i < chunk.size() && phase != Phase::Done; ++i) {
      // A byte after a backslash must go through step(), or an escaped quote would end the string.
      // Key bytes go there too, because step() collects them into `key`.
      if (inString && !escaped && phase != Phase::InKey) {
        // The bulk of a reply is string content: skip (or copy) it in one step.
        std::size_t j = chunk.find_first_of("\"\\", i);
        if (j == std::string_view::npos) j = chunk.size();
        if (capturing) captured.append(chunk.substr(i, j - i));
        i = j;
        if (i == chunk.size()) break;
      }
      step(chunk[i]);
    }
  }

  // The raw text of the last top-level "output" member; nullopt when there was none.
  std::optional<std::string>& Found() { return found; }

 private:
  // Where the scan is inside the top-level object.
  enum class Phase { Start, Key, InKey, Colon, Value, StringValue, Container, Scalar, AfterValue, Done };
  static constexpr std::size_t kMaxKey = 64;  // longer keys, escaped or not, are not "output"

  static bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  void step(char c) {
    if (inString) {
      // Copied before the byte is interpreted, so the closing quote is in the text by the time
      // endValue() stores it.
      if (capturing) captured.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
        if (phase == Phase::InKey) {
          phase = Phase::Colon;
        } else if (phase == Phase::StringValue) {
          endValue();
        }
        return;
      }
      if (phase == Phase::InKey) {
        if (key.size() < kMaxKey)
          key.push_back(c);
        else
          keyTooLong = true;
      }
      return;
    }
    // Depth 1 is directly inside the top-level object. Taken before the switch changes `depth`, so
    // a bracket is judged by the level it stands on.
    const bool top = depth == 1;
    switch (c) {
      case '"':
        inString = true;
        if (top && phase == Phase::Key) {
          phase = Phase::InKey;
          key.clear();
          keyTooLong = false;
          return;
        }
        // beginValue() runs before the copy at the end of step(), so the opening quote belongs to
        // the captured text. A quote inside a nested container just sets `inString`.
        if (top && phase == Phase::Value) {
          beginValue();
          phase = Phase::StringValue;
        }
        break;
      case '{':
      case '[':
        if (depth == 0) {
          // A top-level array has no members, so the scan is over at once.
          phase = phase == Phase::Start && c == '{' ? Phase::Key : Phase::Done;
          depth = 1;
          return;
        }
        if (top && phase == Phase::Value) {
          beginValue();
          phase = Phase::Container;
        }
        ++depth;
        break;
      case '}':
      case ']':
        // A number or literal has no closing mark of its own. In {"output":12} the brace ends it,
        // and endValue() must come before the copy below or the text would be "12}".
        if (top && phase == Phase::Scalar) endValue();
        if (capturing) captured.push_back(c);
        // For {"output":[1]} the "[" raised the depth to 2. The "]" is copied, brings it back to 1
        // and ends the value; the "}" then brings it to 0 and ends the scan.
        if (--depth == 1 && phase == Phase::Container) endValue();
        if (depth <= 0) phase = Phase::Done;
        return;
      case ':':
        if (top && phase == Phase::Colon) {
          phase = Phase::Value;
          return;
        }
        break;
      case ',':
        // endValue() moves the phase to AfterValue, so the next test also holds for a scalar and
        // the scan goes on to the next key. Commas inside a container fall through to the copy.
        if (top && phase == Phase::Scalar) endValue();
        if (top && phase == Phase::AfterValue) {
          phase = Phase::Key;
          return;
        }
        break;
      default:
        // A blank ends a scalar and is not copied. Blanks between the colon and the value are
        // dropped too, as capturing has not begun; those inside a container are kept.
        if (blank(c)) {
          if (top && phase == Phase::Scalar) {
            endValue();
            return;
          }
        } else if (top && phase == Phase::Value) {
          beginValue();
          phase = Phase::Scalar;
        }
        break;
    }
    if (capturing) captured.push_back(c);
  }

  bool keyIsOutput() const {
    if (keyTooLong) return false;
    if (key == "output") return true;
    if (key.find('\\') == std::string::npos) return false;
    json::error_code ec;
    const json::value decoded = json::parse(StrCat('"', key, '"'), ec);
    return !ec && decoded.is_string() && std::string_view(decoded.get_string()) == "output";
  }

  void beginValue() {
    capturing = keyIsOutput();
    captured.clear();
  }

  // A later "output" replaces an earlier one, in step with the parser, which keeps the last of
  // duplicate keys.
  void endValue() {
    if (capturing) found = std::move(captured);
    capturing = false;
    captured.clear();
    phase = Phase::AfterValue;
  }

  Phase phase = Phase::Start;
  // 0 before the top-level bracket, 1 inside the top-level object, 2 or more inside a container
  // value.
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  std::string key;  // raw text of the top-level key being read
  bool keyTooLong = false;
  bool capturing = false;
  std::string captured;
  std::optional<std::string> found;
};

}  // namespace

// ---- The prediction record ----

struct ReplicateRecordReader::Impl {
  json::stream_parser parser{{}, replyParseOptions()};
  json::error_code ec;
  // Optional, so that an abort with an empty reason still counts as one.
  std::optional<std::string> aborted;
  RawOutputScanner output;
};

ReplicateRecordReader::ReplicateRecordReader() : impl(std::make_unique<Impl>()) {}
ReplicateRecordReader::~ReplicateRecordReader() = default;

// Returns false once the reader has failed or been aborted, and later chunks are then ignored. The
// parser goes first, so the scanner gets just the chunks it accepted; the error stays in `ec` for
// Finish().
bool ReplicateRecordReader::Write(std::string_view chunk) {
  if (impl->ec || impl->aborted) return false;
  impl->parser.write(chunk.data(), chunk.size(), impl->ec);
  if (impl->ec) return false;
  impl->output.Write(chunk);
  return true;
}

void ReplicateRecordReader::Abort(std::string why) {
  if (!impl->aborted) impl->aborted = std::move(why);
}

// An abort outranks a parse error. finish() reports a reply that broke off midway, and must
// succeed before release() may take the document. The results are moved out, so this is for one
// call per reader.
Result<ReplicateResponse> ReplicateRecordReader::Finish() {
  if (impl->aborted) return Fail(*impl->aborted);
  if (!impl->ec) impl->parser.finish(impl->ec);
  if (impl->ec) return Fail(impl->ec.message());
  const json::value doc = impl->parser.release();
  ReplicateResponse response;
  // A bare JSON null counts as an empty record, while any other non-object fails.
  if (doc.is_null()) return response;
  const json::object* obj = doc.if_object();
  if (obj == nullptr) return Fail(StrCat("json: cannot unmarshal ", kindName(doc), " into prediction of type object"));

  const std::pair<std::string_view, std::string*> texts[] = {
      {"id", &response.ID}, {"status", &response.Status}, {"error", &response.Error}, {"logs", &response.Logs}};
  for (const auto& [key, field] : texts) {
    if (auto st = readStringMember(*obj, key, *field); !st) return std::unexpected(st.error());
  }
  if (const json::value* metricsValue = obj->if_contains("metrics");
      metricsValue != nullptr && !metricsValue->is_null()) {
    const json::object* metrics = metricsValue->if_object();
    if (metrics == nullptr)
      return Fail(StrCat("json: cannot unmarshal ", kindName(*metricsValue), " into metrics of type object"));
    if (auto st =
            readIntMember(*metrics, "input_token_count", "metrics.input_token_count", response.Metrics.InputTokenCount);
        !st)
      return std::unexpected(st.error());
    if (auto st = readIntMember(*metrics, "output_token_count", "metrics.output_token_count",
                                response.Metrics.OutputTokenCount);
        !st)
      return std::unexpected(st.error());
  }
  if (obj->contains("output")) {
    // Output is JSON text, not a decoded value: a string keeps its quotes and escapes, and a null
    // member gives the four letters null.
    if (std::optional<std::string>& raw = impl->output.Found()) response.Output = std::move(*raw);
  }
  return response;
}

Result<ReplicateResponse> ParseReplicateResponse(std::string_view body) {
  ReplicateRecordReader reader;
  // The result can be dropped, because the reader remembers a parse error and Finish() returns it.
  // An empty body fails there as incomplete.
  reader.Write(body);
  return reader.Finish();
}

boost::json::object ExtractReplicateMetrics(const ReplicateResponse& response) {
  json::object metrics;
  // Both counts are written as soon as one is non-zero, so 0 and 7 give input_tokens 0 and
  // output_tokens 7; two zeros give an empty object.
  if (response.Metrics.InputTokenCount != 0 || response.Metrics.OutputTokenCount != 0) {
    metrics["input_tokens"] = response.Metrics.InputTokenCount;
    metrics["output_tokens"] = response.Metrics.OutputTokenCount;
  }
  return metrics;
}

}  // namespace sidecar
