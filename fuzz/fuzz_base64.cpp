// Strict base64 decoding. Any bytes, encoded and broken into lines anywhere, decode back to
// themselves; any text the decoder accepts is the canonical encoding of what it decoded (up to the
// unused bits of the last character); any text it refuses is refused with the offending offset.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.hpp"
#include "sidecar/providers/images.hpp"

using namespace sidecar;
using fuzz::Check;

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string withoutLineBreaks(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '\r' && c != '\n') out.push_back(c);
  return out;
}

void checkAccepted(std::string_view text, const std::string& decoded) {
  const std::string canonical = Base64Encode(decoded);
  const std::string given = withoutLineBreaks(text);
  Check(canonical.size() == given.size(), "accepted text of the wrong length", std::string(text));
  // Only the last character before the padding may differ, in the bits the decoder drops.
  std::size_t last = given.find('=');
  if (last == std::string::npos) {
    Check(canonical == given, "accepted text is not canonical", std::string(text));
    return;
  }
  const bool samePadding = given.substr(last) == canonical.substr(last);
  Check(last > 0 && samePadding && given.substr(0, last - 1) == canonical.substr(0, last - 1),
        "accepted text differs from the canonical encoding", std::string(text));
  const std::size_t dropped = canonical.size() - last == 1 ? 2 : 4;  // "=": 2 unused bits, "==": 4
  const auto g = kAlphabet.find(given[last - 1]);
  const auto c = kAlphabet.find(canonical[last - 1]);
  Check(g != std::string_view::npos && (g >> dropped) == (c >> dropped), "last character decoded wrongly",
        std::string(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);

  // Any text.
  Result<std::string> got = Base64DecodeStrict(raw);
  if (got) {
    checkAccepted(raw, *got);
  } else {
    constexpr std::string_view kPrefix = "illegal base64 data at input byte ";
    const std::string& msg = got.error().message;
    Check(msg.starts_with(kPrefix), "refusal with another text", msg);
    const std::size_t offset = std::stoul(msg.substr(kPrefix.size()));
    Check(offset <= raw.size(), "refusal names an offset past the end", msg);
  }

  // The bytes as data: encoded, with line breaks put in where the fuzzer says, decoded.
  FuzzedDataProvider in(data, size);
  const std::string bytes = in.ConsumeRandomLengthString(4096);
  const std::string encoded = Base64Encode(bytes);
  std::string broken;
  for (char c : encoded) {
    if (in.remaining_bytes() > 0 && in.ConsumeBool()) broken.append(in.ConsumeBool() ? "\r\n" : "\n");
    broken.push_back(c);
  }
  Result<std::string> back = Base64DecodeStrict(broken);
  Check(back.has_value(), "an encoding was refused", broken);
  Check(*back == bytes, "an encoding decoded to other bytes", broken);
  return 0;
}
