/*
 * Rebuilds float samples from raw bytes, gathers a peak and a sum of squares per channel, and
 * turns each full window into decibels. All progress between calls lives in the LevelMeter, so the
 * chunks of one stream must reach the same meter in order. The link's meter values take a
 * separate, stateless path.
 */
#include "runner/soundcheck/levels.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace lk::soundcheck {
namespace {

constexpr double kFloor = 0.000001;  // at or below this a level counts as silence

float sample_at(const std::byte* p) {
  std::uint32_t bits = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                       std::uint32_t(p[3]) << 24;
  float s = std::bit_cast<float>(bits);
  // One NaN added to the sum of squares would spoil the channel's RMS for the whole block.
  return std::isfinite(s) ? s : 0.0f;
}

void take_sample(LevelMeter& m, float s, std::vector<ReadingBlock>& out) {
  auto c = m.position;
  m.peak[c] = std::max(m.peak[c], std::fabs(s));
  m.sum_sq[c] += static_cast<double>(s) * static_cast<double>(s);
  // A frame counts only once its last channel is in, so two channels need 9600 samples per block.
  if (++m.position < m.channels) return;
  m.position = 0;
  if (++m.frames < kBlockFrames) return;
  out.push_back(levels_to_db(m.peak, m.sum_sq, static_cast<double>(kBlockFrames)));
  std::ranges::fill(m.peak, 0.0f);
  std::ranges::fill(m.sum_sq, 0.0);
  m.frames = 0;
}

// 20·log10(x) in single precision, floored at -120 dB; silence (and anything not a positive
// number) is -120.
float to_db(float x) {
  // Written as a negated comparison so that NaN, which fails every comparison, also ends here.
  if (!(x > kFloor)) return kSilenceDb;
  return std::max(20.0f * std::log10(x), kSilenceDb);
}

}  // namespace

LevelMeter new_level_meter(std::uint64_t channels) {
  LevelMeter m;
  m.channels = channels;
  m.peak.assign(channels, 0.0f);
  m.sum_sq.assign(channels, 0.0);
  return m;
}

std::vector<ReadingBlock> meter_levels(LevelMeter& m, std::span<const std::byte> chunk) {
  std::vector<ReadingBlock> out;
  if (m.channels == 0) return out;
  if (m.pending_len > 0) {
    // With 3 bytes pending and a chunk of 5, one byte completes the sample and 4 remain.
    std::size_t need = std::min(4 - m.pending_len, chunk.size());
    std::copy_n(chunk.begin(), need, m.pending.begin() + m.pending_len);
    m.pending_len += need;
    chunk = chunk.subspan(need);
    if (m.pending_len < 4) return out;
    m.pending_len = 0;
    take_sample(m, sample_at(m.pending.data()), out);
  }
  std::size_t whole = chunk.size() / 4 * 4;
  for (std::size_t i = 0; i < whole; i += 4) take_sample(m, sample_at(chunk.data() + i), out);
  m.pending_len = chunk.size() - whole;
  std::copy_n(chunk.begin() + whole, m.pending_len, m.pending.begin());
  return out;
}

ReadingBlock levels_to_db(std::span<const float> peak, std::span<const double> sum_sq, double frames) {
  ReadingBlock block;
  std::size_t n = std::min(peak.size(), sum_sq.size());
  block.reserve(n);
  for (std::size_t c = 0; c < n; ++c) {
    // A zero sum over zero frames gives NaN, which the next comparison turns into silence.
    double rms = std::sqrt(sum_sq[c] / frames);
    // The RMS is compared in double; only its logarithm is taken in single precision.
    float rms_db = rms > kFloor ? to_db(static_cast<float>(rms)) : kSilenceDb;
    block.push_back({static_cast<std::uint32_t>(c + 1), to_db(peak[c]), rms_db});
  }
  return block;
}

float link_level_db(std::uint32_t value) {
  if (value == 0) return kSilenceDb;
  return static_cast<float>(std::min<std::uint32_t>(value, 127)) / 127.0f * 60.0f - 60.0f;
}

}  // namespace lk::soundcheck
