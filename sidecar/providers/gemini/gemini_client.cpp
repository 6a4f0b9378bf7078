// The generateContent call and the readers of its reply.
#include <strings.h>
#include <sys/mman.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/memory_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include "sidecar/base/os.hpp"
#include "sidecar/base/params.hpp"
#include "sidecar/base/scrub.hpp"
#include "sidecar/base/text.hpp"
#include "sidecar/http/http_client.hpp"
#include "sidecar/http/url.hpp"
#include "sidecar/providers/gemini/gemini.hpp"
#include "sidecar/providers/rate_limit.hpp"

namespace sidecar {
namespace json = boost::json;
namespace {

// The biggest reply a model gives is an image or two in base64, a few tens of MiB; past this the
// service is broken or hostile, and its reply is not held.
constexpr std::size_t kMaxGeminiReply = std::size_t{64} << 20;

std::string_view kindName(json::kind k) {
  switch (k) {
    case json::kind::array: return "array";
    case json::kind::string: return "string";
    case json::kind::bool_: return "boolean";
    default: return "number";
  }
}

// Where replies are parsed into: the default heap, with large blocks advised onto huge pages before
// they are first touched.
class ReplyMemory final : public json::memory_resource {
  // Size and alignment are not passed on: Boost.JSON does not always hand a block back with the
  // values it asked for, and never needs more than the default alignment (its own default resource
  // ignores both the same way).
  void* do_allocate(std::size_t n, std::size_t /*align*/) override {
    void* block = ::operator new(n);
    AdviseHugePages(block, n);
    return block;
  }
  void do_deallocate(void* block, std::size_t, std::size_t) override { ::operator delete(block); }
  bool do_is_equal(const json::memory_resource& other) const noexcept override { return this == &other; }
};

json::storage_ptr replyStorage() {
  static ReplyMemory memory;  // stateless; lives as long as the process
  return json::storage_ptr(&memory);
}

}  // namespace

HttpClient& GeminiClient() {
  static HttpClient client(kGeminiCallLimit);
  return client;
}

Result<json::object> DecodeGeminiReply(int status, std::string_view body) {
  json::error_code ec;
  json::value decoded = json::parse(body, ec, replyStorage());
  // An error page that is not JSON still says by its status what kind of failure it was.
  const ErrorCode unreadable = status >= 400 ? CodeForHTTPStatus(status) : ErrorCode::Service;
  if (ec) return Fail(StrCat("decode Gemini API response: ", ec.message()), unreadable);
  if (decoded.is_null()) decoded.emplace_object();
  if (!decoded.is_object())
    return Fail(StrCat("decode Gemini API response: reply is a JSON ", kindName(decoded.kind()), ", not an object"),
                unreadable);
  // Moved, not copied: the object keeps the members and the memory they live in.
  json::object resp = std::move(decoded.get_object());
  if (status < 400) return resp;
  if (std::optional<std::string> apiErr = ExtractGeminiAPIError(resp))
    return Fail(StrCat("Gemini API error: ", *apiErr), GeminiErrorCode(status, resp));
  return Fail(StrCat("Gemini API returned HTTP ", status), GeminiErrorCode(status, resp));
}

std::string GeminiBaseURL() {
  return ServiceBaseURL("ORVANE_GEMINI_BASE_URL", "https://generativelanguage.googleapis.com/v1beta/models");
}

GeminiOptions GeminiOptions::Default() { return {GeminiBaseURL()}; }

Result<json::object> CallGemini(const Context& ctx, std::string_view baseURL, std::string_view key,
                                std::string_view modelID, std::string body, const WaitNotice& onWait) {
  Result<json::object> out = [&]() -> Result<json::object> {
    HttpRequest req;
    req.method = "POST";
    // The key is escaped: "+", "&" or "#" in it would otherwise change what the URL says.
    req.url = StrCat(baseURL, "/", modelID, ":generateContent?key=", QueryEscape(key));
    if (Status sendable = CheckSendableURL(req.url); !sendable)
      return FailWrap("build Gemini request", sendable.error());
    req.headers = {{"Content-Type", "application/json"}};
    req.body = std::move(body);

    // The reply goes into a buffer sized from its announced length and backed by huge pages, as
    // the parsed copy of it is.
    std::string replyBody;
    const HeadersFn onHeaders = [&replyBody](int, const HttpHeaders& headers) {
      for (const auto& [name, value] : headers) {
        std::size_t announced = 0;
        if (name.size() != 14 || strcasecmp(name.c_str(), "Content-Length") != 0) continue;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), announced);
        if (ec == std::errc() && end == value.data() + value.size() && announced <= kMaxGeminiReply) {
          replyBody.reserve(announced);
          AdviseHugePages(replyBody.data(), replyBody.capacity());
        }
      }
      return true;
    };
    const BodySink collect = [&replyBody](std::string_view chunk) -> Status {
      if (replyBody.size() + chunk.size() > kMaxGeminiReply)
        return Fail(StrCat("the Gemini reply is larger than the ", kMaxGeminiReply >> 20, " MiB a reply may be"),
                    ErrorCode::Service);
      replyBody.append(chunk);
      return {};
    };
    RateWaiter waiter(ctx, RateGateOf("Gemini"), onWait);
    int status = 0;
    for (;;) {
      if (!waiter.AwaitGate()) return FailCancelled();
      replyBody.clear();
      Result<HttpResponse> resp = GeminiClient().Stream(ctx, req, onHeaders, collect);
      if (!resp) {
        // Sent again only when it provably never left, as the other services' creates are: a call
        // that may have reached the service is paid for, whatever became of its answer.
        if (!resp.error().notSent || ctx.Done()) return FailWrap("call Gemini API", resp.error());
        const RateWaiter::Outcome next = waiter.AfterNotSent();
        if (next == RateWaiter::Outcome::Cancelled) return FailCancelled();
        if (next == RateWaiter::Outcome::BudgetSpent) return FailWrap("call Gemini API", resp.error());
        // The failed exchange may have left a broken connection in the pool.
        GeminiClient().CloseIdleConnections();
        continue;
      }
      status = resp->status;
      const std::string_view retryAfter = resp->Header("Retry-After");
      if (!IsTryLater(resp->status, retryAfter)) break;
      // Refused for now, unless a per-day quota is spent: that does not come back soon.
      json::error_code ec;
      const json::value refusal = json::parse(replyBody, ec);
      const json::object* refusalObj = ec ? nullptr : refusal.if_object();
      if (refusalObj != nullptr && IsGeminiPerDayQuota(*refusalObj)) return DecodeGeminiReply(resp->status, replyBody);
      std::optional<Clock::duration> hint = ParseRetryAfter(retryAfter, CurrentWaitClock().WallNow());
      if (!hint && refusalObj != nullptr) hint = GeminiRetryDelay(*refusalObj);
      const RateWaiter::Outcome next = waiter.AfterRefusal(hint, resp->status == 429);
      if (next == RateWaiter::Outcome::Cancelled) return FailCancelled();
      if (next == RateWaiter::Outcome::BudgetSpent) {
        Result<json::object> refused = DecodeGeminiReply(resp->status, replyBody);
        if (refused || resp->status != 429) return refused;
        return std::unexpected(std::move(refused.error()).WithCode(ErrorCode::RateLimited));
      }
    }
    req.body = std::string();  // the request body is not needed while the reply is decoded
    return DecodeGeminiReply(status, replyBody);
  }();
  if (!out) out = std::unexpected(ScrubSecret(std::move(out.error()), key));
  return out;
}

