// The calls to the Replicate service and the reading of what it sends back.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "sidecar/http_client.hpp"
#include "sidecar/json_write.hpp"
#include "sidecar/logger.hpp"
#include "sidecar/polling.hpp"
#include "sidecar/replicate.hpp"
#include "sidecar/text.hpp"

namespace sidecar {
namespace json = boost::json;
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kCreateTimeout{90};
constexpr std::chrono::seconds kCancelTimeout{10};
constexpr std::chrono::seconds kPollTimeout{15};
// Create and cancel replies are small records; a poll reply carries the logs and the output.
constexpr std::size_t kMaxCreateReply = 65'536;
constexpr std::size_t kMaxPollReply = 262'144;
constexpr std::size_t kBodyExcerpt = 200;
constexpr std::size_t kLogsExcerpt = 160;
constexpr std::size_t kLogLinesKept = 3;
constexpr std::int64_t kMaxFallbackPercent = 90;
// How long the service keeps a prediction that nobody stopped: a little over the poll budget, so a
// prediction outliving our polling (or the whole sidecar) does not run on for long.
constexpr std::string_view kCancelAfter = "11m";
// Deeper nesting than the parser's default of 32 is legal JSON; model outputs may be deep.
constexpr std::size_t kMaxJsonDepth = 10'000;

HttpClient& replicateClient() {
  static HttpClient client(kCreateTimeout);
  return client;
}

HttpClient& replicateCancelClient() {
  static HttpClient client(kCancelTimeout);
  return client;
}

std::string authorization(const std::string& key) { return StrCat("Token ", key); }

// Rejects what cannot be sent as a URL at all: control characters and malformed percent escapes.
// The text names the URL, which never holds the key.
Status checkRequestURL(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    if (c < 0x20 || c == 0x7f)
      return Fail(StrCat("parse ", GoQuote(url), ": invalid control character in URL"));
    if (c == '%') {
      auto hex = [](char h) { return std::isxdigit(static_cast<unsigned char>(h)) != 0; };
      if (i + 2 >= url.size() || !hex(url[i + 1]) || !hex(url[i + 2])) {
        const std::string_view bad = url.substr(i, std::min<std::size_t>(3, url.size() - i));
        return Fail(StrCat("parse ", GoQuote(url), ": invalid URL escape ", GoQuote(bad)));
      }
    }
  }
  return {};
}

json::parse_options replyParseOptions() {
  json::parse_options opts;
  opts.max_depth = kMaxJsonDepth;
  opts.allow_invalid_utf8 = true;  // texts are taken byte for byte; the wire encoder repairs them
  return opts;
}

std::string_view view(const json::string& s) { return {s.data(), s.size()}; }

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
  if (v->is_uint64() || v->is_double())
    return Fail(StrCat("json: cannot unmarshal number ", json::serialize(*v), " into ", path, " of type int"));
  return Fail(StrCat("json: cannot unmarshal ", kindName(*v), " into ", path, " of type int"));
}

// ---- Locating a member's raw text in a document that already parsed ----

std::size_t skipBlanks(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// `i` at an opening quote; returns the index after the closing one.
std::size_t skipString(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

std::size_t skipValue(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    std::size_t depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = skipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' &&
         s[i] != '\n' && s[i] != '\r')
    ++i;
  return i;
}

// The raw text of the last member `key` of the top-level object in `doc`, which must be valid JSON.
std::optional<std::string_view> rawMember(std::string_view doc, std::string_view key) {
  std::optional<std::string_view> found;
  std::size_t i = skipBlanks(doc, 0);
  if (i >= doc.size() || doc[i] != '{') return found;
  i = skipBlanks(doc, i + 1);
  while (i < doc.size() && doc[i] == '"') {
    const std::size_t keyEnd = skipString(doc, i);
    std::string_view rawKey = doc.substr(i + 1, keyEnd - i - 2);
    bool match = rawKey == key;
    if (!match && rawKey.find('\\') != std::string_view::npos) {
      // An escaped key: compare its decoded text.
      json::error_code ec;
      json::value decoded = json::parse(doc.substr(i, keyEnd - i), ec);
      match = !ec && decoded.is_string() && view(decoded.get_string()) == key;
    }
    i = skipBlanks(doc, keyEnd);
    if (i < doc.size() && doc[i] == ':') i = skipBlanks(doc, i + 1);
    const std::size_t valueEnd = skipValue(doc, i);
    if (match) found = doc.substr(i, valueEnd - i);
    i = skipBlanks(doc, valueEnd);
    if (i < doc.size() && doc[i] == ',') i = skipBlanks(doc, i + 1);
  }
  return found;
}

// ---- Writing the request body ----

// Bytes that the JSON writer copies as they are, so a base64 text made only of them can be appended
// straight into the body instead of through a joined copy.
bool plainJsonText(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  });
}

