// The origin check on any header value: never crashes, and admits only loopback hosts and files.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "sidecar/ws/ws_upgrade.hpp"

using namespace sidecar;
using fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view origin(reinterpret_cast<const char*>(data), size);
  // A refused value ends the run here, so the checks below bind only what the function admits.
  if (!OriginAllowed(origin)) return 0;
  const std::size_t sep = origin.find("://");
  Check(sep != std::string_view::npos && sep > 0, "admitted an origin without a scheme", std::string(origin));
  std::string lower(origin);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  const std::string_view rest = std::string_view(lower).substr(sep + 3);
  Check(lower.starts_with("file://") || rest.starts_with("localhost") || rest.starts_with("127.0.0.1") ||
            rest.starts_with("[::1]"),
        "admitted an origin that is neither a file nor loopback", std::string(origin));
  return 0;
}
