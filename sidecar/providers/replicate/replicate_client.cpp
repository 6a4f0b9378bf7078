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
#include <boost/json/stream_parser.hpp>
#include <boost/json/string.hpp>

#include "sidecar/base/json_write.hpp"
#include "sidecar/base/logger.hpp"
#include "sidecar/base/scrub.hpp"
#include "sidecar/base/text.hpp"
#include "sidecar/http/http_client.hpp"
#include "sidecar/http/url.hpp"
#include "sidecar/providers/polling.hpp"
#include "sidecar/providers/rate_limit.hpp"
#include "sidecar/providers/replicate/replicate.hpp"

namespace sidecar {
namespace json = boost::json;
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kCancelTimeout{10};
// Bytes of a reply kept for the excerpt of an error text: room for the excerpt and for a key, in
// any spelling, that begins inside it.
constexpr std::size_t kReplyHead = 64 * 1024;
constexpr std::size_t kBodyExcerpt = 200;
constexpr std::size_t kLogsExcerpt = 160;
constexpr std::size_t kLogLinesKept = 3;
constexpr std::int64_t kMaxFallbackPercent = 90;
// Added to the longest watch before the service may stop a prediction by itself.
constexpr std::chrono::minutes kCancelAfterMargin{5};
// Deeper nesting than the parser's default of 32 is legal JSON; model outputs may be deep.
constexpr std::size_t kMaxJsonDepth = 10'000;

HttpClient& replicateClient() {
  static HttpClient client(kReplicateCreateTimeout);
  return client;
}

HttpClient& replicateCancelClient() {
  static HttpClient client(kCancelTimeout);
  return client;
}

std::string authorization(const std::string& key) { return StrCat("Token ", key); }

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

// ---- The raw text of "output", taken while the reply streams past ----

// Follows the reply's structure byte by byte, as far as it needs to, and copies the text of the
// top-level member "output" as received. Its result counts only for a reply that parses; on other
// text it just goes wrong quietly.
class RawOutputScanner {
 public:
  void Write(std::string_view chunk) {
    for (std::size_t i = 0; i < chunk.size() && phase != Phase::Done; ++i) {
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
        if (key.size() < kMaxKey) key.push_back(c);
        else keyTooLong = true;
      }
      return;
    }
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
        if (top && phase == Phase::Value) {
          beginValue();
          phase = Phase::StringValue;
        }
        break;
      case '{':
      case '[':
        if (depth == 0) {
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
        if (top && phase == Phase::Scalar) endValue();
        if (capturing) captured.push_back(c);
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
        if (top && phase == Phase::Scalar) endValue();
        if (top && phase == Phase::AfterValue) {
          phase = Phase::Key;
          return;
        }
        break;
      default:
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
    return !ec && decoded.is_string() && view(decoded.get_string()) == "output";
  }

  void beginValue() {
    capturing = keyIsOutput();
    captured.clear();
  }

  void endValue() {
    if (capturing) found = std::move(captured);
    capturing = false;
    captured.clear();
    phase = Phase::AfterValue;
  }

  Phase phase = Phase::Start;
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  std::string key;  // raw text of the top-level key being read
  bool keyTooLong = false;
  bool capturing = false;
  std::string captured;
  std::optional<std::string> found;
};

// ---- Writing the request body ----

// Bytes that the JSON writer copies as they are, so a base64 text made only of them can be appended
// straight into the body instead of through a joined copy.
bool plainJsonText(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  });
}

bool isSentinel(std::string_view s) { return s == kReplicateImageSentinel; }

// Calls `fn` on `root` and every value inside it, depth first, until `fn` returns false; returns
// whether it got to the end. Without recursion: the input may be nested as deeply as the message
// decoder admits, on a job thread's small stack.
template <class Fn>
bool everyValue(const json::value& root, Fn&& fn) {
  std::vector<const json::value*> pending{&root};
  while (!pending.empty()) {
    const json::value& v = *pending.back();
    pending.pop_back();
    if (!fn(v)) return false;
    if (const json::array* arr = v.if_array()) {
      for (auto it = arr->rbegin(); it != arr->rend(); ++it) pending.push_back(&*it);
    } else if (const json::object* obj = v.if_object()) {
      for (const auto& kv : *obj) pending.push_back(&kv.value());
    }
  }
  return true;
}

