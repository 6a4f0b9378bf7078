/*
 * Checks the Gemini provider from its small choosers up to whole jobs. Table-driven tests feed
 * JSON literals to the functions that pick a model, size, ratio and mode, and to the readers that
 * pull text, images, usage figures and errors out of a reply. Two fixtures then go over HTTP to a
 * local fake server: one calls CallGemini directly, the other runs RunGeminiGeneration with
 * preferences written to a temporary folder and records the progress messages. A test sets a route
 * first, then runs, then inspects the request the server received. The recorded messages are
 * shared state behind a mutex, and tests that loop over cases and look at progress clear them
 * before each run.
 */
#include "sidecar/providers/gemini/gemini.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "fakes/fake_http_server.hpp"
#include "fakes/instant_waits.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/provider_run.hpp"
#include "fakes/raw_http.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/wait.hpp"
#include "sidecar/base/json_write.hpp"
#include "sidecar/base/preferences.hpp"
#include "sidecar/base/scrub.hpp"
#include "sidecar/base/text.hpp"
#include "sidecar/http/url.hpp"
#include "sidecar/providers/images.hpp"

namespace sidecar {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using ::testing::ElementsAre;
using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;
using ::testing::HasSubstr;
using testing::InstantWaits;
using testing::kMaxTestWait;
using testing::LogCapture;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing::ReadFile;
using testing::ScopedNoRateWaits;
using ::testing::StartsWith;
using testing::TempDir;

// The tables below show the pro model as the fallback when no known name matches. The flash model
// takes four more ratios (1:4, 1:8, 4:1, 8:1) and more reference images.
constexpr std::string_view kProModel = "gemini-3-pro-image-preview";
constexpr std::string_view kFlashModel = "gemini-3.1-flash-image-preview";
// A key holding every character that would change a URL's meaning if it went in unescaped.
constexpr std::string_view kAwkwardKey = "a+b&c#d/e f?g=h%";

// Parses a JSON literal that must be an object. ADD_FAILURE marks the test failed without leaving
// it, which a function returning a value needs, so a bad literal continues as an empty object.
json::object obj(std::string_view text) {
  json::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) ADD_FAILURE() << "bad test JSON: " << text;
  return v.is_object() ? v.as_object() : json::object{};
}

// The generator is seeded explicitly, so the same length and seed give the same bytes on each run.
// The cast keeps the low byte of each number, so the content can include zero bytes and values
// that are not valid text.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// Undoes query escaping: "%2B" becomes '+', while a bare '+' becomes a space. An escaped plus is
// appended directly, so it is not turned into a space afterwards. std::stoi throws if the first
// character after '%' is not a hex digit.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Two characters must follow the percent sign. For "%41" the size is 3 and i is 0, so 2 < 3
    // holds; a '%' nearer the end is copied as it stands.
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i] == '+' ? ' ' : s[i]);
    }
  }
  return out;
}

