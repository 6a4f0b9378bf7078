// The generateContent call and the readers of its reply.
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "sidecar/gemini.hpp"
#include "sidecar/http_client.hpp"
#include "sidecar/params.hpp"
#include "sidecar/text.hpp"

namespace sidecar {
namespace json = boost::json;
namespace {

// The only caller handles objects and null itself, so the default branch stands for the numeric
// kinds: a body of 3 is reported as "number".
std::string_view kindName(json::kind k) {
  switch (k) {
    case json::kind::array: return "array";
    case json::kind::string: return "string";
    case json::kind::bool_: return "boolean";
    default: return "number";
  }
}

// Why the request URL cannot be sent, if it cannot: the transport would fail on it later with a
// less telling text.
std::optional<std::string> urlFault(std::string_view url) {
  for (char c : url) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters;
    // the cast lets them through.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return "invalid character in URL";
  }
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return "missing protocol scheme";
  const std::string_view scheme = url.substr(0, sep);
  if (scheme != "http" && scheme != "https") return StrCat("unsupported protocol scheme ", GoQuote(scheme));
  const std::string_view rest = url.substr(sep + 3);
  if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') return "missing host";
  return std::nullopt;
}

// Removes every occurrence of `needle`; true when something was removed.
bool eraseAll(std::string& text, std::string_view needle) {
  bool removed = false;
  // The search resumes at the cut and never looks back, so a match formed across the cut stays:
  // taking "ab" out of "aabb" leaves "ab". The needle must not be empty, as it would match
  // forever.
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at)) {
    text.erase(at, needle.size());
    removed = true;
  }
  return removed;
}

}  // namespace

// The client is built on the first call and then shared by all callers, under one time limit.
HttpClient& geminiClient() {
  static HttpClient client(kGeminiCallLimit);
  return client;
}

std::string scrubGeminiKey(std::string text, std::string_view key) {
  // An empty needle would keep eraseAll from ever returning.
  if (key.empty()) return text;
  const std::string escaped = QueryEscape(key);
  // Removing one occurrence can join the pieces around it into a new one, so repeat until none is left.
  for (bool removed = true; removed;) {
    removed = eraseAll(text, escaped);
    // The call stands left of the || so that the raw key is searched for on every pass, even when
    // the escaped form was just removed. Each pass that repeats the loop has shortened the text,
    // so it ends.
    removed = eraseAll(text, key) || removed;
  }
  return text;
}

// The body is parsed before the status is looked at, so an HTML page sent with a 502 is reported
// as a decode error, without its status. A null body counts as an empty object: with a 502 it
// yields "Gemini API returned HTTP 502", with a 200 it succeeds.
Result<json::object> decodeGeminiReply(int status, std::string_view body) {
  json::error_code ec;
  json::value decoded = json::parse(body, ec);
  if (ec) return Fail(StrCat("decode Gemini API response: ", ec.message()));
  json::object resp;
  if (json::object* obj = decoded.if_object()) {
    resp = std::move(*obj);  // same memory resource: the members are taken over, not copied
  } else if (!decoded.is_null()) {
    return Fail(StrCat("decode Gemini API response: reply is a JSON ", kindName(decoded.kind()), ", not an object"));
  }
  // Below 400 the object is passed on as it is, even if it has an "error" member.
  if (status < 400) return resp;
  if (std::optional<std::string> apiErr = extractGeminiAPIError(resp)) return Fail(StrCat("Gemini API error: ", *apiErr));
  return Fail(StrCat("Gemini API returned HTTP ", status));
}

Result<json::object> callGemini(const Context& ctx, std::string_view key, std::string_view modelID, std::string body) {
  // The lambda gives every failure a single way out, so that the key is removed from the message
  // in one place below. The URL quoted in the build error and any text the transport or the
  // service supplies all pass through it.
  Result<json::object> out = [&]() -> Result<json::object> {
    HttpRequest req;
    req.method = "POST";
    // The key is escaped: "+", "&" or "#" in it would otherwise change what the URL says.
    req.url = StrCat(GeminiBaseURL(), "/", modelID, ":generateContent?key=", QueryEscape(key));
    if (std::optional<std::string> fault = urlFault(req.url))
      return Fail(StrCat("build Gemini request: parse ", GoQuote(req.url), ": ", *fault));
    req.headers = {{"Content-Type", "application/json"}};
    req.body = std::move(body);

    Result<HttpResponse> resp = geminiClient().Do(ctx, req);
    if (!resp) return FailWrap("call Gemini API", resp.error());
    req.body = std::string();  // the request body is not needed while the reply is decoded
    return decodeGeminiReply(resp->status, resp->body);
  }();
  if (!out) out.error().message = scrubGeminiKey(std::move(out.error().message), key);
  return out;
}

// Returns nullopt when "error" is absent or not an object, which makes decodeGeminiReply fall back
// to the HTTP status. An error object without a usable message still counts as an error and gets a
// generic text.
std::optional<std::string> extractGeminiAPIError(const json::object& resp) {
  const json::value* err = resp.if_contains("error");
  if (err == nullptr || !err->is_object()) return std::nullopt;
  const json::value* msg = err->get_object().if_contains("message");
  if (msg != nullptr && msg->is_string() && !msg->get_string().empty()) return std::string(msg->get_string());
  return std::string("unknown Gemini API error");
}

// Returns the first non-empty text in reply order and does not join parts: texts "", "a" and "b"
// give "a".
Result<std::string> extractGeminiText(const json::object& resp) {
  const json::value* candidates = resp.if_contains("candidates");
  if (candidates != nullptr && candidates->is_array()) {
    for (const json::value& cand : candidates->get_array()) {
      const json::object* candObj = cand.if_object();
      const json::value* content = candObj != nullptr ? candObj->if_contains("content") : nullptr;
      const json::value* parts = content != nullptr && content->is_object() ? content->get_object().if_contains("parts")
                                                                             : nullptr;
      // A candidate of an unexpected shape is passed over, so a later one can still supply the
      // text.
      if (parts == nullptr || !parts->is_array()) continue;
      for (const json::value& part : parts->get_array()) {
        const json::object* partObj = part.if_object();
        const json::value* text = partObj != nullptr ? partObj->if_contains("text") : nullptr;
        if (text != nullptr && text->is_string() && !text->get_string().empty()) return std::string(text->get_string());
      }
    }
  }
  return Fail("failed to extract text from Gemini response");
}

std::optional<json::object> extractGeminiUsageMetrics(const json::object& resp) {
  const json::value* usage = resp.if_contains("usageMetadata");
  if (usage == nullptr || !usage->is_object()) return std::nullopt;
  json::object metrics;
  // A count missing from the reply leaves its key out instead of reporting zero.
  if (const json::value* n = usage->get_object().if_contains("promptTokenCount")) metrics["input_tokens"] = toInt(*n);
  if (const json::value* n = usage->get_object().if_contains("candidatesTokenCount")) metrics["output_tokens"] = toInt(*n);
  // Callers get either nullopt or an object with at least one count, never an empty one.
  if (metrics.empty()) return std::nullopt;
  return metrics;
}

}  // namespace sidecar