std::optional<std::string> ExtractGeminiAPIError(const json::object& resp) {
  const json::value* err = resp.if_contains("error");
  if (err == nullptr || !err->is_object()) return std::nullopt;
  const json::value* msg = err->get_object().if_contains("message");
  if (msg != nullptr && msg->is_string() && !msg->get_string().empty()) return std::string(msg->get_string());
  return std::string("unknown Gemini API error");
}

namespace {

// Finish reasons that mean a filter withheld the answer, rather than that the model made none.
bool isBlockingFinish(std::string_view reason) {
  for (std::string_view blocked : {"SAFETY", "IMAGE_SAFETY", "PROHIBITED_CONTENT", "IMAGE_PROHIBITED_CONTENT",
                                   "BLOCKLIST", "SPII", "RECITATION", "IMAGE_RECITATION"}) {
    if (reason == blocked) return true;
  }
  return false;
}

std::string_view textOf(const json::object& obj, std::string_view key) {
  const json::value* v = obj.if_contains(key);
  return v != nullptr && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

}  // namespace

ErrorCode GeminiErrorCode(int status, const json::object& resp) {
  const json::value* err = resp.if_contains("error");
  if (status < 400 && err != nullptr && err->is_object()) {
    // A successful answer carrying an error: its own code says which.
    if (const json::value* code = err->get_object().if_contains("code"); code != nullptr && code->is_number())
      status = static_cast<int>(ToInt(*code));
  }
  bool badKey = false;
  VisitGeminiErrorDetails(resp, "google.rpc.ErrorInfo", [&](const json::object& info) {
    badKey = badKey || textOf(info, "reason") == "API_KEY_INVALID";
  });
  if (badKey) return ErrorCode::Auth;
  if (status == 429) {
    // A per-day quota does not come back soon; a per-minute one is a rate limit.
    return IsGeminiPerDayQuota(resp) ? ErrorCode::Quota : ErrorCode::RateLimited;
  }
  if (status < 400) return ErrorCode::Service;
  return CodeForHTTPStatus(status);
}

Error GeminiEmptyReplyError(const json::object& resp, std::string message) {
  Error e(std::move(message));
  if (const json::value* feedback = resp.if_contains("promptFeedback"); feedback != nullptr && feedback->is_object()) {
    // Only a blocked prompt has a block reason, whatever its value.
    if (std::string_view reason = textOf(feedback->get_object(), "blockReason"); !reason.empty())
      return std::move(e).WithCode(ErrorCode::ContentBlocked, std::string(reason));
  }
  if (const json::value* candidates = resp.if_contains("candidates"); candidates != nullptr && candidates->is_array()) {
    for (const json::value& c : candidates->get_array()) {
      const json::object* cand = c.if_object();
      std::string_view reason = cand != nullptr ? textOf(*cand, "finishReason") : std::string_view();
      if (reason.empty()) continue;
      // The service's own words on why, when it gives them.
      if (std::string_view why = textOf(*cand, "finishMessage"); !why.empty()) e.message = StrCat(e.message, ": ", why);
      return std::move(e).WithCode(isBlockingFinish(reason) ? ErrorCode::ContentBlocked : ErrorCode::Service,
                                   std::string(reason));
    }
  }
  return std::move(e).WithCode(ErrorCode::Service);
}

std::optional<Error> GeminiWithheldReply(const json::object& resp, std::string message) {
  bool withheld = false;
  if (const json::value* feedback = resp.if_contains("promptFeedback"); feedback != nullptr && feedback->is_object())
    withheld = !textOf(feedback->get_object(), "blockReason").empty();
  if (const json::value* candidates = resp.if_contains("candidates"); candidates != nullptr && candidates->is_array()) {
    for (const json::value& c : candidates->get_array()) {
      const json::object* cand = c.if_object();
      if (cand != nullptr && isBlockingFinish(textOf(*cand, "finishReason"))) withheld = true;
    }
  }
  if (!withheld) return std::nullopt;
  return GeminiEmptyReplyError(resp, std::move(message));
}

void VisitGeminiParts(const json::object& resp, const std::function<bool(const json::object& part)>& visit) {
  const json::value* candidates = resp.if_contains("candidates");
  if (candidates == nullptr || !candidates->is_array()) return;
  for (const json::value& candidate : candidates->get_array()) {
    const json::object* cand = candidate.if_object();
    const json::value* content = cand != nullptr ? cand->if_contains("content") : nullptr;
    const json::object* contentObj = content != nullptr ? content->if_object() : nullptr;
    const json::value* parts = contentObj != nullptr ? contentObj->if_contains("parts") : nullptr;
    if (parts == nullptr || !parts->is_array()) continue;
    for (const json::value& part : parts->get_array()) {
      const json::object* partObj = part.if_object();
      if (partObj == nullptr) continue;
      // A thought is the model's working, not its answer.
      if (const json::value* thought = partObj->if_contains("thought");
          thought != nullptr && thought->is_bool() && thought->get_bool())
        continue;
      if (visit(*partObj)) return;
    }
  }
}

Result<std::string> ExtractGeminiText(const json::object& resp) {
  constexpr std::string_view kNoText = "failed to extract text from Gemini response";
  // A filter that stopped the answer may leave the part it cut off: that is no answer.
  if (std::optional<Error> withheld = GeminiWithheldReply(resp, std::string(kNoText)))
    return std::unexpected(std::move(*withheld));
  std::optional<std::string> found;
  VisitGeminiParts(resp, [&found](const json::object& part) {
    const json::value* text = part.if_contains("text");
    if (text == nullptr || !text->is_string() || text->get_string().empty()) return false;
    found = std::string(text->get_string());
    return true;
  });
  if (!found) return std::unexpected(GeminiEmptyReplyError(resp, std::string(kNoText)));
  return std::move(*found);
}

std::optional<json::object> ExtractGeminiUsageMetrics(const json::object& resp) {
  const json::value* usage = resp.if_contains("usageMetadata");
  if (usage == nullptr || !usage->is_object()) return std::nullopt;
  json::object metrics;
  if (const json::value* n = usage->get_object().if_contains("promptTokenCount")) metrics["input_tokens"] = ToInt(*n);
  if (const json::value* n = usage->get_object().if_contains("candidatesTokenCount"))
    metrics["output_tokens"] = ToInt(*n);
  if (metrics.empty()) return std::nullopt;
  return metrics;
}

void VisitGeminiErrorDetails(const json::object& reply, std::string_view type,
                             const std::function<void(const json::object&)>& visit) {
  const json::value* err = reply.if_contains("error");
  const json::value* details = err != nullptr && err->is_object() ? err->get_object().if_contains("details") : nullptr;
  if (details == nullptr || !details->is_array()) return;
  for (const json::value& d : details->get_array()) {
    const json::object* o = d.if_object();
    const json::value* t = o != nullptr ? o->if_contains("@type") : nullptr;
    if (t == nullptr || !t->is_string() || !std::string_view(t->get_string()).ends_with(type)) continue;
    visit(*o);
  }
}

std::optional<Clock::duration> GeminiRetryDelay(const json::object& reply) {
  std::optional<Clock::duration> out;
  VisitGeminiErrorDetails(reply, "google.rpc.RetryInfo", [&out](const json::object& info) {
    const json::value* delay = info.if_contains("retryDelay");
    if (out || delay == nullptr || !delay->is_string()) return;
    std::string_view text = delay->get_string();
    if (!text.ends_with('s')) return;
    text.remove_suffix(1);
    out = ParseWaitSeconds(text);
  });
  return out;
}

bool IsGeminiPerDayQuota(const json::object& reply) {
  bool perDay = false;
  VisitGeminiErrorDetails(reply, "google.rpc.QuotaFailure", [&perDay](const json::object& failure) {
    const json::value* violations = failure.if_contains("violations");
    if (violations == nullptr || !violations->is_array()) return;
    for (const json::value& v : violations->get_array()) {
      const json::object* o = v.if_object();
      if (o == nullptr) continue;
      for (std::string_view member : {"quotaId", "quotaMetric"}) {
        const json::value* id = o->if_contains(member);
        if (id != nullptr && id->is_string() && ContainsFoldASCII(std::string_view(id->get_string()), "perday"))
          perDay = true;
      }
    }
  });
  return perDay;
}

}  // namespace sidecar