// About the size of the written JSON of `v`, so that the body is allocated once.
std::size_t estimateJsonSize(const json::value& v, std::size_t imageSize) {
  std::size_t n = 0;
  everyValue(v, [&](const json::value& e) {
    if (const json::string* s = e.if_string()) {
      n += isSentinel(view(*s)) && imageSize > 0 ? kReplicateImagePrefix.size() + imageSize + 2 : s->size() + 2;
    } else if (const json::array* arr = e.if_array()) {
      n += 2 + arr->size();
    } else if (const json::object* obj = e.if_object()) {
      n += 2;
      for (const auto& kv : *obj) n += kv.key().size() + 4;
    } else {
      n += 24;
    }
    return true;
  });
  return n;
}

// Writes every string equal to the sentinel as kReplicateImagePrefix + the image's base64 text,
// straight into the body: the image is never held in a modified copy of the input.
class ImageWriter final : public JsonStringWriter {
 public:
  explicit ImageWriter(std::string_view b64) : b64(b64), b64Plain(plainJsonText(b64)) {}

  bool Write(std::string& out, std::string_view s) const override {
    if (b64.empty() || !isSentinel(s)) return false;
    if (b64Plain) {
      out.push_back('"');
      out.append(kReplicateImagePrefix);
      out.append(b64);
      out.push_back('"');
      return true;
    }
    // Text that needs escaping (the image data is passed on unvalidated): the writer escapes the
    // joined text.
    std::string joined;
    joined.reserve(kReplicateImagePrefix.size() + b64.size());
    joined.append(kReplicateImagePrefix).append(b64);
    AppendJsonString(out, joined);
    return true;
  }

 private:
  std::string_view b64;
  bool b64Plain;
};

// ---- Progress from logs ----

// Integer scan in the manner of a "%d" conversion: leading white space, an optional sign, decimal digits. Advances `s`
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
// The model's safety checker stopped the prediction: its error names NSFW content.
bool namesNSFW(std::string_view error) { return ToLowerASCII(error).find("nsfw") != std::string::npos; }

std::int64_t fallbackPercent(int n, int maxAttempts) {
  const std::int64_t pct = truncToInt(static_cast<double>(n) / static_cast<double>(maxAttempts) * 100);
  return std::min(pct, kMaxFallbackPercent);
}

}  // namespace

// ---- Job parameters ----

Result<ReplicateJob> ParseReplicateJob(const json::object& params) {
  ReplicateJob job;
  if (const json::value* v = params.if_contains("modelId"); v != nullptr && v->is_string())
    job.ModelID = std::string(TrimSpace(view(v->get_string())));
  if (job.ModelID.empty()) return Fail("params.modelId is required", ErrorCode::InvalidRequest);
  if (const json::value* v = params.if_contains("isOfficialModel"); v != nullptr && v->is_bool())
    job.IsOfficialModel = v->get_bool();
  if (const json::value* v = params.if_contains("version"); v != nullptr && v->is_string())
    job.Version = std::string(TrimSpace(view(v->get_string())));
  const json::value* input = params.if_contains("input");
  if (input == nullptr || !input->is_object()) return Fail("params.input must be an object", ErrorCode::InvalidRequest);
  job.Input = &input->get_object();
  return job;
}

// ---- The prediction record ----

struct ReplicateRecordReader::Impl {
  json::stream_parser parser{{}, replyParseOptions()};
  json::error_code ec;
  std::optional<std::string> aborted;
  RawOutputScanner output;
};

ReplicateRecordReader::ReplicateRecordReader() : impl(std::make_unique<Impl>()) {}
ReplicateRecordReader::~ReplicateRecordReader() = default;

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

Result<ReplicateResponse> ReplicateRecordReader::Finish() {
  if (impl->aborted) return Fail(*impl->aborted);
  if (!impl->ec) impl->parser.finish(impl->ec);
  if (impl->ec) return Fail(impl->ec.message());
  const json::value doc = impl->parser.release();
  ReplicateResponse r;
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
    if (std::optional<std::string>& raw = impl->output.Found()) r.Output = std::move(*raw);
  }
  return r;
}

Result<ReplicateResponse> ParseReplicateResponse(std::string_view body) {
  ReplicateRecordReader reader;
  reader.Write(body);
  return reader.Finish();
}