// The value of one member of a query string, decoded.
std::optional<std::string> queryValue(std::string_view query, std::string_view name) {
  // Walks the pairs from left to right and returns the first whose decoded name matches. A name
  // without '=' yields an empty string, which stays distinct from nullopt for a name that is not
  // there.
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The first '=' splits the pair, so a value may hold further ones. Without any, find gives
    // npos and the substr below takes the whole pair as the name.
    const std::size_t eq = pair.find('=');
    if (percentDecode(pair.substr(0, eq)) == name)
      return eq == std::string_view::npos ? std::string() : percentDecode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// The path under which the fake server must be routed. It has to agree with the "/v1beta/models"
// base that the fixtures hand to the provider, or the request finds no route.
std::string generatePath(std::string_view model) { return StrCat("/v1beta/models/", model, ":generateContent"); }

// A reply carrying one image (after a text part, which must be skipped) and usage figures.
std::string imageReply(std::string_view bytes, std::string_view mimeType) {
  // The raw string stops right after "mimeType": so that AppendJsonString can write the quoted,
  // escaped value; the data member is added the same way. The counts 12 and 1290 are the ones the
  // metrics checks expect back.
  std::string body = R"({"candidates":[{"content":{"parts":[{"text":"here it is"},{"inlineData":{"mimeType":)";
  AppendJsonString(body, mimeType);
  body += R"(,"data":)";
  AppendJsonString(body, Base64Encode(bytes));
  body += R"(}}]}}],"usageMetadata":{"promptTokenCount":12,"candidatesTokenCount":1290}})";
  return body;
}

// ---- Model and request settings ----

TEST(GeminiImageModelTest, ModelNameChoosesModelRatiosAndReferenceLimit) {
  // The lists are compared as whole vectors, so the order counts as well as the content. Order
  // matters to the provider too, since NearestRatio keeps the earlier of two equally near entries.
  const std::vector<std::string> flashRatios = {"1:1", "1:4", "1:8", "2:3", "3:2",  "3:4",  "4:1",
                                                "4:3", "4:5", "5:4", "8:1", "9:16", "16:9", "21:9"};
  const std::vector<std::string> proRatios = {"1:1", "2:3", "3:2", "3:4", "4:3", "4:5", "5:4", "9:16", "16:9", "21:9"};
  struct Case {
    std::string_view params;
    std::string_view wantModel;
    const std::vector<std::string>* wantRatios;
  };
  // The ~ delimiter is needed wherever the JSON contains a parenthesis followed by a quote, as in
  // (Gemini)", because that pair would end a plain raw string early.
  const Case cases[] = {
      {R"~({"model":"Nano Banana 2 (Gemini)"})~", kFlashModel, &flashRatios},
      {R"({"model":"  Nano Banana 2 (Gemini) fast "})", kFlashModel, &flashRatios},
      {R"~({"model":"nano banana 2 (gemini)"})~", kProModel, &proRatios},  // letter case counts
      {R"~({"model":"Nano Banana Pro (Gemini)"})~", kProModel, &proRatios},
      {R"({"model":""})", kProModel, &proRatios},
      {R"({"model":7})", kProModel, &proRatios},
      {R"({})", kProModel, &proRatios},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    GeminiImageModel m = ChooseGeminiImageModel(obj(c.params));
    EXPECT_EQ(m.modelID, c.wantModel);
    EXPECT_EQ(m.supported, *c.wantRatios);
  }
}

// The input is trimmed, no-break spaces included, and letter case is ignored; what remains must be
// exactly 1K, 2K or 4K. Anything else falls back to 2K, so "4 K" with an inner space and "1KB"
// both give 2K rather than a near match.
TEST(GeminiImageModelTest, NormalizeImageSize) {
  struct Case {
    std::string_view raw;
    std::string_view want;
  };
  const Case cases[] = {{"1K", "1K"}, {"1k", "1K"},   {" 4k\t", "4K"}, {"4K", "4K"},  {"2K", "2K"},
                        {"3K", "2K"}, {"2048", "2K"}, {"", "2K"},      {"4 K", "2K"}, {"\u00a04k\u00a0", "4K"},
                        {"k4", "2K"}, {"1KB", "2K"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(NormalizeGeminiImageSize(c.raw), c.want);
  }
}

// The order of choice is the explicit ratio, the detected ratio's text, the detected width and
// height, and finally 1:1. Unlike the detected text, the explicit value is trimmed. For 1000 by
// 110 the quotient is about 9.09, and the flash list has 8:1 as its nearest entry. Two negative
// sides are refused even though their quotient would be positive.
TEST(GeminiImageModelTest, ChooseAspectRatio) {
  struct Case {
    std::string_view params;
    std::string_view want;
  };
  const Case cases[] = {
      // An explicit ratio the model supports wins; one it does not support is ignored, not approximated.
      {R"~({"model":"Nano Banana 2 (Gemini)","aspectRatio":"8:1"})~", "8:1"},
      {R"({"aspectRatio":"8:1"})", "1:1"},
      {R"({"aspectRatio":"8:1","detectedAspectRatio":{"width":320,"height":180}})", "16:9"},
      {R"({"aspectRatio":" 3:2 "})", "3:2"},
      {R"({"aspectRatio":"   ","detectedAspectRatio":{"ratioString":"3:4"}})", "3:4"},
      // The detected ratio: its text first (untrimmed), then width and height.
      {R"({"detectedAspectRatio":{"ratioString":"4:5","width":320,"height":180}})", "4:5"},
      {R"({"detectedAspectRatio":{"ratioString":" 4:5","width":320,"height":180}})", "16:9"},
      {R"({"detectedAspectRatio":{"ratioString":"8:1","width":180,"height":320}})", "9:16"},
      {R"({"detectedAspectRatio":{"width":200,"height":100}})", "16:9"},  // 0.22 from 16:9, 0.33 from 21:9
      {R"({"detectedAspectRatio":{"width":200.0,"height":100.0}})", "16:9"},
      {R"({"detectedAspectRatio":{"width":0,"height":100}})", "1:1"},
      {R"({"detectedAspectRatio":{"width":-320,"height":-180}})", "1:1"},
      {R"({"detectedAspectRatio":{"width":"320","height":180}})", "1:1"},
      {R"({"detectedAspectRatio":"16:9"})", "1:1"},
      {R"~({"model":"Nano Banana 2 (Gemini)","detectedAspectRatio":{"width":1000,"height":110}})~", "8:1"},
      {R"({})", "1:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    const json::object params = obj(c.params);
    // The supported list comes from the same params, so a case's model name decides whether its
    // ratio is accepted: 8:1 passes with the flash name and falls through to the next choice
    // without it.
    EXPECT_EQ(ChooseGeminiAspectRatio(params, ChooseGeminiImageModel(params).supported), c.want);
  }
}

// Distance is the absolute difference between the actual quotient and width divided by height.
// With 1.0 against 1:2 and 3:2 both distances are 0.5, so the first listed wins. A zero height or
// a wrong number of colons drops the entry, and when no entry is usable the answer is 1:1.
TEST(GeminiImageModelTest, NearestRatio) {
  struct Case {
    double actual;
    std::vector<std::string> supported;
    std::string_view want;
  };
  // In the row for 5.0, "2:1" is 3 away and "x:1", read as 0, is 5 away. Had "5:1:1" or "5" been
  // read as 5 it would have won at distance 0, so the row proves that both are skipped.
  const Case cases[] = {
      {16.0 / 9, {"1:1", "16:9", "21:9"}, "16:9"},
      {1.0, {"1:2", "3:2"}, "1:2"},  // equally far: the earlier stays
      {1.0, {"3:2", "1:2"}, "3:2"},
      {5.0, {"2:1", "1:0", "5:1:1", "5", "x:1"}, "2:1"},  // malformed entries are skipped or read as 0
      {0.1, {"x:1", "2:1"}, "x:1"},                       // "x" reads as 0, which is nearest
      {3.0, {}, "1:1"},
      {3.0, {"7:0", "nonsense"}, "1:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.actual);
    EXPECT_EQ(NearestRatio(c.actual, c.supported), c.want);
  }
}

// The limit, 9 entries for pro and 13 for flash, applies to entries looked at and not to parts
// produced. With 12 entries on pro and the second one empty, REF0 to REF8 are examined and 8 parts
// come out; REF9 does not move up to fill the gap.
TEST(GeminiImageModelTest, ReferencePartsCountEveryExaminedEntry) {
  // Builds n numbered data URLs so that the last part tells how far the reading went. The tweaks
  // overwrite index 1, so they need n to be at least 2.
  auto entries = [](int n, std::string_view tweak) {
    json::array a;
    for (int i = 0; i < n; ++i) a.emplace_back(StrCat("data:image/png;base64,REF", i));
    if (tweak == "second-empty") a[1] = "";
    if (tweak == "second-number") a[1] = 5;
    if (tweak == "second-no-comma") a[1] = "data:image/png;base64";
    return json::object{{"referenceFilesBase64", std::move(a)}};
  };
  struct Case {
    std::string_view name;
    json::object params;
    std::string_view model;
    std::size_t wantParts;
    std::string_view wantLast;  // data of the last part: the last entry examined
  };
  const Case cases[] = {
      {"pro, 12 entries", entries(12, ""), kProModel, 9, "REF8"},
      {"pro, 12 entries, second empty", entries(12, "second-empty"), kProModel, 8, "REF8"},
      {"pro, second not a text", entries(12, "second-number"), kProModel, 8, "REF8"},
      {"pro, second a data URL without comma", entries(12, "second-no-comma"), kProModel, 8, "REF8"},
      {"flash, 14 entries", entries(14, ""), kFlashModel, 13, "REF12"},
      {"flash, 14 entries, second empty", entries(14, "second-empty"), kFlashModel, 12, "REF12"},
      {"flash, 3 entries", entries(3, ""), kFlashModel, 3, "REF2"},
      {"not an array", obj(R"({"referenceFilesBase64":"data:image/png;base64,AAAA"})"), kProModel, 0, ""},
      {"missing", json::object{}, kProModel, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<GeminiInlinePart> parts = BuildGeminiReferenceParts(c.params, c.model);
    ASSERT_EQ(parts.size(), c.wantParts);
    // The cases that expect no parts end here, because front and back on an empty vector are
    // undefined.
    if (parts.empty()) continue;
    EXPECT_EQ(parts.front().data, "REF0");
    EXPECT_EQ(parts.front().mimeType, "image/png");
    EXPECT_EQ(parts.back().data, c.wantLast);
  }
}

// The MIME type is what stands between "data:" and the first semicolon or comma, and the data is
// what follows the comma. The third entry has no ";base64" marker and its data is still passed on
// unchanged.
TEST(GeminiImageModelTest, ReferencePartsSplitDataURLs) {
  const json::object params = obj(R"({"referenceFilesBase64":[
      "data:image/webp;base64,UklGRg==", "iVBORw0KGgo=", "data:image/jpeg,/9j/4A==", "data:,AAAA"]})");
  std::vector<GeminiInlinePart> parts = BuildGeminiReferenceParts(params, kProModel);
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].mimeType, "image/webp");
  EXPECT_EQ(parts[0].data, "UklGRg==");
  EXPECT_EQ(parts[1].mimeType, "");  // bare base64: no MIME type is made up
  EXPECT_EQ(parts[1].data, "iVBORw0KGgo=");
  EXPECT_EQ(parts[2].mimeType, "image/jpeg");
  EXPECT_EQ(parts[2].data, "/9j/4A==");
  EXPECT_EQ(parts[3].mimeType, "");
  EXPECT_EQ(parts[3].data, "AAAA");
}

// Text mode is chosen when the mode equals "text" in any letter case, or when the model name
// contains "image-to-prompt" in any letter case. The second rule holds even against an explicit
// "image" mode. Everything else, wrong JSON types included, means image mode.
TEST(GeminiModeTest, InferMode) {
  struct Case {
    std::string_view params;
    std::string_view want;
  };
  const Case cases[] = {
      {R"({"mode":"text"})", "text"},
      {R"({"mode":"TEXT"})", "text"},
      {R"({"mode":" text"})", "image"},  // not trimmed; the model decides
      {R"~({"mode":" text","model":"Flash (Image-to-Prompt)"})~", "text"},
      {R"~({"mode":"image","model":"Gemini 3.1 FLASH (image-TO-prompt)"})~", "text"},
      {R"~({"model":"Nano Banana 2 (Gemini)"})~", "image"},
      {R"({"mode":"texts"})", "image"},
      {R"({"mode":true})", "image"},
      {R"({"model":["image-to-prompt"]})", "image"},
      {R"({})", "image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    EXPECT_EQ(InferGeminiMode(obj(c.params)), c.want);
  }
}

// ---- Reply readers ----

TEST(GeminiReplyTest, ExtractAPIError) {
  // An error counts only when its member is an object. Then a message that is empty, absent or not
  // a text still reports an error, under a fixed wording; nullopt means the reply carries no error
  // at all.
  struct Case {
    std::string_view reply;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"({"error":{"message":"denied","code":403}})", "denied"},
      {R"({"error":{"message":""}})", "unknown Gemini API error"},
      {R"({"error":{"message":42}})", "unknown Gemini API error"},
      {R"({"error":{}})", "unknown Gemini API error"},
      {R"({"error":"denied"})", std::nullopt},
      {R"({"error":null})", std::nullopt},
      {R"({"candidates":[]})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(ExtractGeminiAPIError(obj(c.reply)), c.want);
  }
}

// The reader goes through candidates in order, and through the parts of each, and returns the
// first non-empty text exactly as sent. Later texts are not joined on and spaces are kept. Entries
// of the wrong type are stepped over instead of ending the search.
TEST(GeminiReplyTest, ExtractText) {
  struct Case {
    std::string_view reply;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"({"candidates":[{"content":{"parts":[{"inlineData":{"data":"AAAA"}},{"text":"second"}]}}]})", "second"},
      {R"({"candidates":[{"content":{"parts":[{"text":"  keep spaces \n"},{"text":"not joined"}]}}]})",
       "  keep spaces \n"},
      {R"({"candidates":[7,{"content":"x"},{"content":{"parts":[5,{"text":""},{"text":1},{"text":"found"}]}}]})",
       "found"},
      {R"({"candidates":[{"content":{"parts":[{"text":""}]}},{"content":{"parts":[{"text":"later candidate"}]}}]})",
       "later candidate"},
      {R"({"candidates":[{"content":{"parts":[{"inlineData":{"data":"AAAA"}}]}}]})", std::nullopt},
      {R"({"candidates":{"content":{"parts":[{"text":"not an array"}]}}})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    Result<std::string> got = ExtractGeminiText(obj(c.reply));
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, "failed to extract text from Gemini response");
    }
  }
}

