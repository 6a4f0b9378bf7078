// Data frames handed to the socket at once: server text frames, whole and unmasked, kept in the
// order they were added. Small payloads are copied next to their headers, so a burst of small
// replies is one contiguous buffer; a large payload is sent from its own buffer, without a copy.
#pragma once

#include <cstddef>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>

namespace sidecar {

namespace net = boost::asio;

class FrameBatch {
 public:
  void AddText(std::string payload);
  bool Empty() const { return segments.empty(); }
  std::size_t Frames() const { return count; }
  std::size_t PayloadBytes() const { return bytes; }
  // The frames as one buffer sequence; valid until the batch changes.
  std::span<const net::const_buffer> Buffers();
  void Clear();

 private:
  static constexpr std::size_t kInline = std::numeric_limits<std::size_t>::max();
  struct Segment {
    std::size_t owned;  // index into `owned`, or kInline for a range of `inlineBytes`
    std::size_t offset;
    std::size_t length;
  };
  void appendInline(const char* p, std::size_t n);

  std::string inlineBytes;
  std::vector<std::string> owned;
  std::vector<Segment> segments;
  std::vector<net::const_buffer> sequence;
  std::size_t count = 0;
  std::size_t bytes = 0;
};

}  // namespace sidecar
