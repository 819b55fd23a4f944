// Input levels: metering a raw capture stream into reading blocks, and the program link's meter
// values in dB.
//
// A capture stream is interleaved 32-bit IEEE floats, little-endian, `channels` samples per
// frame. The meter turns every 4800 frames (100 ms at 48000 Hz) into one reading block: one
// peak and one RMS level in dB per channel, in channel order. Samples that are infinite or NaN
// count as silence, so no level is ever NaN; levels never go below -120 dB. A chunk may end
// anywhere, even inside a sample: partial samples and frames carry over to the next chunk, and
// the 4800-frame window restarts only when a block is emitted.
//
// The meter is used by one thread (its capture's reader); every function here is pure apart
// from the meter it is given. The meter allocates only when it emits a block.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace lk::soundcheck {

inline constexpr float kSilenceDb = -120.0f;
inline constexpr std::uint64_t kBlockFrames = 4800;

// One level of one channel at one moment.
struct LevelReading {
  std::uint32_t channel = 0;  // 1-based
  float peak_db = kSilenceDb;
  float rms_db = kSilenceDb;
  friend bool operator==(const LevelReading&, const LevelReading&) = default;
};

// One reading per channel 1..channels, in channel order, for the same 4800 frames.
using ReadingBlock = std::vector<LevelReading>;

struct LevelMeter {
  std::uint64_t channels = 0;
  std::vector<float> peak;     // largest absolute sample per channel since the last block
  std::vector<double> sum_sq;  // sum of squared samples per channel since the last block
  std::array<std::byte, 4> pending{};  // the first bytes of a sample whose rest has not come
  std::size_t pending_len = 0;         // 0..3
  std::uint64_t position = 0;          // the channel (0-based) the next sample belongs to
  std::uint64_t frames = 0;            // complete frames since the last block
};

LevelMeter new_level_meter(std::uint64_t channels);

// Feeds one chunk of the stream; returns the blocks it completed, oldest first (usually none
// or one). With 0 channels nothing is produced.
std::vector<ReadingBlock> meter_levels(LevelMeter& meter, std::span<const std::byte> chunk);

// The block for the given per-channel peaks and sums of squares over `frames` frames.
ReadingBlock levels_to_db(std::span<const float> peak, std::span<const double> sum_sq, double frames);

// A program-link meter value (0..127, larger values clamped) in dB: 0 is -120 dB, otherwise
// the value scales linearly from -60 dB (just above 0) to 0 dB (127).
float link_level_db(std::uint32_t value);

}  // namespace lk::soundcheck