// Each count is copied only if its member is present. Fractions are cut towards zero, so 7.9 gives
// 7 and -2.7 gives -2, and a present value that is not a number gives 0. With neither member there
// are no metrics, which differs from metrics of zero.
TEST(GeminiReplyTest, ExtractUsageMetrics) {
  struct Case {
    std::string_view reply;
    std::optional<std::string_view> want;  // the metrics as JSON
  };
  const Case cases[] = {
      {R"({"usageMetadata":{"promptTokenCount":12,"candidatesTokenCount":30}})",
       R"({"input_tokens":12,"output_tokens":30})"},
      {R"({"usageMetadata":{"promptTokenCount":12}})", R"({"input_tokens":12})"},
      {R"({"usageMetadata":{"candidatesTokenCount":7.9}})", R"({"output_tokens":7})"},
      {R"({"usageMetadata":{"promptTokenCount":-2.7}})", R"({"input_tokens":-2})"},
      {R"({"usageMetadata":{"promptTokenCount":null}})", R"({"input_tokens":0})"},
      {R"({"usageMetadata":{"promptTokenCount":"12"}})", R"({"input_tokens":0})"},
      {R"({"usageMetadata":{"totalTokenCount":40}})", std::nullopt},
      {R"({"usageMetadata":[1,2]})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    std::optional<json::object> got = ExtractGeminiUsageMetrics(obj(c.reply));
    if (!c.want) {
      // The streamed message is evaluated only when the expectation fails, so the empty optional
      // is not dereferenced on the passing path.
      EXPECT_FALSE(got) << json::serialize(*got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, obj(*c.want));
    // Boost.JSON treats signed and unsigned numbers of the same value as equal, so the comparison
    // above does not settle the stored kind; this check does.
    for (const auto& member : *got) EXPECT_TRUE(member.value().is_int64()) << member.key();  // integers, not floats
  }
}

// Both the key as given and its query-escaped form are replaced. In the joined case the text is
// "long", then the key "longkey1", then "key1": deleting the key without leaving a marker would
// bring the two ends together and spell it again. An empty key has to leave the text alone, since
// an empty search string matches at every position.
TEST(GeminiReplyTest, ScrubKeyRemovesRawAndEscapedForms) {
  struct Case {
    std::string_view text;
    std::string_view key;
    std::string_view want;
  };
  const Case cases[] = {
      {"url ?key=a%2Bb%26c123 end", "a+b&c123", "url ?key=[redacted] end"},
      {"raw a+b&c123 and a+b&c123", "a+b&c123", "raw [redacted] and [redacted]"},
      {"joined longlongkey1key1", "longkey1", "joined long[redacted]key1"},
      {"nothing here", "secret", "nothing here"},
      {"empty key leaves text", "", "empty key leaves text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ScrubSecret(c.text, c.key), c.want);
  }
}

// ---- The call ----

class GeminiCallTest : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, and base asks the server for its URL,
  // so server must stay above it.
  FakeHttpServer server;
  const std::string base = server.URL("/v1beta/models");
  Context ctx;
};

// The key holds '&', '#', '?', '/', '+', '%' and a space. If any of them went out raw, the path,
// the number of query members or the decoded value would differ, and the checks below look at each
// of these.
TEST_F(GeminiCallTest, PostsBodyWithEscapedKeyAndJsonContentType) {
  server.Route("POST", generatePath("some-model"), [](const FakeRequest&) {
    return FakeResponse::Json(200, R"({"candidates":[{"content":{"parts":[{"text":"ok"}]}}]})");
  });
  const std::string body = R"({"contents":[{"parts":[{"text":"hi"}]}]})";
  Result<json::object> resp = CallGemini(ctx, base, kAwkwardKey, "some-model", body);
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ(ExtractGeminiText(*resp).value_or(""), "ok");

  // Requests are numbered from 1, so this is the first one the server received.
  auto req = server.WaitForRequest(1);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, "POST");
  EXPECT_EQ(req->path, generatePath("some-model"));
  // The whole key arrives as the one `key` member; nothing of it leaks into other members or a fragment.
  EXPECT_EQ(queryValue(req->query, "key"), std::string(kAwkwardKey));
  EXPECT_THAT(req->query, StartsWith("key="));
  // Together with the prefix check this shows that the query is a single member. A raw '&' in the
  // key would have started a second one.
  EXPECT_EQ(req->query.find('&'), std::string::npos);
  EXPECT_EQ(req->Header("Content-Type"), "application/json");
  EXPECT_EQ(req->body, body);
}

// Three shapes of failure are covered. A decoded error object gives its message, a decoded body
// without one gives the HTTP status, and a body that is not a JSON object gives the decoder's
// reason. The error code follows the status in each case, except that an undecodable 200 counts as
// a service error.
TEST_F(GeminiCallTest, ErrorTexts) {
  // No waiting budget: a refusal ends at once with its own text, as it does once the budget is spent.
  const ScopedNoRateWaits noWaits;

  struct Case {
    std::string_view name;
    int status;
    std::string body;
    std::string_view contentType;
    std::string_view want;  // whole text, or a prefix when it ends in "*"
    ErrorCode code;
  };
  const Case cases[] = {
      {"403 with message", 403, R"({"error":{"code":403,"message":"denied","status":"PERMISSION_DENIED"}})",
       "application/json", "Gemini API error: denied", ErrorCode::Auth},
      {"400 with empty message", 400, R"({"error":{"message":""}})", "application/json",
       "Gemini API error: unknown Gemini API error", ErrorCode::InvalidRequest},
      {"429 with message not a text", 429, R"({"error":{"message":["slow down"]}})", "application/json",
       "Gemini API error: unknown Gemini API error", ErrorCode::RateLimited},
      {"500 without error", 500, R"({"candidates":[]})", "application/json", "Gemini API returned HTTP 500",
       ErrorCode::Service},
      {"404 with error not an object", 404, R"({"error":"gone"})", "application/json", "Gemini API returned HTTP 404",
       ErrorCode::InvalidRequest},
      {"503 with null body", 503, "null", "application/json", "Gemini API returned HTTP 503", ErrorCode::Service},
      // The body is decoded before the status is looked at; the status still tells the kind.
      {"502 HTML page", 502, "<html><body>Bad Gateway</body></html>", "text/html", "decode Gemini API response: *",
       ErrorCode::Service},
      {"403 HTML page", 403, "<html><body>Forbidden</body></html>", "text/html", "decode Gemini API response: *",
       ErrorCode::Auth},
      {"200 not JSON", 200, "OK", "text/plain", "decode Gemini API response: *", ErrorCode::Service},
      {"200 array", 200, "[1,2]", "application/json", "decode Gemini API response: *", ErrorCode::Service},
      {"200 truncated", 200, R"({"candidates":[)", "application/json", "decode Gemini API response: *",
       ErrorCode::Service},
      {"200 empty body", 200, "", "application/json", "decode Gemini API response: *", ErrorCode::Service},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The route is set again for each case on the same path. The handler refers to the loop
    // variable, which is sound because the call below has returned before the next case begins.
    server.Route("POST", generatePath("m"), [&c](const FakeRequest&) {
      return FakeResponse{c.status, c.body, {{"Content-Type", std::string(c.contentType)}}};
    });
    Result<json::object> resp = CallGemini(ctx, base, "k3y", "m", "{}");
    ASSERT_FALSE(resp);
    // Names are compared instead of enum values so that a failure prints something readable.
    EXPECT_EQ(ErrorCodeName(resp.error().code), ErrorCodeName(c.code));
    if (c.want.ends_with('*')) {
      EXPECT_THAT(resp.error().message, StartsWith(std::string(c.want.substr(0, c.want.size() - 1))));
      // The expected text still includes its '*' here, so the message must run at least two
      // characters past the prefix.
      EXPECT_GT(resp.error().message.size(), c.want.size());  // the decoder's reason follows
    } else {
      EXPECT_EQ(resp.error().message, c.want);
    }
  }
}

TEST_F(GeminiCallTest, AReplyWithoutEndIsCutAtItsBoundNotHeld) {
  FakeResponse endless = FakeResponse::Json(200, "");
  // The bound is 64 MiB, or 67,108,864 bytes, and this is one byte more. Starting from std::size_t
  // keeps the arithmetic in that type.
  endless.generatedSize = (std::size_t{64} << 20) + 1;  // past what any model answers
  endless.chunkSize = 1 << 20;
  server.Route("POST", generatePath("m"), [&](const FakeRequest&) { return endless; });
  Result<json::object> resp = CallGemini(ctx, base, "k3y", "m", "{}");
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().code, ErrorCode::Service);
  EXPECT_EQ(resp.error().message, "call Gemini API: the Gemini reply is larger than the 64 MiB a reply may be");
}