bool isSentinel(const json::value& v) {
  const json::string* s = v.if_string();
  return s != nullptr && view(*s) == kReplicateImageSentinel;
}

// About the size of the written JSON of `v`, so that the body is allocated once.
std::size_t estimateJsonSize(const json::value& v, std::size_t imageSize) {
  switch (v.kind()) {
    case json::kind::string:
      return isSentinel(v) && imageSize > 0 ? kReplicateImagePrefix.size() + imageSize + 2 : v.get_string().size() + 2;
    case json::kind::array: {
      std::size_t n = 2;
      for (const json::value& e : v.get_array()) n += estimateJsonSize(e, imageSize) + 1;
      return n;
    }
    case json::kind::object: {
      std::size_t n = 2;
      for (const auto& kv : v.get_object()) n += kv.key().size() + 4 + estimateJsonSize(kv.value(), imageSize);
      return n;
    }
    default:
      return 24;
  }
}

struct bodyWriter {
  std::string& out;
  std::string_view b64;
  bool b64Plain;

  void value(const json::value& v) {
    switch (v.kind()) {
      case json::kind::string:
        if (!b64.empty() && isSentinel(v)) {
          image();
        } else {
          AppendJsonString(out, view(v.get_string()));
        }
        return;
      case json::kind::array: {
        out.push_back('[');
        bool first = true;
        for (const json::value& e : v.get_array()) {
          if (!first) out.push_back(',');
          first = false;
          value(e);
        }
        out.push_back(']');
        return;
      }
      case json::kind::object:
        object(v.get_object());
        return;
      default:
        AppendJsonValue(out, v);
    }
  }

  // Members in ascending byte order of their keys, as everything else the sidecar writes.
  void object(const json::object& obj) {
    std::vector<const json::key_value_pair*> members;
    members.reserve(obj.size());
    for (const auto& kv : obj) members.push_back(&kv);
    std::sort(members.begin(), members.end(),
              [](const auto* a, const auto* b) { return a->key() < b->key(); });
    out.push_back('{');
    bool first = true;
    for (const auto* kv : members) {
      if (!first) out.push_back(',');
      first = false;
      AppendJsonString(out, kv->key());
      out.push_back(':');
      value(kv->value());
    }
    out.push_back('}');
  }

  void image() {
    if (b64Plain) {
      out.push_back('"');
      out.append(kReplicateImagePrefix);
      out.append(b64);
      out.push_back('"');
      return;
    }
    // Text that needs escaping (the image data is passed on unvalidated): the writer escapes the
    // joined text.
    std::string joined;
    joined.reserve(kReplicateImagePrefix.size() + b64.size());
    joined.append(kReplicateImagePrefix).append(b64);
    AppendJsonString(out, joined);
  }
};

// ---- Progress from logs ----

// Go-style integer scan ("%d"): leading white space, an optional sign, decimal digits. Advances `s`
// past what it read.
std::optional<std::int64_t> scanInt(std::string_view& s) {
  std::string_view rest = s;
  const std::string_view trimmed = TrimSpace(rest);
  if (trimmed.empty()) return std::nullopt;
  rest.remove_prefix(static_cast<std::size_t>(trimmed.data() - rest.data()));
  bool negative = false;
  std::size_t i = 0;
  if (rest[0] == '+' || rest[0] == '-') {
    negative = rest[0] == '-';
    i = 1;
  }
  const std::size_t digitsStart = i;
  while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
  if (i == digitsStart) return std::nullopt;
  // Parse with the sign in front so that the most negative value fits.
  std::string text;
  if (negative) text.push_back('-');
  text.append(rest.substr(digitsStart, i - digitsStart));
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;  // out of range
  s = rest.substr(i);
  return value;
}

// "%d%%": an integer followed at once by a percent sign; the rest of the line does not matter.
std::optional<std::int64_t> scanPercent(std::string_view line) {
  auto n = scanInt(line);
  if (!n || line.empty() || line[0] != '%') return std::nullopt;
  return n;
}

