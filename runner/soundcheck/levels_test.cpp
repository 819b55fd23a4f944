#include "runner/soundcheck/levels.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace lk::soundcheck {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Interleaved samples as the stream's little-endian bytes.
std::vector<std::byte> stream(const std::vector<float>& samples) {
  std::vector<std::byte> out;
  for (float s : samples) {
    std::uint32_t bits;
    std::memcpy(&bits, &s, 4);
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::byte>(bits >> (8 * b)));
  }
  return out;
}

// `frames` frames of `channels` channels, every sample given by `f(frame, channel)`.
template <class F>
std::vector<float> frames_of(std::size_t frames, std::size_t channels, F f) {
  std::vector<float> v;
  for (std::size_t n = 0; n < frames; ++n) {
    for (std::size_t c = 0; c < channels; ++c) v.push_back(f(n, c));
  }
  return v;
}

TEST(Metering, OneBlockPer4800Frames) {
  auto m = new_level_meter(2);
  auto bytes = stream(frames_of(4800, 2, [](auto, auto) { return 0.5f; }));
  // 4799 frames and half a sample, then the rest: the block comes with the last sample.
  std::size_t cut = 4799 * 2 * 4 + 6;
  EXPECT_TRUE(meter_levels(m, std::span(bytes).first(cut)).empty());
  auto blocks = meter_levels(m, std::span(bytes).subspan(cut));
  ASSERT_EQ(blocks.size(), 1u);

  auto two = stream(frames_of(9600, 2, [](auto, auto) { return 0.5f; }));
  EXPECT_EQ(meter_levels(m, two).size(), 2u);
  EXPECT_EQ(m.frames, 0u);
  EXPECT_EQ(m.position, 0u);
}

TEST(Metering, PartialFramesAndChannelPositionCarryOver) {
  // Channel 1 is loud only in the block's first frame, channel 2 only in its last; the chunks
  // cut through frames and samples at every offset of a 3-channel frame.
  auto bytes = stream(frames_of(4800, 3, [](std::size_t n, std::size_t c) {
    if (c == 0 && n == 0) return 0.5f;
    if (c == 1 && n == 4799) return 0.25f;
    return 0.0f;
  }));
  for (std::size_t step : {1u, 3u, 5u, 7u, 12u, 4099u}) {
    auto m = new_level_meter(3);
    std::vector<ReadingBlock> blocks;
    for (std::size_t at = 0; at < bytes.size(); at += step) {
      auto got = meter_levels(m, std::span(bytes).subspan(at, std::min(step, bytes.size() - at)));
      blocks.insert(blocks.end(), got.begin(), got.end());
    }
    ASSERT_EQ(blocks.size(), 1u) << "chunks of " << step;
    EXPECT_NEAR(blocks[0][0].peak_db, -6.0206f, 0.001f);
    EXPECT_NEAR(blocks[0][1].peak_db, -12.0412f, 0.001f);
    EXPECT_EQ(blocks[0][2].peak_db, -120.0f);
    EXPECT_EQ(m.pending_len, 0u);
  }
}

TEST(Metering, LevelsOfKnownSignals) {
  struct Case {
    const char* name;
    float sample;
    float peak_db;
    float rms_db;
  };
  const Case cases[] = {
      {"silence", 0.0f, -120.0f, -120.0f},
      {"full scale", 1.0f, 0.0f, 0.0f},
      {"negative full scale", -1.0f, 0.0f, 0.0f},
      {"half", 0.5f, -6.0206f, -6.0206f},
      {"below the floor", 0.0000009f, -120.0f, -120.0f},
      {"NaN", kNaN, -120.0f, -120.0f},
      {"infinity", kInf, -120.0f, -120.0f},
      {"minus infinity", -kInf, -120.0f, -120.0f},
      {"over full scale", 4.0f, 12.0412f, 12.0412f},
  };
  for (const auto& c : cases) {
    auto m = new_level_meter(2);
    auto blocks = meter_levels(m, stream(frames_of(4800, 2, [&](auto, auto) { return c.sample; })));
    ASSERT_EQ(blocks.size(), 1u) << c.name;
    ASSERT_EQ(blocks[0].size(), 2u);
    for (std::uint32_t ch = 0; ch < 2; ++ch) {
      EXPECT_EQ(blocks[0][ch].channel, ch + 1) << c.name;
      EXPECT_NEAR(blocks[0][ch].peak_db, c.peak_db, 0.001f) << c.name;
      EXPECT_NEAR(blocks[0][ch].rms_db, c.rms_db, 0.001f) << c.name;
    }
  }
}

TEST(Metering, NonFiniteSamplesCountAsSilenceBesideRealOnes) {
  // Half the frames hold 1.0, the other half NaN or infinity: the peak is 0 dB and the RMS
  // that of 1.0 over half the time (-3.01 dB), never NaN.
  auto m = new_level_meter(1);
  auto blocks = meter_levels(m, stream(frames_of(4800, 1, [](std::size_t n, auto) {
    return n % 2 ? 1.0f : (n % 4 ? kNaN : -kInf);
  })));
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_NEAR(blocks[0][0].peak_db, 0.0f, 0.0001f);
  EXPECT_NEAR(blocks[0][0].rms_db, -3.0103f, 0.001f);
}

TEST(Metering, ZeroChannelsProduceNothing) {
  auto m = new_level_meter(0);
  EXPECT_TRUE(meter_levels(m, stream(std::vector<float>(20000, 1.0f))).empty());
}

TEST(Metering, TheFrameCountDividesTheSumOfSquares) {
  float peak[] = {0.5f, 0.0f};
  double sum_sq[] = {0.25 * 100, 0.0};
  auto block = levels_to_db(peak, sum_sq, 400.0);  // RMS 0.25
  ASSERT_EQ(block.size(), 2u);
  EXPECT_NEAR(block[0].rms_db, -12.0412f, 0.001f);
  EXPECT_EQ(block[1], (LevelReading{2, -120.0f, -120.0f}));
  // No frames at all is silence rather than a level that is not a number.
  EXPECT_EQ(levels_to_db(peak, sum_sq, 0.0)[1].rms_db, -120.0f);
}

TEST(LinkLevels, MeterValuesInDb) {
  struct Case {
    std::uint32_t value;
    float db;
  };
  for (auto c : {Case{0, -120.0f}, Case{127, 0.0f}, Case{200, 0.0f}, Case{64, -29.7638f}, Case{1, -59.5276f},
                 Case{0xffffffffu, 0.0f}}) {
    EXPECT_NEAR(link_level_db(c.value), c.db, 0.001f) << c.value;
  }
}

}  // namespace
}  // namespace lk::soundcheck