// A null body is accepted as an empty object here, whereas the same body with status 503 fails in
// ErrorTexts. The status decides whether a decoded body is returned or turned into an error.
TEST_F(GeminiCallTest, SuccessfulRepliesDecode) {
  struct Case {
    std::string_view name;
    std::string body;
    std::string_view want;
  };
  const Case cases[] = {
      {"null counts as an empty object", "null", "{}"},
      // A reply below 400 is returned as it is: an `error` inside it is for the caller to find.
      {"200 with error object", R"({"error":{"message":"quota"}})", R"({"error":{"message":"quota"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.Route("POST", generatePath("m"), [&c](const FakeRequest&) { return FakeResponse::Json(200, c.body); });
    Result<json::object> resp = CallGemini(ctx, base, "k", "m", "{}");
    ASSERT_TRUE(resp) << resp.error().message;
    EXPECT_EQ(*resp, obj(c.want));
  }
}

// Fixes the edge exactly: the same body is returned as data at 399 and becomes an error at 400. An
// off-by-one in the comparison would change one of the two results.
TEST(GeminiDecodeTest, StatusBoundary) {
  EXPECT_TRUE(DecodeGeminiReply(399, R"({"error":{"message":"x"}})"));
  Result<json::object> at400 = DecodeGeminiReply(400, R"({"error":{"message":"x"}})");
  ASSERT_FALSE(at400);
  EXPECT_EQ(at400.error().message, "Gemini API error: x");
}

// The code of an error reply goes by its status, but the service's structured details can say more:
// a key it names invalid, a quota that lasts the day.
TEST(GeminiDecodeTest, ErrorCodeFromStatusAndDetails) {
  // By status alone a 400 is an invalid request. The reason API_KEY_INVALID in the details turns
  // it into an authentication error, while the next case, with another reason, keeps the status's
  // code.
  const std::string badKey =
      R"({"error":{"code":400,"message":"API key not valid.","details":[{"@type":"type.googleapis.com/google.rpc.ErrorInfo","reason":"API_KEY_INVALID"}]}})";
  // Puts the retry detail before the quota detail, so the reader must look past the first entry.
  // An id with PerDay in it gives Quota and one with PerMinute gives RateLimited, although both
  // replies have status 429.
  const auto quota = [](std::string_view quotaId) {
    return StrCat(
        R"({"error":{"code":429,"message":"quota","details":[{"@type":"type.googleapis.com/google.rpc.RetryInfo","retryDelay":"7s"},)",
        R"({"@type":"type.googleapis.com/google.rpc.QuotaFailure","violations":[{"quotaId":")", quotaId, R"("}]}]}})");
  };
  struct Case {
    int status;
    std::string body;
    ErrorCode code;
  } cases[] = {
      {400, badKey, ErrorCode::Auth},
      {400, R"({"error":{"code":400,"message":"bad","details":[{"@type":"x.ErrorInfo","reason":"BAD_THING"}]}})",
       ErrorCode::InvalidRequest},
      {429, quota("GenerateRequestsPerMinutePerProjectPerModel"), ErrorCode::RateLimited},
      {429, quota("GenerateRequestsPerDayPerProjectPerModel-FreeTier"), ErrorCode::Quota},
      {429, R"({"error":{"code":429,"message":"slow"}})", ErrorCode::RateLimited},
      {401, R"({"error":{"code":401,"message":"no"}})", ErrorCode::Auth},
      {402, R"({"error":{"code":402,"message":"pay"}})", ErrorCode::Quota},
      {422, R"({"error":{"code":422,"message":"no"}})", ErrorCode::InvalidRequest},
      {504, R"({"error":{"code":504,"message":"late"}})", ErrorCode::Service},
      // A successful answer carrying an error: its own code decides, service when it has none.
      {200, R"({"error":{"code":403,"message":"denied"}})", ErrorCode::Auth},
      {200, R"({"error":{"message":"odd"}})", ErrorCode::Service},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The status and the parsed body are passed separately because they can disagree. For a 200
    // carrying an error with code 403 the body's number is used and the result is Auth.
    EXPECT_EQ(ErrorCodeName(GeminiErrorCode(c.status, obj(c.body))), ErrorCodeName(c.code));
  }
}

// Replies recorded from the service that hold a part that is not the answer.
TEST(GeminiReplyTest, ThoughtsAndWithheldAnswersAreNotTheAnswer) {
  struct Case {
    std::string_view name;
    std::string reply;
    std::string want;  // the text, or the error's message
    ErrorCode code;    // None: a text
    std::string detail;
  };
  // Two rules meet here. A part marked "thought": true is skipped, so the next real text is the
  // answer. A blocking finish reason or prompt block discards text that is present, because a
  // partial or withheld answer must not pass as a result. The raw reason goes into the detail, and
  // a finishMessage is added to the error text after a colon.
  const Case cases[] = {
      {"thought first",
       R"({"candidates":[{"content":{"parts":[{"text":"**Planning** the reply","thought":true},{"text":"A red fox."}]},"finishReason":"STOP"}]})",
       "A red fox.", ErrorCode::None, ""},
      {"only a thought",
       R"({"candidates":[{"content":{"parts":[{"text":"hmm","thought":true}]},"finishReason":"STOP"}]})",
       "failed to extract text from Gemini response", ErrorCode::Service, "STOP"},
      {"thought false is an answer", R"({"candidates":[{"content":{"parts":[{"text":"yes","thought":false}]}}]})",
       "yes", ErrorCode::None, ""},
      {"cut off by a filter",
       R"({"candidates":[{"content":{"parts":[{"text":"A photo of a per"}]},"finishReason":"SAFETY"}]})",
       "failed to extract text from Gemini response", ErrorCode::ContentBlocked, "SAFETY"},
      {"cut off, with the service's words",
       R"({"candidates":[{"content":{"parts":[{"text":"Once"}]},"finishReason":"RECITATION","finishMessage":"Recited a source."}]})",
       "failed to extract text from Gemini response: Recited a source.", ErrorCode::ContentBlocked, "RECITATION"},
      {"blocked prompt with a part",
       R"({"promptFeedback":{"blockReason":"OTHER"},"candidates":[{"content":{"parts":[{"text":"x"}]}}]})",
       "failed to extract text from Gemini response", ErrorCode::ContentBlocked, "OTHER"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = ExtractGeminiText(obj(c.reply));
    // ErrorCode::None in the table marks a case that must succeed, and its expected string is then
    // the text rather than an error message.
    if (c.code == ErrorCode::None) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().message, c.want);
      EXPECT_EQ(ErrorCodeName(got.error().code), ErrorCodeName(c.code));
      EXPECT_EQ(got.error().detail, c.detail);
    }
  }
  // The image mode reads the same way: a filtered image is no result, and a thought image is skipped.
  TempDir dir;
  // The image data is present, yet the finish reason makes the result an error. This shows that
  // the reason is taken into account even when there are bytes that could be saved.
  Result<DownloadedFile> blocked = ExtractAndSaveGeminiImage(
      obj(R"({"candidates":[{"content":{"parts":[{"inlineData":{"mimeType":"image/png","data":"SU1H"}}]},"finishReason":"IMAGE_SAFETY","finishMessage":"Unsafe."}]})"),
      dir.str());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message, "failed to extract image data from Gemini response: Unsafe.");
  EXPECT_EQ(blocked.error().code, ErrorCode::ContentBlocked);
  Result<DownloadedFile> afterThought = ExtractAndSaveGeminiImage(
      obj(R"({"candidates":[{"content":{"parts":[{"inlineData":{"mimeType":"image/png","data":"VEhPVUdIVA=="},"thought":true},{"inlineData":{"mimeType":"image/png","data":"RklOQUw="}}]}}]})"),
      dir.str());
  ASSERT_TRUE(afterThought) << afterThought.error().message;
  // Reading the saved file back tells which of the two images was taken: the second, since the
  // first is marked as a thought.
  EXPECT_EQ(ReadFile(afterThought->Path), "FINAL");
}