// A double converted toward zero, held inside the 64-bit range.
std::int64_t truncToInt(double v) {
  if (std::isnan(v)) return 0;
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (v >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (v < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// "%d/%d": an integer, a slash at once, and a second integer above 0; gives their ratio in percent.
std::optional<std::int64_t> scanRatio(std::string_view line) {
  auto done = scanInt(line);
  if (!done || line.empty() || line[0] != '/') return std::nullopt;
  line.remove_prefix(1);
  auto total = scanInt(line);
  if (!total || *total <= 0) return std::nullopt;
  return truncToInt(static_cast<double>(*done) / static_cast<double>(*total) * 100);
}

std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> lines;
  while (true) {
    const std::size_t nl = s.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(s);
      return lines;
    }
    lines.push_back(s.substr(0, nl));
    s.remove_prefix(nl + 1);
  }
}

// Attempt n of `maxAttempts` (n from 1) as a percentage, held at 90.
std::int64_t fallbackPercent(int n, int maxAttempts) {
  const std::int64_t pct = truncToInt(static_cast<double>(n) / static_cast<double>(maxAttempts) * 100);
  return std::min(pct, kMaxFallbackPercent);
}

Msg progressMsg(std::string status, std::int64_t percent, std::string elapsed, std::string logs) {
  Msg m;
  m.Type = "progress";
  m.Status = std::move(status);
  m.Percent = percent;
  m.Elapsed = std::move(elapsed);
  m.Logs = std::move(logs);
  return m;
}

}  // namespace

// ---- Job parameters ----

Result<replicateJob> parseReplicateJob(const json::object& params) {
  replicateJob job;
  if (const json::value* v = params.if_contains("modelId"); v != nullptr && v->is_string())
    job.ModelID = std::string(TrimSpace(view(v->get_string())));
  if (job.ModelID.empty()) return Fail("params.modelId is required");
  if (const json::value* v = params.if_contains("isOfficialModel"); v != nullptr && v->is_bool())
    job.IsOfficialModel = v->get_bool();
  if (const json::value* v = params.if_contains("version"); v != nullptr && v->is_string())
    job.Version = std::string(TrimSpace(view(v->get_string())));
  const json::value* input = params.if_contains("input");
  if (input == nullptr || !input->is_object()) return Fail("params.input must be an object");
  job.Input = &input->get_object();
  return job;
}

// ---- The prediction record ----

Result<replicateResponse> parseReplicateResponse(std::string_view body) {
  json::error_code ec;
  const json::value doc = json::parse(body, ec, {}, replyParseOptions());
  if (ec) return Fail(ec.message());
  replicateResponse r;
  if (doc.is_null()) return r;
  const json::object* obj = doc.if_object();
  if (obj == nullptr) return Fail(StrCat("json: cannot unmarshal ", kindName(doc), " into prediction of type object"));

  const std::pair<std::string_view, std::string*> texts[] = {
      {"id", &r.ID}, {"status", &r.Status}, {"error", &r.Error}, {"logs", &r.Logs}};
  for (const auto& [key, field] : texts) {
    if (auto st = readStringMember(*obj, key, *field); !st) return std::unexpected(st.error());
  }
  if (const json::value* m = obj->if_contains("metrics"); m != nullptr && !m->is_null()) {
    const json::object* metrics = m->if_object();
    if (metrics == nullptr) return Fail(StrCat("json: cannot unmarshal ", kindName(*m), " into metrics of type object"));
    if (auto st = readIntMember(*metrics, "input_token_count", "metrics.input_token_count", r.Metrics.InputTokenCount);
        !st)
      return std::unexpected(st.error());
    if (auto st =
            readIntMember(*metrics, "output_token_count", "metrics.output_token_count", r.Metrics.OutputTokenCount);
        !st)
      return std::unexpected(st.error());
  }
  if (obj->contains("output")) {
    if (auto raw = rawMember(body, "output")) r.Output = std::string(*raw);
  }
  return r;
}

boost::json::object extractMetrics(const replicateResponse& r) {
  json::object m;
  if (r.Metrics.InputTokenCount != 0 || r.Metrics.OutputTokenCount != 0) {
    m["input_tokens"] = r.Metrics.InputTokenCount;
    m["output_tokens"] = r.Metrics.OutputTokenCount;
  }
  return m;
}

