/*
 * Builds a PNG in memory: pixels are drawn into one raw buffer, packed by zlib in a single call,
 * then wrapped as the signature and the IHDR, IDAT and IEND chunks. The writing helpers append to
 * the string they are given, so the order of calls is the order of bytes in the picture.
 */
#include "fakes/png.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace sidecar::testing {
namespace {

void putBE32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// The length counts the data alone while the CRC covers type and data, so `start` is taken after
// the length is written.
void chunk(std::string& out, std::string_view type, std::string_view data) {
  putBE32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.append(type).append(data);
  // Taken only after the appends, which may move the buffer.
  const auto* bytes = reinterpret_cast<const Bytef*>(out.data() + start);
  putBE32(out, static_cast<std::uint32_t>(::crc32(0, bytes, static_cast<uInt>(out.size() - start))));
}

// The difference is computed as int, so a falling channel works: mix(200, 100, 0.25) gives 175.
std::uint8_t mix(std::uint8_t a, std::uint8_t b, double t) { return static_cast<std::uint8_t>(a + (b - a) * t); }

}  // namespace

std::string MakePng(int width, int height, Rgb top, Rgb bottom) {
  width = std::clamp(width, 1, 4096);
  height = std::clamp(height, 1, 4096);
  // Rows of filter byte 0 followed by RGB triplets.
  std::string raw;
  raw.reserve(static_cast<std::size_t>(height) * (1 + 3 * static_cast<std::size_t>(width)));
  const double cx = width / 2.0, cy = height / 2.0, radius = std::min(width, height) / 3.0;
  for (int y = 0; y < height; ++y) {
    raw.push_back(0);
    // Runs from 0 on the first row to 1 on the last; a single row would divide by zero, so it
    // takes the top colour.
    const double t = height > 1 ? static_cast<double>(y) / (height - 1) : 0.0;
    for (int x = 0; x < width; ++x) {
      Rgb c{mix(top.r, bottom.r, t), mix(top.g, bottom.g, t), mix(top.b, bottom.b, t)};
      const double dx = x - cx, dy = y - cy;
      if (dx * dx + dy * dy < radius * radius) c = {mix(c.r, 255, 0.5), mix(c.g, 255, 0.5), mix(c.b, 255, 0.5)};
      raw.push_back(static_cast<char>(c.r));
      raw.push_back(static_cast<char>(c.g));
      raw.push_back(static_cast<char>(c.b));
    }
  }
  // Goes into compress2 as the capacity and comes back as the bytes used, hence the resize.
  uLongf packedSize = ::compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packedSize, '\0');
  if (::compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(raw.data()),
                  static_cast<uLong>(raw.size()), Z_BEST_SPEED) != Z_OK)
    std::abort();  // only on out-of-memory; the buffer is large enough by construction
  packed.resize(packedSize);

  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  putBE32(header, static_cast<std::uint32_t>(width));
  putBE32(header, static_cast<std::uint32_t>(height));
  // The explicit length keeps the zero bytes, where a plain C string would end.
  header.append("\x08\x02\x00\x00\x00", 5);  // 8 bits per channel, RGB, deflate, no filter choice, no interlace
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", packed);
  chunk(png, "IEND", "");
  return png;
}

}  // namespace sidecar::testing
