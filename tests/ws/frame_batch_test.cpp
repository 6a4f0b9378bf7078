// The frames a connection's outbox writes: what a client's WebSocket reader takes apart again.
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/raw_http.hpp"
#include "sidecar/ws/frame_batch.hpp"

namespace sidecar {
namespace {

std::string wireOf(FrameBatch& batch) {
  std::string wire;
  for (const auto& b : batch.Buffers()) wire.append(static_cast<const char*>(b.data()), b.size());
  return wire;
}

TEST(FrameBatchTest, FramesKeepPayloadAndOrderAcrossLengthFormsAndReuse) {
  // The edges of the one-byte, two-byte and eight-byte length forms and of the copied size,
  // mixed so that copied and referenced payloads alternate.
  const std::vector<std::size_t> sizes = {0, 125, 70'000, 126, 4096, 4097, 1, 65'535, 65'536};
  FrameBatch batch;
  for (int round = 0; round < 2; ++round) {
    std::vector<std::string> payloads;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      payloads.emplace_back(sizes[i], static_cast<char>('a' + i + round));
      batch.AddText(payloads.back());
    }
    EXPECT_EQ(batch.Frames(), sizes.size());
    EXPECT_EQ(batch.PayloadBytes(), std::accumulate(sizes.begin(), sizes.end(), std::size_t{0}));
    const std::string wire = wireOf(batch);
    const auto frames = testing::RawWsFrames(wire);
    ASSERT_EQ(frames.size(), payloads.size()) << "round " << round;
    std::size_t parsed = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].first, 0x81) << "frame " << i << ": a final text frame";
      EXPECT_EQ(frames[i].payload, payloads[i]) << "frame " << i;
      // RFC 6455 wants the shortest length form.
      const std::size_t header = sizes[i] < 126 ? 2 : sizes[i] < 65'536 ? 4 : 10;
      parsed += header + sizes[i];
    }
    EXPECT_EQ(parsed, wire.size()) << "round " << round;
    batch.Clear();
    EXPECT_TRUE(batch.Empty());
    EXPECT_EQ(batch.Frames(), 0u);
  }
}

}  // namespace
}  // namespace sidecar