boost::json::object ExtractReplicateMetrics(const ReplicateResponse& r) {
  json::object m;
  if (r.Metrics.InputTokenCount != 0 || r.Metrics.OutputTokenCount != 0) {
    m["input_tokens"] = r.Metrics.InputTokenCount;
    m["output_tokens"] = r.Metrics.OutputTokenCount;
  }
  return m;
}

// ---- Create ----

bool ContainsReplicateImageSentinel(const json::value& v) {
  return !everyValue(v, [](const json::value& e) {
    const json::string* s = e.if_string();
    return s == nullptr || !isSentinel(view(*s));
  });
}

std::string ReplicatePredictionBody(const ReplicateJob& job) {
  static const json::object kEmpty;
  const json::object& input = job.Input != nullptr ? *job.Input : kEmpty;
  const bool withVersion = !job.IsOfficialModel && !job.Version.empty();

  std::size_t estimate = 32 + job.Version.size();
  for (const auto& kv : input) estimate += kv.key().size() + 4 + estimateJsonSize(kv.value(), job.ImageB64.size());
  std::string body;
  body.reserve(estimate);

  body.append(R"({"input":)");
  AppendJsonObject(body, input, ImageWriter(job.ImageB64));
  if (withVersion) {
    body.append(R"(,"version":)");
    AppendJsonString(body, job.Version);
  }
  body.push_back('}');
  return body;
}

namespace {

// A reply as far as it arrived.
struct ReplicateReply {
  int status = 0;
  std::string head;  // the first kReplyHead bytes of the body, for error texts
  std::string retryAfter;  // the Retry-After header, when the service sent one
};

// Sends `req` and reads the whole reply body (up to kReplicateMaxReply) into `record`, when given,
// keeping its beginning in `head`. Once the status line is in, a failure to read the rest is no
// error: the reply is judged by its status and what arrived (a cut record fails to parse). The
// error is the exchange's when no status arrived or `ctx` was cancelled.
Result<ReplicateReply> exchangeReply(HttpClient& client, const Context& ctx, const HttpRequest& req,
                                     ReplicateRecordReader* record) {
  ReplicateReply reply;
  std::size_t total = 0;
  bool tooLarge = false;
  bool enough = false;  // the reader ended the body itself: nothing more was needed
  const HeadersFn onHeaders = [&reply](int status, const HttpHeaders& headers) {
    reply.status = status;
    for (const auto& [name, value] : headers) {
      if (EqualFoldASCII(name, "Retry-After")) reply.retryAfter = value;
    }
    return true;
  };
  const BodySink sink = [&](std::string_view chunk) -> Status {
    total += chunk.size();
    if (reply.head.size() < kReplyHead) reply.head.append(chunk.substr(0, kReplyHead - reply.head.size()));
    if (total > kReplicateMaxReply) {
      tooLarge = true;
      return Fail("reply too large");
    }
    const bool recordWantsMore = record != nullptr && record->Write(chunk);
    // Past the head, only a record still being read needs the rest.
    if (!recordWantsMore && reply.head.size() >= kReplyHead) {
      enough = true;
      return Fail("rest of the reply not needed");
    }
    return {};
  };
  Result<HttpResponse> resp = client.Stream(ctx, req, onHeaders, sink);
  if (resp) {
    reply.status = resp->status;
    if (std::string_view ra = resp->Header("Retry-After"); !ra.empty()) reply.retryAfter = ra;
    return reply;
  }
  if (reply.status == 0 || ctx.Cancelled()) return std::unexpected(resp.error());
  if (record != nullptr && tooLarge) record->Abort(StrCat("reply larger than ", kReplicateMaxReply, " bytes"));
  if (record != nullptr && !enough) record->Abort("reply cut short");
  return reply;
}

// The beginning of a reply for an error text: at most 200 bytes and "…", without the key.
std::string excerpt(std::string_view head, const std::string& key) {
  return TruncateText(ScrubSecret(head, key), kBodyExcerpt);
}

}  // namespace

std::string ReplicateCancelAfter() {
  using std::chrono::seconds;
  const seconds longestWatch =
      kReplicateCreateTimeout + ReplicatePollSettings::kMaxAttempts *
                                    (seconds(ReplicatePollSettings::kInterval) + seconds(kReplicatePollTimeout));
  const auto minutes = std::chrono::ceil<std::chrono::minutes>(longestWatch + kCancelAfterMargin);
  return StrCat(minutes.count(), "m");
}