// Why a reply held nothing to use: the prompt's block reason first, else the first finish reason.
TEST(GeminiReplyTest, EmptyReplyTellsWhy) {
  // Each row lacks something usable and differs in the reason it states. An empty block reason
  // counts as none, and candidates without a finish reason, or that are not objects, are passed
  // over until one has it. STOP and IMAGE_OTHER are not blocks, so they remain service errors but
  // still appear in the detail.
  struct Case {
    std::string reply;
    ErrorCode code;
    std::string detail;
  } cases[] = {
      {R"({"promptFeedback":{"blockReason":"OTHER"},"candidates":[{"finishReason":"STOP"}]})",
       ErrorCode::ContentBlocked, "OTHER"},
      {R"({"candidates":[{"finishReason":"BLOCKLIST"}]})", ErrorCode::ContentBlocked, "BLOCKLIST"},
      {R"({"candidates":[{"finishReason":"SPII"}]})", ErrorCode::ContentBlocked, "SPII"},
      {R"({"candidates":[{"finishReason":"IMAGE_RECITATION"}]})", ErrorCode::ContentBlocked, "IMAGE_RECITATION"},
      {R"({"candidates":[{"finishReason":"IMAGE_OTHER"}]})", ErrorCode::Service, "IMAGE_OTHER"},
      {R"({"candidates":[{"content":{"parts":[{"text":"no"}]},"finishReason":"STOP"}]})", ErrorCode::Service, "STOP"},
      {R"({"candidates":[{"index":0},"x",{"finishReason":"SAFETY"}]})", ErrorCode::ContentBlocked, "SAFETY"},
      {R"({"promptFeedback":{"blockReason":""},"candidates":[]})", ErrorCode::Service, ""},
      {"{}", ErrorCode::Service, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    Error e = GeminiEmptyReplyError(obj(c.reply), "failed to extract image data from Gemini response");
    // No row has a finishMessage, so the given message must come back with nothing added.
    EXPECT_EQ(e.message, "failed to extract image data from Gemini response");
    EXPECT_EQ(ErrorCodeName(e.code), ErrorCodeName(c.code));
    EXPECT_EQ(e.detail, c.detail);
  }
}

// Runs four ways for a call to fail, each of which could carry the URL or the key in its text: a
// service reply, a refused connection, a request that cannot be built and a time limit.
TEST_F(GeminiCallTest, KeyNeverInErrorTexts) {
  const std::string escaped = QueryEscape(kAwkwardKey);
  // Guards the test itself. If escaping left the key unchanged, the checks for the escaped form
  // would only repeat those for the raw one.
  ASSERT_NE(escaped, kAwkwardKey);
  // Looks for the whole key in both forms and also for its first characters, so a text in which
  // only the rest of the key was hidden still fails.
  auto expectNoKey = [&](const Error& err) {
    EXPECT_THAT(err.message, Not(HasSubstr(std::string(kAwkwardKey))));
    EXPECT_THAT(err.message, Not(HasSubstr(escaped)));
    EXPECT_THAT(err.message, Not(HasSubstr("a+b")));
    EXPECT_THAT(err.message, Not(HasSubstr("a%2Bb")));
  };

  {
    SCOPED_TRACE("the service quotes the key back");
    server.Route("POST", generatePath("m"), [&](const FakeRequest&) {
      std::string body = R"({"error":{"message":)";
      // The reply repeats the key raw and escaped in one message, so both replacements have to
      // happen in the same text.
      AppendJsonString(body, StrCat("API key not valid: ", kAwkwardKey, " (", escaped, ")"));
      body += "}}";
      return FakeResponse::Json(400, body);
    });
    Result<json::object> resp = CallGemini(ctx, base, kAwkwardKey, "m", "{}");
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().message, "Gemini API error: API key not valid: [redacted] ([redacted])");
    expectNoKey(resp.error());
  }
  {
    SCOPED_TRACE("connection refused");
    // A port with no listener makes the connection fail before any request is delivered. That is
    // the case in which sending again cannot repeat work at the service.
    const std::string goneBase = StrCat("http://127.0.0.1:", testing::ClosedPort(), "/v1beta/models");
    // A call that never left is sent again, as the other services' creates are, after back-offs
    // that cost the test nothing.
    InstantWaits waits;
    Result<json::object> resp = CallGemini(ctx, goneBase, kAwkwardKey, "m", "{}");
    // One wait is counted before each resend, so this proves how many times the call was tried
    // again.
    EXPECT_EQ(waits.waits, kRateNotSentResends);
    ASSERT_FALSE(resp);
    EXPECT_THAT(resp.error().message, StartsWith("call Gemini API: "));
    EXPECT_THAT(resp.error().message, HasSubstr(":generateContent?key=[redacted]\""));  // the URL, its key hidden
    EXPECT_EQ(resp.error().kind, ErrorKind::Network);
    expectNoKey(resp.error());
  }
  {
    SCOPED_TRACE("a URL that cannot be sent");
    // The scheme is rejected while the request is being built, so the message begins with "build"
    // instead of "call". The URL is still quoted in it, which is why the key must be hidden on
    // this path as well.
    Result<json::object> resp = CallGemini(ctx, "ftp://127.0.0.1/v1beta/models", kAwkwardKey, "m", "{}");
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().message,
              "build Gemini request: parse \"ftp://127.0.0.1/v1beta/models/m:generateContent?key=[redacted]\": "
              "unsupported protocol scheme \"ftp\"");
    expectNoKey(resp.error());
  }
  {
    SCOPED_TRACE("time limit of the context");
    server.Route("POST", generatePath("slow"), [](const FakeRequest&) { return FakeResponse{.hold = true}; });
    // The route holds its response back, so the 50 ms limit of the context is what ends the call.
    // The failure is reported with the same prefix as a network error.
    Result<json::object> resp =
        CallGemini(ctx.WithTimeout(std::chrono::milliseconds(50)), base, kAwkwardKey, "slow", "{}");
    ASSERT_FALSE(resp);
    EXPECT_THAT(resp.error().message, StartsWith("call Gemini API: "));
    expectNoKey(resp.error());
  }
}

// ---- Runs against a fake service ----

class GeminiRunTest : public ::testing::Test {
 protected:
  // Each test starts with an ordinary key in place. A test that needs another one calls writePrefs
  // again before it runs a job.
  void SetUp() override { writePrefs("the-gemini-key"); }

  // Writes the preferences file and then opens a new store on it, replacing the earlier one. The
  // store must be made after the write, and run dereferences it, so this has to come before any
  // run.
  void writePrefs(std::string_view key) {
    std::string prefsJson = R"({"geminiApiKey":)";
    AppendJsonString(prefsJson, key);
    prefsJson += R"(,"customTempFolder":)";
    // Results are directed into the test's own folder, which lets the tests check where files land
    // and that a failed run leaves none.
    AppendJsonString(prefsJson, cacheDir.string());
    prefsJson += "}";
    prefsPath = dir.Write("preferences.json", prefsJson).string();
    prefs = std::make_unique<PrefsStore>(prefsPath);
  }

