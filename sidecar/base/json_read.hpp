// How this process reads JSON: the one nesting limit of every reader of the application's messages,
// the preferences file and the services' replies.
#pragma once

#include <cstddef>

#include <boost/json/parse_options.hpp>

namespace sidecar {

// Nesting a reader accepts: deeper than the parser's default of 32 is legal JSON (model outputs and
// unknown members may hold anything), and the desktop application's own decoder allows this much.
inline constexpr std::size_t kMaxJsonDepth = 10'000;

// Parse options with that limit; a caller adds what else it allows (invalid UTF-8).
inline boost::json::parse_options JsonParseOptions() {
  boost::json::parse_options opts;
  opts.max_depth = kMaxJsonDepth;
  return opts;
}

}  // namespace sidecar