Result<std::string> CreateReplicatePrediction(const Context& ctx, const ReplicateJob& job, const std::string& key,
                                              std::string_view base, const WaitNotice& onWait) {
  HttpRequest req;
  req.method = "POST";
  req.url = job.IsOfficialModel && !job.ModelID.empty() ? StrCat(base, "/models/", job.ModelID, "/predictions")
                                                         : StrCat(base, "/predictions");
  // Only the model id of the job's parameters goes into the path.
  if (auto st = CheckURLEscapes(req.url); !st)
    return std::unexpected(Wrap("build request", st.error()).WithCode(ErrorCode::InvalidRequest));
  req.body = ReplicatePredictionBody(job);
  req.headers = {{"Authorization", authorization(key)},
                 {"Content-Type", "application/json"},
                 {"Prefer", "wait=60"},
                 {"Cancel-After", ReplicateCancelAfter()}};

  log::Info("replicate: creating prediction", {{"model", job.ModelID}, {"official", job.IsOfficialModel}});
  RateWaiter waiter(ctx, RateGateOf("Replicate"), onWait);
  std::unique_ptr<ReplicateRecordReader> record;
  Result<ReplicateReply> reply;
  for (;;) {
    if (!waiter.AwaitGate()) return Fail("cancelled", ErrorKind::Cancelled);
    record = std::make_unique<ReplicateRecordReader>();
    reply = exchangeReply(replicateClient(), ctx, req, record.get());
    if (!reply) {
      Error err = ScrubSecret(Wrap("http post", reply.error()), key);
      if (ctx.Done()) return std::unexpected(std::move(err));
      // Only a request that provably never left is sent again: any other may have started a
      // prediction that a second create would pay for twice.
      if (!err.notSent) {
        log::Warn("replicate: create failed after the request may have reached the service; the service may have "
                  "started the prediction, so it is not sent again",
                  {{"err", err}});
        return std::unexpected(std::move(err));
      }
      const RateWaiter::Outcome next = waiter.AfterNotSent();
      if (next == RateWaiter::Outcome::Cancelled) return Fail("cancelled", ErrorKind::Cancelled);
      if (next == RateWaiter::Outcome::BudgetSpent) return std::unexpected(std::move(err));
      continue;
    }
    if (!IsTryLater(reply->status, reply->retryAfter)) break;
    // Refused for now, not carried out: wait as the service asks and send it again.
    std::optional<Clock::duration> hint = ParseRetryAfter(reply->retryAfter, CurrentWaitClock().WallNow());
    if (!hint) hint = ReplicateBodyWait(reply->head);
    const RateWaiter::Outcome next = waiter.AfterRefusal(hint, reply->status == 429);
    if (next == RateWaiter::Outcome::Cancelled) return Fail("cancelled", ErrorKind::Cancelled);
    if (next == RateWaiter::Outcome::BudgetSpent) {
      return Fail(StrCat("Replicate API error HTTP ", reply->status, ": ", excerpt(reply->head, key)),
                  reply->status == 429 ? ErrorCode::RateLimited : ErrorCode::Service);
    }
  }
  // The request body may be as large as the input image; it is not needed any more.
  std::string().swap(req.body);

  if (reply->status == 401) return Fail("invalid Replicate API key (HTTP 401)", ErrorCode::Auth);
  if (reply->status == 402) return Fail("Replicate account has insufficient credits (HTTP 402)", ErrorCode::Quota);
  if (reply->status >= 400)
    return Fail(StrCat("Replicate API error HTTP ", reply->status, ": ", excerpt(reply->head, key)),
                CodeForHTTPStatus(reply->status));

  Result<ReplicateResponse> rec = record->Finish();
  if (!rec) return std::unexpected(ScrubSecret(Wrap("parse response", rec.error()), key).WithCode(ErrorCode::Service));
  if (rec->ID.empty())
    return Fail(StrCat("no prediction ID in response: ", excerpt(reply->head, key)), ErrorCode::Service);
  log::Info("replicate: prediction created", {{"id", rec->ID}, {"initial_status", ScrubSecret(rec->Status, key)}});
  return std::move(rec->ID);
}

// ---- Poll ----

