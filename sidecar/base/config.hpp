// The API keys read from preferences.json, handed out by copy.
#pragma once

#include <string>
#include <string_view>

namespace sidecar {

// The sidecar's version, as /health, the start-up log and the download User-Agent give it.
inline constexpr std::string_view kVersion = "1.5.0";

struct APIKeys {
  std::string Replicate;
  std::string Freepik;
  std::string Gemini;

  // One line for logs telling which keys are set, never their values:
  // "replicate:present freepik:missing gemini:present".
  std::string present() const;

  bool operator==(const APIKeys&) const = default;
};

}  // namespace sidecar
