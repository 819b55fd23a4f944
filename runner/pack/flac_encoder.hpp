// FLAC encoding of interleaved integer samples with the settings of the session pack.
//
// Fixed 4096-frame blocks, 16 or 24 bits, the source's rate and channels; constant, fixed and
// LPC subframes (order up to 10, 15-bit coefficients, Tukey(0.4) window); mid-side, left-side
// and right-side stereo; no streamable-subset limits, so every rate FLAC can describe encodes.
// The residual coding is libFLAC's choice and no setting of it bounds the Rice parameters:
// 16-bit streams get 4-bit parameters (up to 14), deeper streams 5-bit ones (up to 30), which
// loud 24-bit material uses (17 to 21). Parameters held to 14 would make such streams about
// 14-18% larger (5-7% even with escaped partitions, which libFLAC no longer writes); every
// FLAC decoder reads both kinds, and every sample decodes exactly either way.
// Encoded frames are appended to the caller's buffered writer; the stream's header is not
// written by the encoder: `finish` returns exactly "fLaC" and one STREAMINFO block marked
// last (42 bytes), with frame sizes, sample count and the MD5 of the samples, for the caller to
// put in front of the frames. Runs on the calling thread; single-owner. Encoders share no
// state, so separate ones may run on separate threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/error/error.hpp"
#include "runner/pack/file_io.hpp"

namespace lk::upload {

inline constexpr uint32_t kFlacBlockFrames = 4096;
using FlacHeader = std::array<unsigned char, 42>;

class FlacEncoder {
 public:
  // Fails with the encoder's own status text.
  static Result<std::unique_ptr<FlacEncoder>> create(uint32_t sample_rate, uint32_t channels, uint32_t bits,
                                                     BufferedWriter& out);
  ~FlacEncoder();
  FlacEncoder(const FlacEncoder&) = delete;
  FlacEncoder& operator=(const FlacEncoder&) = delete;

  // Encodes `frames` interleaved frames (frames x channels samples).
  Result<> encode(const int32_t* samples, uint32_t frames);
  // Encodes what is left and returns the stream header.
  Result<FlacHeader> finish();

  // Set when a failure came from writing the output rather than from encoding.
  const std::optional<Error>& write_error() const { return write_error_; }

 private:
  explicit FlacEncoder(BufferedWriter& out) : out_(out) {}
  Error encoder_error() const;

  void* enc_ = nullptr;
  BufferedWriter& out_;
  std::optional<Error> write_error_;
  std::optional<FlacHeader> header_;
  friend struct FlacCallbacks;
};

// "fLaC" followed by the STREAMINFO block (marked last) for these values.
FlacHeader serialize_streaminfo(uint32_t min_block, uint32_t max_block, uint32_t min_frame, uint32_t max_frame,
                                uint32_t sample_rate, uint32_t channels, uint32_t bits, uint64_t total_samples,
                                const unsigned char md5[16]);

}  // namespace lk::upload