// ---- Create ----

void substituteReplicateImageSentinel(std::string& out, const json::value& v, std::string_view b64) {
  bodyWriter{out, b64, plainJsonText(b64)}.value(v);
}

std::string replicatePredictionBody(const replicateJob& job) {
  static const json::object kEmpty;
  const json::object& input = job.Input != nullptr ? *job.Input : kEmpty;
  const bool withVersion = !job.IsOfficialModel && !job.Version.empty();

  std::size_t estimate = 32 + job.Version.size();
  for (const auto& kv : input) estimate += kv.key().size() + 4 + estimateJsonSize(kv.value(), job.ImageB64.size());
  std::string body;
  body.reserve(estimate);

  body.append(R"({"input":)");
  bodyWriter{body, job.ImageB64, plainJsonText(job.ImageB64)}.object(input);
  if (withVersion) {
    body.append(R"(,"version":)");
    AppendJsonString(body, job.Version);
  }
  body.push_back('}');
  return body;
}

Result<std::string> createReplicatePrediction(const Context& ctx, const replicateJob& job, const std::string& key) {
  const std::string base = ReplicateBaseURL();
  HttpRequest req;
  req.method = "POST";
  req.url = job.IsOfficialModel && !job.ModelID.empty() ? StrCat(base, "/models/", job.ModelID, "/predictions")
                                                         : StrCat(base, "/predictions");
  if (auto st = checkRequestURL(req.url); !st) return FailWrap("build request", st.error());
  req.body = replicatePredictionBody(job);
  req.headers = {{"Authorization", authorization(key)},
                 {"Content-Type", "application/json"},
                 {"Prefer", "wait=60"},
                 {"Cancel-After", std::string(kCancelAfter)}};

  log::Info("replicate: creating prediction", {{"model", job.ModelID}, {"official", job.IsOfficialModel}});
  Result<HttpResponse> resp = replicateClient().Do(ctx, req, kMaxCreateReply);
  if (!resp) return FailWrap("http post", resp.error());
  // The request body may be as large as the input image; it is not needed any more.
  std::string().swap(req.body);

  if (resp->status == 401) return Fail("invalid Replicate API key (HTTP 401)");
  if (resp->status == 402) return Fail("Replicate account has insufficient credits (HTTP 402)");
  if (resp->status >= 400)
    return Fail(StrCat("Replicate API error HTTP ", resp->status, ": ", truncate(resp->body, kBodyExcerpt)));

  Result<replicateResponse> rec = parseReplicateResponse(resp->body);
  if (!rec) return FailWrap("parse response", rec.error());
  if (rec->ID.empty()) return Fail(StrCat("no prediction ID in response: ", truncate(resp->body, kBodyExcerpt)));
  log::Info("replicate: prediction created", {{"id", rec->ID}, {"initial_status", rec->Status}});
  return std::move(rec->ID);
}

// ---- Poll ----

std::string replicatePollSettings::TimeoutText() const {
  const double minutes = std::chrono::duration<double>(interval).count() * maxAttempts / 60;
  char minutesText[32];
  std::snprintf(minutesText, sizeof minutesText, "%.0f", minutes);
  return StrCat("timed out after ", maxAttempts, " poll attempts (", minutesText, " min)");
}