  // Runs one job to its end on the fixture's preferences and progress callback. A defaulted
  // context is a temporary that lives until the calling statement is over, so it outlasts the run.
  Result<ProviderResult> run(const json::object& params, const Context& c = Context()) {
    return RunGeminiGeneration(Job{c, "job-1", params, *prefs, onProgress, {}}, GeminiOptions{base});
  }

  // The body the fake received for request `n`, parsed.
  json::object sentPayload(std::size_t n = 1) {
    // The count starts at 1 and goes on through the life of the server, so a test that runs
    // several jobs must raise n each time. If no such request arrives the test is marked failed
    // and an empty object comes back.
    auto req = server.WaitForRequest(n);
    if (!req) {
      ADD_FAILURE() << "no request " << n;
      return {};
    }
    return obj(req->body);
  }

  // Returns a copy made under the lock, so a caller can look through it while further messages may
  // still be added.
  std::vector<Msg> progress() {
    std::lock_guard lock(mu);
    return seen;
  }
  // Takes the lock through progress(). It must not be called with mu already held, as std::mutex
  // cannot be locked twice by one thread.
  std::vector<std::string> progressStatuses() {
    std::vector<std::string> out;
    for (const Msg& m : progress()) out.push_back(m.Status);
    return out;
  }

  // The order of these members matters: base is built from server and cacheDir from dir, and each
  // needs its source to be initialised first.
  FakeHttpServer server;
  const std::string base = server.URL("/v1beta/models");
  TempDir dir;
  // Only a path at this point; nothing in the fixture creates the folder.
  fs::path cacheDir = dir / "cache";
  std::string prefsPath;
  std::unique_ptr<PrefsStore> prefs;
  // Guards seen, which the progress callback fills and the tests read and clear.
  std::mutex mu;
  std::vector<Msg> seen;
  std::function<void(const Msg&)> onEachProgress;  // runs on the job's thread, as each message is sent
  // The hook runs before the lock is taken, so it may itself call progress() without blocking. It
  // also runs before the message is stored, so at that moment the message is not yet in the list.
  ProgressFn onProgress = [this](Msg m) {
    if (onEachProgress) onEachProgress(m);
    std::lock_guard lock(mu);
    seen.push_back(std::move(m));
  };
};

// Compares the whole request body, so a member too many fails as well as one too few. On the way
// the prompt is trimmed, "4k" becomes "4K", the seed text becomes a number, the empty reference is
// dropped and the bare base64 one keeps an empty MIME type.
TEST_F(GeminiRunTest, ImageModePayload) {
  server.Route("POST", generatePath(kFlashModel),
               [](const FakeRequest&) { return FakeResponse::Json(200, imageReply("img", "image/png")); });
  const json::object params = obj(R"~({
      "model":"Nano Banana 2 (Gemini)", "prompt":"  make it <blue> & bright ", "imageData":"SU1BR0U=",
      "mimeType":"image/webp", "resolution":"4k", "aspectRatio":"8:1", "temperature":0.35, "seed":"42",
      "safety_filter_level":"BLOCK_NONE",
      "referenceFilesBase64":["data:image/jpeg;base64,UkVGMQ==", "", "UkVGMw=="]})~");
  Result<ProviderResult> res = run(params);
  ASSERT_TRUE(res) << res.error().message;

  json::object sent = sentPayload();
  // The number is compared as a number: 0.35 may be written in any of its spellings.
  ASSERT_TRUE(sent["generationConfig"].is_object());
  json::value temperature = sent["generationConfig"].as_object()["temperature"];
  ASSERT_TRUE(temperature.is_number());
  EXPECT_DOUBLE_EQ(temperature.to_number<double>(), 0.35);
  // With the temperature checked and taken out, the rest of the body can be compared exactly in
  // one step.
  sent["generationConfig"].as_object().erase("temperature");
  EXPECT_EQ(sent, obj(R"({
      "contents":[{"parts":[
          {"text":"make it <blue> & bright"},
          {"inlineData":{"mimeType":"image/webp","data":"SU1BR0U="}},
          {"inlineData":{"mimeType":"image/jpeg","data":"UkVGMQ=="}},
          {"inlineData":{"mimeType":"","data":"UkVGMw=="}}]}],
      "generationConfig":{"responseModalities":["TEXT","IMAGE"],
                          "imageConfig":{"imageSize":"4K","aspectRatio":"8:1"},"seed":42},
      "safetySettings":[
          {"category":"HARM_CATEGORY_HARASSMENT","threshold":"BLOCK_NONE"},
          {"category":"HARM_CATEGORY_HATE_SPEECH","threshold":"BLOCK_NONE"},
          {"category":"HARM_CATEGORY_SEXUALLY_EXPLICIT","threshold":"BLOCK_NONE"},
          {"category":"HARM_CATEGORY_DANGEROUS_CONTENT","threshold":"BLOCK_NONE"}]})"))
      << json::serialize(sent);
  // No request went to a path without a route, so the model name in the URL was the flash one.
  EXPECT_EQ(server.UnroutedCount(), 0u);
}

// Leaves out the model and the other settings and gives a blank prompt, to pin down what each
// becomes. The seed has no default: it is absent from the request.
TEST_F(GeminiRunTest, ImageModeDefaults) {
  server.Route("POST", generatePath(kProModel),
               [](const FakeRequest&) { return FakeResponse::Json(200, imageReply("img", "image/png")); });
  ASSERT_TRUE(run(obj(R"({"imageData":"SU1BR0U=","prompt":"   "})")));
  json::object sent = sentPayload();
  // A reference into sent, which must therefore stay alive and keep this member for the checks
  // below.
  const json::object& config = sent["generationConfig"].as_object();
  EXPECT_EQ(config.at("temperature").to_number<double>(), 1.0);
  EXPECT_FALSE(config.contains("seed"));
  EXPECT_EQ(config.at("imageConfig"), obj(R"({"imageSize":"2K","aspectRatio":"1:1"})"));
  const json::array& parts = sent["contents"].as_array()[0].as_object().at("parts").as_array();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], obj(R"({"text":"enhance this image"})"));
  EXPECT_EQ(parts[1], obj(R"({"inlineData":{"mimeType":"image/jpeg","data":"SU1BR0U="}})"));  // the default type
  for (const json::value& s : sent["safetySettings"].as_array())
    EXPECT_EQ(s.as_object().at("threshold"), "BLOCK_ONLY_HIGH");
}

// A seed may be a number or numeric text. It is cut to an integer, so 7.9 gives 7, and dropped
// when negative or unreadable, while 0 is a real seed. Temperature is stricter: the text "0.2" is
// ignored and 1.0 is sent, but the number 0 is kept and not mistaken for unset.
TEST_F(GeminiRunTest, SeedAndTemperatureRules) {
  struct Case {
    std::string_view extra;  // members added to the params
    std::optional<std::int64_t> wantSeed;
    double wantTemperature;
  };
  const Case cases[] = {
      {R"("seed":0)", 0, 1.0},
      {R"("seed":-1)", std::nullopt, 1.0},
      {R"("seed":"42")", 42, 1.0},
      {R"("seed":7.9)", 7, 1.0},
      {R"("seed":"x")", std::nullopt, 1.0},
      {R"("temperature":"0.2")", std::nullopt, 1.0},
      {R"("temperature":0)", std::nullopt, 0.0},
      {R"("temperature":2)", std::nullopt, 2.0},
  };
  server.Route("POST", generatePath(kProModel),
               [](const FakeRequest&) { return FakeResponse::Json(200, imageReply("img", "image/png")); });
  std::size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    ASSERT_TRUE(run(obj(StrCat(R"({"imageData":"SU1BR0U=",)", c.extra, "}"))));
    // The server is shared by all the cases, so the request number moves on with each run; a fixed
    // 1 would check the first body again and again.
    json::object sent = sentPayload(++n);
    const json::object& config = sent["generationConfig"].as_object();
    EXPECT_EQ(config.at("temperature").to_number<double>(), c.wantTemperature);
    if (c.wantSeed) {
      ASSERT_TRUE(config.contains("seed"));
      // Checks the kind before the value, since a seed written as 7.0 would convert to the same
      // number.
      EXPECT_TRUE(config.at("seed").is_int64());
      EXPECT_EQ(config.at("seed").to_number<std::int64_t>(), *c.wantSeed);
    } else {
      EXPECT_FALSE(config.contains("seed"));
    }
  }
}

