// The API keys read from preferences.json, handed out by copy.
#pragma once

#include <string>
#include <string_view>

namespace sidecar {

struct APIKeys {
  std::string Replicate;
  std::string Freepik;
  std::string Gemini;

  // One line for logs telling which keys are set, never their values:
  // "replicate:present freepik:missing gemini:present".
  std::string Presence() const;

  bool operator==(const APIKeys&) const = default;
};

}  // namespace sidecar