Result<replicatePollResult> pollReplicatePrediction(const Context& ctx, const std::string& predID,
                                                    const std::string& key, Clock::time_point startTime,
                                                    const ProgressFn& onProgress,
                                                    const replicatePollSettings& settings) {
  const std::string url = StrCat(ReplicateBaseURL(), "/predictions/", predID);
  HttpClient pollClient(kPollTimeout);
  auto report = [&](Msg m) {
    if (onProgress) onProgress(std::move(m));
  };

  for (int attempt = 0;; ++attempt) {
    if (attempt >= settings.maxAttempts) return Fail(settings.TimeoutText(), ErrorKind::Timeout);
    if (ctx.Done()) return Fail("cancelled", ErrorKind::Cancelled);

    HttpRequest req;
    req.url = url;
    if (auto st = checkRequestURL(req.url); !st) return FailWrap("build poll request", st.error());
    req.headers = {{"Authorization", authorization(key)}};

    Result<HttpResponse> resp = pollClient.Do(ctx, req, kMaxPollReply);
    if (!resp) {
      log::Warn("replicate: poll request failed", {{"attempt", attempt}, {"err", resp.error()}});
    } else if (Result<replicateResponse> rec = parseReplicateResponse(resp->body); !rec) {
      log::Warn("replicate: poll parse failed", {{"err", rec.error()}});
    } else {
      // Any reply that parses is the prediction's state, whatever its HTTP status.
      const int n = attempt + 1;
      std::string elapsed = elapsedStr(startTime);
      const std::int64_t fallback = fallbackPercent(n, settings.maxAttempts);
      const std::string& status = rec->Status;
      if (status == "succeeded") {
        log::Info("replicate: succeeded", {{"id", predID}, {"attempts", n}, {"elapsed", elapsed}});
        return replicatePollResult{std::move(rec->Output), extractMetrics(*rec)};
      }
      if (status == "failed") {
        std::string reason = rec->Error;
        if (reason.empty()) reason = lastNonEmptyLine(rec->Logs);
        if (reason.empty()) reason = "generation failed (no error detail)";
        return Fail(StrCat("replicate: ", reason));
      }
      if (status == "canceled") return Fail("cancelled", ErrorKind::Cancelled);
      if (status == "starting") {
        report(progressMsg("starting", fallback, std::move(elapsed), "Initialising AI model..."));
      } else if (status == "processing") {
        LogsProgress p = parseLogsProgress(rec->Logs, fallback);
        report(progressMsg("processing", p.percent, std::move(elapsed), std::move(p.excerpt)));
      } else {
        report(progressMsg(status, fallback, std::move(elapsed), ""));
      }
    }

    if (!sleepWithCancel(ctx, settings.interval)) return Fail("cancelled", ErrorKind::Cancelled);
  }
}

// ---- Cancel ----

Status cancelReplicatePrediction(const std::string& predID, const std::string& key) {
  HttpRequest req;
  req.method = "POST";
  req.url = StrCat(ReplicateBaseURL(), "/predictions/", predID, "/cancel");
  if (auto st = checkRequestURL(req.url); !st) return FailWrap("build cancel request", st.error());
  req.headers = {{"Authorization", authorization(key)}};

  // The job's context has in general ended by now: the cancel gets a deadline of its own.
  const Context ctx = Context::Background().WithTimeout(kCancelTimeout);
  Result<HttpResponse> resp = replicateCancelClient().Do(ctx, req, kMaxCreateReply);
  if (!resp) return FailWrap("cancel prediction request", resp.error());

  switch (resp->status) {
    case 200:
    case 201:
    case 202:
    case 204:
    case 404:  // already gone
    case 409:  // already finished
      log::Info("replicate: cancel request sent", {{"prediction_id", predID}, {"status_code", resp->status}});
      return {};
    default:
      return Fail(StrCat("replicate cancel HTTP ", resp->status, ": ", truncate(resp->body, kBodyExcerpt)));
  }
}

// ---- Texts ----

LogsProgress parseLogsProgress(std::string_view logs, std::int64_t fallbackPct) {
  LogsProgress out;
  out.percent = fallbackPct;
  if (logs.empty()) return out;

  // Only the tail matters; long logs are not split as a whole.
  std::string_view text = TrimSpace(logs);
  std::size_t from = text.size();
  for (std::size_t kept = 0; kept < kLogLinesKept && from != std::string_view::npos; ++kept)
    from = from == 0 ? std::string_view::npos : text.rfind('\n', from - 1);
  if (from != std::string_view::npos) text.remove_prefix(from + 1);
  const std::vector<std::string_view> lines = splitLines(text);

  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.excerpt.push_back(' ');
    out.excerpt.append(lines[i]);
  }
  // The oldest line that shows a figure decides.
  for (std::string_view line : lines) {
    if (auto pct = scanPercent(line)) {
      out.percent = *pct;
      break;
    }
    if (auto pct = scanRatio(line)) {
      out.percent = *pct;
      break;
    }
  }
  if (out.excerpt.size() > kLogsExcerpt) out.excerpt = truncate(out.excerpt, kLogsExcerpt);
  return out;
}

std::string lastNonEmptyLine(std::string_view logs) {
  const std::vector<std::string_view> lines = splitLines(TrimSpace(logs));
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string_view line = TrimSpace(*it);
    if (!line.empty()) return std::string(line);
  }
  return "";
}

std::string truncate(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  return StrCat(s.substr(0, n), "…");
}

}  // namespace sidecar