TEST_F(GeminiRunTest, TemperatureJsonCannotSpellFailsBeforeTheCall) {
  // 1e400 decodes as infinity; written out it would be an invalid request body.
  Result<ProviderResult> res = run(obj(R"({"imageData":"SU1BR0U=","temperature":1e400})"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message, "marshal Gemini payload: unsupported value: +Inf");
  EXPECT_EQ(server.RequestCount(), 0u);
  // The failure comes after "processing" was announced, so building the body belongs to that stage
  // even though nothing is sent.
  EXPECT_THAT(progressStatuses(), ElementsAre("starting", "processing"));
}

TEST_F(GeminiRunTest, ImageModeSavesFirstImageWithMetricsAndProgress) {
  struct Case {
    std::string_view mimeType;
    std::string_view wantExt;
  };
  const Case cases[] = {{"image/png", ".png"}, {"image/jpeg", ".jpg"}, {"image/webp", ".webp"}, {"", ".png"}};
  unsigned seedNo = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mimeType);
    // Both length and content change with the seed, 70,001 bytes for the first case and 70,002 for
    // the next, so a file left from an earlier case cannot match.
    const std::string bytes = randomBytes(70'000 + seedNo, seedNo);
    ++seedNo;
    server.Route("POST", generatePath(kProModel),
                 [&](const FakeRequest&) { return FakeResponse::Json(200, imageReply(bytes, c.mimeType)); });
    {
      // The lock is held only inside this block. The progress callback takes the same mutex, so
      // keeping it through the run would block the job.
      std::lock_guard lock(mu);
      seen.clear();
    }
    Result<ProviderResult> res = run(obj(R"({"imageData":"SU1BR0U="})"));
    ASSERT_TRUE(res) << res.error().message;
    ASSERT_EQ(res->Files.size(), 1u);
    const DownloadedFile& f = res->Files[0];
    EXPECT_EQ(fs::path(f.Path).parent_path(), cacheDir);
    // The backslash at the end of the pattern joins the dot of the extension, giving "\.png", so
    // the dot is matched literally.
    EXPECT_THAT(fs::path(f.Path).filename().string(), MatchesRegex(StrCat("gemini_generated_[0-9]+\\", c.wantExt)));
    EXPECT_EQ(f.Size, static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(ReadFile(f.Path), bytes);
    EXPECT_EQ(res->Text, "");
    EXPECT_EQ(res->Metrics, obj(R"({"input_tokens":12,"output_tokens":1290})"));

    std::vector<Msg> msgs = progress();
    // An exact count also shows that the image path sends no "complete" message of its own;
    // "downloading" is its last. It guards the indexing below too.
    ASSERT_EQ(msgs.size(), 3u);
    struct Want {
      std::string_view status;
      std::int64_t percent;
      std::string_view logs;
    };
    const Want want[] = {{"starting", 0, ""},
                         {"processing", 25, "Calling Gemini image model..."},
                         {"downloading", 90, "Saving generated image..."}};
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(msgs[i].Type, "progress");
      EXPECT_EQ(msgs[i].ID, "job-1");
      EXPECT_EQ(msgs[i].Elapsed, "0s");
      EXPECT_EQ(msgs[i].Status, want[i].status);
      EXPECT_EQ(msgs[i].Percent, want[i].percent);
      EXPECT_EQ(msgs[i].Logs, want[i].logs);
    }
  }
}

TEST_F(GeminiRunTest, LargeImageReplyArrivesWhole) {
  // Several MiB, arriving in many pieces into the buffer reserved from the announced length.
  const std::string bytes = randomBytes(6 << 20, 77);
  // The body is held by a shared pointer, so the handler passes the same string on instead of
  // building several megabytes for each response.
  auto reply = std::make_shared<const std::string>(imageReply(bytes, "image/png"));
  server.Route("POST", generatePath(kProModel), [&](const FakeRequest&) {
    FakeResponse r = FakeResponse::Json(200, "");
    r.sharedBody = reply;
    r.chunkSize = 100'000;
    return r;
  });
  Result<ProviderResult> res = run(obj(R"({"imageData":"SU1BR0U="})"));
  ASSERT_TRUE(res) << res.error().message;
  ASSERT_EQ(res->Files.size(), 1u);
  EXPECT_EQ(res->Files[0].Size, static_cast<std::int64_t>(bytes.size()));
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data into the
  // test output.
  EXPECT_TRUE(ReadFile(res->Files[0].Path) == bytes);
}

// The last progress message shows how far a run got. An error object in a 200 reply stops it
// before "downloading", while a reply that holds no usable image fails after that message, during
// extraction.
TEST_F(GeminiRunTest, ImageModeReplyFailures) {
  struct Case {
    std::string_view name;
    std::string reply;
    std::string_view want;  // prefix
    bool wantDownloadingProgress;
  };
  const Case cases[] = {
      {"200 with error object", R"({"error":{"message":"quota exceeded"}})", "Gemini API error: quota exceeded", false},
      {"only text", R"({"candidates":[{"content":{"parts":[{"text":"I can't do that"}]},"finishReason":"SAFETY"}]})",
       "failed to extract image data from Gemini response", true},
      {"empty image data",
       R"({"candidates":[{"content":{"parts":[{"inlineData":{"mimeType":"image/png","data":""}}]}}]})",
       "failed to extract image data from Gemini response", true},
      {"inlineData not an object", R"({"candidates":[{"content":{"parts":[{"inlineData":"AAAA"}]}}]})",
       "failed to extract image data from Gemini response", true},
      {"data not base64",
       R"({"candidates":[{"content":{"parts":[{"inlineData":{"mimeType":"image/png","data":"@@@"}}]}}]})",
       "decode base64 image: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.Route("POST", generatePath(kProModel),
                 [&c](const FakeRequest&) { return FakeResponse::Json(200, c.reply); });
    {
      std::lock_guard lock(mu);
      seen.clear();
    }
    Result<ProviderResult> res = run(obj(R"({"imageData":"SU1BR0U="})"));
    ASSERT_FALSE(res);
    EXPECT_THAT(res.error().message, StartsWith(std::string(c.want)));
    // "starting" is sent in each of these runs, so the list is not empty when back is called.
    EXPECT_EQ(progressStatuses().back(), c.wantDownloadingProgress ? "downloading" : "processing");
  }
  std::error_code ec;
  // Both outcomes are accepted, a folder that was not created and one that is empty. The
  // error_code overloads keep a file system problem from throwing out of the test.
  EXPECT_TRUE(!fs::exists(cacheDir, ec) || fs::is_empty(cacheDir, ec)) << "no file left behind";
}

// Once the reply has arrived the image has been produced, so a late cancel must not throw it away.
// The run is expected to succeed although its context is cancelled before the file is saved.
TEST_F(GeminiRunTest, CancelAfterReplyStillSavesImage) {
  const std::string bytes = randomBytes(50'000, 9);
  server.Route("POST", generatePath(kProModel),
               [&](const FakeRequest&) { return FakeResponse::Json(200, imageReply(bytes, "image/png")); });
  auto [jobCtx, cancel] = Context::WithCancel();
  // The reply is in when "downloading" is announced; the job is cancelled right then.
  onEachProgress = [&, cancelJob = cancel](const Msg& m) {
    if (m.Status == "downloading") cancelJob();
  };
  Result<ProviderResult> res = run(obj(R"({"imageData":"SU1BR0U="})"), jobCtx);
  // Confirms that the hook fired. Without this the test could pass with no cancel having taken
  // place.
  ASSERT_TRUE(jobCtx.Cancelled());
  ASSERT_TRUE(res) << res.error().message;
  ASSERT_EQ(res->Files.size(), 1u);
  EXPECT_EQ(ReadFile(res->Files[0].Path), bytes);
}

// Covers image mode and text mode in turn. The image is checked after "starting" but before
// "processing", so the job is refused with no request made.
TEST_F(GeminiRunTest, MissingPrimaryImageFailsAfterStarting) {
  for (std::string_view params : {R"({"prompt":"p"})", R"({"mode":"text"})"}) {
    SCOPED_TRACE(params);
    {
      std::lock_guard lock(mu);
      seen.clear();
    }
    Result<ProviderResult> res = run(obj(params));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message, "missing primary image data");
    EXPECT_THAT(progressStatuses(), ElementsAre("starting"));
  }
  EXPECT_EQ(server.RequestCount(), 0u);
}

