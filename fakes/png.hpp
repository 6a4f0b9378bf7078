// Small real PNG pictures for the fake services: the demo's results open in any image viewer, and
// tests can tell one picture from another by its bytes.
#pragma once

#include <cstdint>
#include <string>

namespace sidecar::testing {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
};

// A width x height RGB picture: a vertical gradient from `top` to `bottom` with a lighter disc in
// the middle, so that two colour pairs give visibly different pictures. Sizes from 1 to 4096.
std::string MakePng(int width, int height, Rgb top, Rgb bottom);

}  // namespace sidecar::testing