ReplicateOptions ReplicateOptions::Default() { return {ReplicateBaseURL(), {}}; }

std::string ReplicatePollSettings::TimeoutText() const {
  const double minutes = std::chrono::duration<double>(interval).count() * maxAttempts / 60;
  char minutesText[32];
  std::snprintf(minutesText, sizeof minutesText, "%.0f", minutes);
  return StrCat("timed out after ", maxAttempts, " poll attempts (", minutesText, " min)");
}

Result<ReplicatePollResult> PollReplicatePrediction(const Context& ctx, const std::string& predID,
                                                    const std::string& key, Clock::time_point startTime,
                                                    const ProgressFn& onProgress, const ReplicateOptions& opts) {
  const ReplicatePollSettings& settings = opts.poll;
  const std::string url = StrCat(opts.baseURL, "/predictions/", predID);
  HttpClient pollClient(kReplicatePollTimeout);
  // What the job showed last, repeated while it waits out a refused poll.
  std::string lastStatus = "starting";
  std::int64_t lastPercent = fallbackPercent(0, settings.maxAttempts);
  auto report = [&](Msg m) {
    lastStatus = m.Status;
    lastPercent = m.Percent;
    if (onProgress) onProgress(std::move(m));
  };

  RateWaiter waiter(ctx, RateGateOf("Replicate"), [&](std::string logs) {
    report(ProgressMsg({}, lastStatus, lastPercent, ElapsedStr(startTime), std::move(logs)));
  });

  for (int attempt = 0;; ++attempt) {
    if (attempt >= settings.maxAttempts)
      return std::unexpected(Error(settings.TimeoutText(), ErrorKind::Timeout).WithCode(ErrorCode::Timeout));
    if (ctx.Done()) return Fail("cancelled", ErrorKind::Cancelled);

    HttpRequest req;
    req.url = url;
    // The prediction id in the path is the service's.
    if (auto st = CheckURLEscapes(req.url); !st)
      return std::unexpected(Wrap("build poll request", st.error()).WithCode(ErrorCode::Service));
    req.headers = {{"Authorization", authorization(key)}};

    // A new reader per reply: the parsed record of the last poll is dropped before the next one.
    ReplicateRecordReader record;
    Result<ReplicateReply> reply = exchangeReply(pollClient, ctx, req, &record);
    if (reply && (reply->status == 429 || reply->status >= 500)) {
      // Refused for now, or the service failed: wait and ask again, without spending an attempt.
      std::optional<Clock::duration> hint = ParseRetryAfter(reply->retryAfter, CurrentWaitClock().WallNow());
      if (!hint) hint = ReplicateBodyWait(reply->head);
      const RateWaiter::Outcome next = waiter.AfterRefusal(hint, reply->status == 429);
      if (next == RateWaiter::Outcome::Cancelled) return Fail("cancelled", ErrorKind::Cancelled);
      if (next == RateWaiter::Outcome::Retry) {
        --attempt;
        continue;
      }
      // Past the waiting budget the refused poll counts as one, as any other reply does.
    }
    Result<ReplicateResponse> rec = reply ? record.Finish() : Fail("no reply");
    if (!reply) {
      log::Warn("replicate: poll request failed", {{"attempt", attempt}, {"err", ScrubSecret(reply.error(), key)}});
    } else if (!rec) {
      log::Warn("replicate: poll parse failed", {{"err", ScrubSecret(rec.error(), key)}});
    } else {
      // Any reply that parses is the prediction's state, whatever its HTTP status.
      const int n = attempt + 1;
      std::string elapsed = ElapsedStr(startTime);
      const std::int64_t fallback = fallbackPercent(n, settings.maxAttempts);
      const std::string& status = rec->Status;
      if (status == "succeeded") {
        log::Info("replicate: succeeded", {{"id", predID}, {"attempts", n}, {"elapsed", elapsed}});
        return ReplicatePollResult{std::move(rec->Output), ExtractReplicateMetrics(*rec)};
      }
      if (status == "failed") {
        std::string reason = rec->Error;
        if (reason.empty()) reason = LastNonEmptyLine(rec->Logs);
        if (reason.empty()) reason = "generation failed (no error detail)";
        if (namesNSFW(rec->Error))
          return Fail(ScrubSecret(StrCat("replicate: ", reason), key), ErrorCode::ContentBlocked, "NSFW");
        return Fail(ScrubSecret(StrCat("replicate: ", reason), key), ErrorCode::Service);
      }
      if (status == "canceled") return Fail("cancelled", ErrorKind::Cancelled);
      if (status == "starting") {
        report(ProgressMsg({}, "starting", fallback, std::move(elapsed), "Initialising AI model..."));
      } else if (status == "processing") {
        LogsProgress p = ParseLogsProgress(rec->Logs, fallback, key);
        report(ProgressMsg({}, "processing", p.percent, std::move(elapsed), std::move(p.excerpt)));
      } else {
        // The service's own words, like the logs: they may quote the key back.
        report(ProgressMsg({}, ScrubSecret(status, key), fallback, std::move(elapsed), ""));
      }
    }

    if (!SleepWithCancel(ctx, settings.interval)) return Fail("cancelled", ErrorKind::Cancelled);
  }
}

