#include "sidecar/ws/frame_batch.hpp"

#include <cstdint>
#include <utility>

namespace sidecar {

namespace {
// Payloads up to this size are copied next to their frame header; larger ones are sent in place.
constexpr std::size_t kInlinePayload = 4096;
// A batch that grew beyond this gives its memory back once written.
constexpr std::size_t kKeptBatchBytes = 64 * 1024;
}  // namespace

void FrameBatch::AddText(std::string payload) {
  // A final text frame from the server: unmasked, never compressed (the server does not offer
  // compression), the length in the shortest form.
  unsigned char header[10];
  std::size_t headerSize = 2;
  const std::size_t n = payload.size();
  header[0] = 0x81;
  if (n < 126) {
    header[1] = static_cast<unsigned char>(n);
  } else if (n <= 0xffff) {
    header[1] = 126;
    header[2] = static_cast<unsigned char>(n >> 8);
    header[3] = static_cast<unsigned char>(n);
    headerSize = 4;
  } else {
    header[1] = 127;
    for (int i = 0; i < 8; ++i)
      header[2 + i] = static_cast<unsigned char>(static_cast<std::uint64_t>(n) >> (56 - 8 * i));
    headerSize = 10;
  }
  ++count;
  bytes += n;
  appendInline(reinterpret_cast<const char*>(header), headerSize);
  if (n <= kInlinePayload) {
    appendInline(payload.data(), n);
  } else {
    owned.push_back(std::move(payload));
    segments.push_back({owned.size() - 1, 0, n});
  }
}

void FrameBatch::appendInline(const char* p, std::size_t n) {
  const std::size_t offset = inlineBytes.size();
  inlineBytes.append(p, n);
  if (!segments.empty() && segments.back().owned == kInline &&
      segments.back().offset + segments.back().length == offset) {
    segments.back().length += n;
  } else {
    segments.push_back({kInline, offset, n});
  }
}

std::span<const net::const_buffer> FrameBatch::Buffers() {
  sequence.clear();
  for (const auto& seg : segments) {
    sequence.push_back(seg.owned == kInline ? net::const_buffer(inlineBytes.data() + seg.offset, seg.length)
                                            : net::buffer(owned[seg.owned]));
  }
  return sequence;
}

void FrameBatch::Clear() {
  segments.clear();
  owned.clear();
  sequence.clear();
  count = 0;
  bytes = 0;
  if (inlineBytes.capacity() > kKeptBatchBytes) {
    std::string().swap(inlineBytes);
  } else {
    inlineBytes.clear();
  }
}

}  // namespace sidecar
