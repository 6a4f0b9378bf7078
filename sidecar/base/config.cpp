/*
 * Turns a set of API keys into one loggable line by testing each for emptiness, so a blank-only
 * key counts as present.
 */
#include "sidecar/base/config.hpp"

namespace sidecar {

std::string APIKeys::Presence() const {
  auto state = [](const std::string& key) { return key.empty() ? ":missing" : ":present"; };
  std::string out;
  out.append("replicate").append(state(Replicate));
  out.append(" freepik").append(state(Freepik));
  out.append(" gemini").append(state(Gemini));
  return out;
}

}  // namespace sidecar
