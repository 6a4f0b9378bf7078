// The message decoder, on any received text: it never crashes, what it accepts it accepts again
// after encoding (the same record comes back), a refusal is a described fault, and the echo of the
// text is always one JSON object whose message is the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>

#include "fuzz_support.hpp"
#include "sidecar/protocol/ws_msg.hpp"

namespace json = boost::json;
using namespace sidecar;
using fuzz::Check;

namespace {

bool sameRecord(const Msg& a, const Msg& b) {
  return a.Type == b.Type && a.ID == b.ID && a.Provider == b.Provider &&
         fuzz::SameJson(json::value(a.Params), json::value(b.Params)) && a.Status == b.Status &&
         a.Percent == b.Percent && a.Elapsed == b.Elapsed && a.Logs == b.Logs && a.Paths == b.Paths &&
         a.FileSizes == b.FileSizes && a.ThumbnailPaths == b.ThumbnailPaths && a.Text == b.Text &&
         fuzz::SameJson(json::value(a.Metrics), json::value(b.Metrics)) && a.Message == b.Message &&
         a.Version == b.Version;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  Result<Msg> got = DecodeMsg(text);
  if (got) {
    const std::string encoded = EncodeMsg(*got);
    Result<Msg> again = DecodeMsg(encoded);
    Check(again.has_value(), "an encoded record does not decode", encoded);
    Check(sameRecord(*got, *again), "an encoded record decodes to another record", encoded);
  } else {
    Check(!got.error().message.empty(), "a refusal without a description");
  }

  const std::string echo = EncodeEcho(text);
  json::error_code ec;
  const json::value read = json::parse(echo, ec);
  Check(!ec && read.is_object(), "the echo is not a JSON object", echo);
  const json::string* message =
      read.get_object().if_contains("message") != nullptr ? read.get_object().at("message").if_string() : nullptr;
  Check(message != nullptr, "the echo has no message text", echo);
  Check(std::string_view(*message) == fuzz::WithReplacements(text), "the echo's message is not the text", echo);
  return 0;
}