// Here the input image comes from referenceFile, a data URL that is split into type and data.
// Temperature and seed are given but must not appear in the body, which is compared as a whole.
// The image part uses snake_case names, unlike the inlineData of image mode.
TEST_F(GeminiRunTest, TextModePayloadAndResult) {
  server.Route("POST", generatePath(kGeminiTextModel), [](const FakeRequest&) {
    return FakeResponse::Json(200, R"({"candidates":[{"content":{"parts":[{"text":"A red fox, oil painting"}]}}],
                                       "usageMetadata":{"promptTokenCount":258,"candidatesTokenCount":40}})");
  });
  // The model name only picks the mode; the request goes to the text model whatever it says.
  Result<ProviderResult> res = run(obj(R"~({"model":"Gemini 3.1 Flash (Image-to-Prompt)","prompt":"describe",
      "referenceFile":"data:image/jpeg;base64,SU1BR0U=","image_search":true,"google_search":true,
      "temperature":0.5,"seed":3})~"));
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->Text, "A red fox, oil painting");
  EXPECT_TRUE(res->Files.empty());
  EXPECT_EQ(res->Metrics, obj(R"({"input_tokens":258,"output_tokens":40})"));

  EXPECT_EQ(sentPayload(), obj(R"({
      "contents":[{"parts":[{"text":"describe"},{"inline_data":{"mime_type":"image/jpeg","data":"SU1BR0U="}}]}],
      "tools":[{"imageSearch":{}},{"googleSearch":{}}]})"));
  EXPECT_EQ(server.UnroutedCount(), 0u);

  std::vector<Msg> msgs = progress();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].Status, "starting");
  EXPECT_EQ(msgs[1].Status, "processing");
  EXPECT_EQ(msgs[1].Percent, 25);
  EXPECT_EQ(msgs[1].Logs, "Calling Gemini text model...");
  // Text mode sends its own "complete" at 100 percent in third place, where image mode sends
  // "downloading" at 90.
  EXPECT_EQ(msgs[2].Status, "complete");
  EXPECT_EQ(msgs[2].Percent, 100);
  EXPECT_EQ(msgs[2].Logs, "");
  for (const Msg& m : msgs) {
    EXPECT_EQ(m.ID, "job-1");
    EXPECT_EQ(m.Elapsed, "0s");
  }
}

// A tool is added only for the JSON value true; the text "true" and the number 1 do not count. The
// image tool comes first whichever order the params use, and without tools the member is left out
// instead of being sent as an empty list.
TEST_F(GeminiRunTest, TextModeToolsAndDefaultPrompt) {
  struct Case {
    std::string_view extra;
    std::optional<std::string_view> wantTools;
  };
  const Case cases[] = {
      {R"("image_search":true)", R"([{"imageSearch":{}}])"},
      {R"("google_search":true)", R"([{"googleSearch":{}}])"},
      {R"("google_search":true,"image_search":true)", R"([{"imageSearch":{}},{"googleSearch":{}}])"},
      {R"("google_search":"true","image_search":1)", std::nullopt},
      {R"("google_search":false)", std::nullopt},
      {R"("prompt":" ")", std::nullopt},
  };
  server.Route("POST", generatePath(kGeminiTextModel), [](const FakeRequest&) {
    return FakeResponse::Json(200, R"({"candidates":[{"content":{"parts":[{"text":"t"}]}}]})");
  });
  std::size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    Result<ProviderResult> res = run(obj(StrCat(R"({"mode":"text","imageData":"SU1BR0U=",)", c.extra, "}")));
    ASSERT_TRUE(res) << res.error().message;
    // The canned reply has no usageMetadata, so the metrics must be an empty object and the run
    // still succeeds.
    EXPECT_TRUE(res->Metrics.empty());
    json::object sent = sentPayload(++n);
    if (c.wantTools) {
      ASSERT_TRUE(sent.contains("tools"));
      EXPECT_EQ(sent.at("tools"), json::parse(*c.wantTools));
    } else {
      EXPECT_FALSE(sent.contains("tools"));
    }
    EXPECT_FALSE(sent.contains("generationConfig"));
    EXPECT_FALSE(sent.contains("safetySettings"));
    // Most cases give no prompt and the last gives a blank one, and both lead to the same default
    // text.
    EXPECT_EQ(
        sent["contents"].as_array()[0].as_object().at("parts").as_array()[0],
        obj(R"({"text":"Describe this image in detail and generate a comprehensive prompt for recreating it."})"));
  }
}

TEST_F(GeminiRunTest, TextModeReplyFailures) {
  struct Case {
    std::string_view name;
    // The whole response is stored in the table, so a case can vary the status as well as the
    // body.
    FakeResponse reply;
    std::string_view want;
  };
  // An empty error object with status 200 is still an error: its being there decides, not its
  // content. The 401 shows that a failure raised inside the call passes through the run with its
  // wording unchanged.
  const Case cases[] = {
      {"200 with error object", FakeResponse::Json(200, R"({"error":{}})"),
       "Gemini API error: unknown Gemini API error"},
      {"no text", FakeResponse::Json(200, R"({"candidates":[{"content":{"parts":[{"text":""}]}}]})"),
       "failed to extract text from Gemini response"},
      {"HTTP error", FakeResponse::Json(401, R"({"error":{"message":"bad key"}})"), "Gemini API error: bad key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.Route("POST", generatePath(kGeminiTextModel), [&c](const FakeRequest&) { return c.reply; });
    {
      std::lock_guard lock(mu);
      seen.clear();
    }
    Result<ProviderResult> res = run(obj(R"({"mode":"text","imageData":"SU1BR0U="})"));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message, c.want);
    EXPECT_THAT(progressStatuses(), ElementsAre("starting", "processing"));  // no "complete"
  }
}

TEST_F(GeminiRunTest, StartRecordAndNoKeyInAnyRecord) {
  // Replaces the ordinary key from SetUp with one that changes when escaped, so the raw and
  // escaped forms can be searched for separately.
  writePrefs(kAwkwardKey);
  // Capturing has to begin before the run, as the start record is written during it.
  LogCapture logs;
  server.Route("POST", generatePath(kProModel), [](const FakeRequest& r) {
    // Quotes back whatever key it was given.
    std::string body = R"({"error":{"message":)";
    // The query arrives as "key=" followed by the escaped key, so the reply echoes the form found
    // in the URL. After hiding it the message reads "invalid key=[redacted]".
    AppendJsonString(body, StrCat("invalid ", r.query));
    body += "}}";
    return FakeResponse::Json(400, body);
  });
  Result<ProviderResult> res =
      run(obj(R"({"model":"Pro","imageData":"SU1BR0U=","imagePath":"  ","referenceFile":"data:,AAAA"})"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message, "Gemini API error: invalid key=[redacted]");

  std::vector<json::object> start = logs.WithMessage("gemini job start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].at("level"), "INFO");
  EXPECT_EQ(start[0].at("id"), "job-1");
  EXPECT_EQ(start[0].at("model"), "Pro");
  // The path given consists of two spaces, so a blank value is logged as no path at all.
  EXPECT_EQ(start[0].at("has_image_path"), false);
  EXPECT_EQ(start[0].at("has_image_data"), true);
  EXPECT_EQ(start[0].at("has_reference_file"), true);
  // Goes through each captured line and not just the start record, since a failed call may be
  // logged elsewhere too.
  for (const std::string& line : logs.Lines()) {
    EXPECT_THAT(line, Not(HasSubstr(std::string(kAwkwardKey))));
    EXPECT_THAT(line, Not(HasSubstr(QueryEscape(kAwkwardKey))));
  }
}

// Jobs can be routed to Gemini by name only if the default table has this entry, which none of the
// direct calls above would notice.
TEST(GeminiProviderTableTest, GeminiIsRegistered) { EXPECT_TRUE(DefaultProviders().contains("gemini")); }

}  // namespace
}  // namespace sidecar