// ---- Cancel ----

Status CancelReplicatePrediction(std::string_view baseURL, const std::string& predID, const std::string& key) {
  // The job's context has in general ended by now: the cancel gets a deadline of its own.
  return CancelReplicatePrediction(Context::Background().WithTimeout(kCancelTimeout), baseURL, predID, key);
}

Status CancelReplicatePrediction(const Context& ctx, std::string_view baseURL, const std::string& predID,
                                 const std::string& key) {
  HttpRequest req;
  req.method = "POST";
  req.url = StrCat(baseURL, "/predictions/", predID, "/cancel");
  if (auto st = CheckURLEscapes(req.url); !st) return FailWrap("build cancel request", st.error());
  req.headers = {{"Authorization", authorization(key)}};

  Result<ReplicateReply> reply = exchangeReply(replicateCancelClient(), ctx, req, nullptr);
  if (!reply) return std::unexpected(ScrubSecret(Wrap("cancel prediction request", reply.error()), key));

  switch (reply->status) {
    case 200:
    case 201:
    case 202:
    case 204:
    case 404:  // already gone
    case 409:  // already finished
      log::Info("replicate: cancel request sent", {{"prediction_id", predID}, {"status_code", reply->status}});
      return {};
    default:
      return Fail(StrCat("replicate cancel HTTP ", reply->status, ": ", excerpt(reply->head, key)));
  }
}

// ---- The state of a prediction an earlier instance left ----

Result<ReplicatePredictionState> GetReplicatePrediction(const Context& ctx, std::string_view baseURL,
                                                        const std::string& predID, const std::string& key) {
  HttpRequest req;
  req.url = StrCat(baseURL, "/predictions/", predID);
  if (auto st = CheckURLEscapes(req.url); !st) return FailWrap("build poll request", st.error());
  req.headers = {{"Authorization", authorization(key)}};
  ReplicateRecordReader record;
  HttpClient& client = replicateCancelClient();  // 10 s, like a cancel: settling asks one thing at a time
  Result<ReplicateReply> reply = exchangeReply(client, ctx, req, &record);
  if (!reply) return std::unexpected(ScrubSecret(Wrap("get prediction", reply.error()), key));
  ReplicatePredictionState out;
  out.httpStatus = reply->status;
  if (Result<ReplicateResponse> rec = record.Finish()) out.record = std::move(*rec);
  return out;
}

// ---- Texts ----

LogsProgress ParseLogsProgress(std::string_view logs, std::int64_t fallbackPct, std::string_view secret) {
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
  // The key goes before the cut, so that the cut cannot leave a piece of it; a beginning of the key
  // that the text held without the rest, and that the cut leaves at the end, goes after it.
  if (!secret.empty()) out.excerpt = ScrubSecret(out.excerpt, secret);
  if (out.excerpt.size() > kLogsExcerpt) {
    out.excerpt = TruncateText(out.excerpt, kLogsExcerpt);
    if (!secret.empty()) out.excerpt = ScrubSecret(out.excerpt, secret);
  }
  return out;
}

std::string LastNonEmptyLine(std::string_view logs) {
  const std::vector<std::string_view> lines = splitLines(TrimSpace(logs));
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string_view line = TrimSpace(*it);
    if (!line.empty()) return std::string(line);
  }
  return "";
}

std::string TruncateText(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  return StrCat(s.substr(0, n), "…");
}

}  // namespace sidecar
