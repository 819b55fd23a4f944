// RIFF/WAVE reading and writing for the track cuts.
//
// The reader takes integer PCM (1 to 32 valid bits in 1- to 4-byte containers, 8-bit data
// unsigned as WAV stores it), 32-bit IEEE float, and the extensible forms of both. It reads
// the header once, can seek to a frame, and reads samples in file order: integers as signed
// values of their valid bits, floats as 32-bit floats. Its end is the header's sample count
// (data chunk bytes / bytes per sample); sample data that stops before that fails with
// "Failed to read enough bytes.". A header with no channels is refused.
//
// The writer creates a file of a given format, takes samples in order and fills in the chunk
// sizes on `finish`. Both are single-owner and not thread-safe; failures are texts meant to
// appear after a file's name in the pack's errors.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "common/error/error.hpp"
#include "runner/pack/file_io.hpp"

namespace lk::upload {

enum class SampleFormat { Int, Float };

struct WavSpec {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  uint16_t bits_per_sample = 0;   // valid bits
  SampleFormat format = SampleFormat::Int;
  uint16_t bytes_per_sample = 0;  // container width
};

inline constexpr const char* kWavShortRead = "Failed to read enough bytes.";

class WavReader {
 public:
  static Result<WavReader> open(const std::filesystem::path& path);

  const WavSpec& spec() const { return spec_; }
  // Total samples of all channels, as the header gives them.
  uint32_t len() const { return len_; }
  // Moves to the first sample of `frame`; a frame past the end moves to the end.
  Result<> seek(uint64_t frame);
  // Reads up to out.size() samples; fewer only at the end of the data.
  Result<size_t> read_ints(std::span<int32_t> out);
  Result<size_t> read_floats(std::span<float> out);

 private:
  Result<size_t> read_raw(size_t samples);  // fills raw_ with up to `samples` samples

  File file_;
  WavSpec spec_;
  uint32_t len_ = 0;
  uint64_t data_offset_ = 0;
  uint64_t next_sample_ = 0;
  std::vector<unsigned char> raw_;
};

class WavWriter {
 public:
  static Result<WavWriter> create(const std::filesystem::path& path, const WavSpec& spec);
  WavWriter(WavWriter&&) noexcept = default;

  // Integer samples must fit the valid bits of the format.
  Result<> write_ints(std::span<const int32_t> samples);
  Result<> write_floats(std::span<const float> samples);
  // Pads the data chunk, writes the chunk sizes and flushes.
  Result<> finish();

 private:
  WavWriter() = default;
  Result<> write_raw(const unsigned char* p, size_t n);

  std::unique_ptr<File> file_;
  std::unique_ptr<BufferedWriter> out_;
  WavSpec spec_;
  uint64_t header_bytes_ = 0;
  uint64_t data_bytes_ = 0;
  std::vector<unsigned char> raw_;
};

}  // namespace lk::upload
