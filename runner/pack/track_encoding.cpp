/*
 * Cuts a WAV recording to the frames the session uses. prepare_recording reads the format, turns
 * the used seconds into a frame range and picks a route: encode_track_flac, or copy_wav_region
 * where FLAC would not keep the samples; 32-bit floats first go through float_region_in_range.
 * Each of these passes opens the source again and seeks to the first frame itself. A recording
 * that does not qualify comes back as WholeCopy, but once a route is chosen, a failure is an
 * error.
 */
#include "runner/pack/track_encoding.hpp"

#include <cmath>
#include <vector>

#include "runner/pack/file_io.hpp"
#include "runner/pack/flac_encoder.hpp"
#include "runner/pack/path_names.hpp"
#include "runner/pack/wav.hpp"

namespace lk::upload {
namespace {

constexpr size_t kOutputBuffer = 1 << 20;
// Counts samples over all channels, not frames: with 8 channels one read covers 8192 frames.
constexpr size_t kCopySamples = 65536;
// Also in samples, equal to four full reads of kCopySamples.
constexpr uint64_t kCopyReportEvery = 262144;

std::unexpected<Error> compress_error(const std::filesystem::path& p, const std::string& detail) {
  return fail("reading chunk: could not compress " + short_path_name(p) + ": " + detail);
}
std::unexpected<Error> cut_error(const std::filesystem::path& p, const std::string& detail) {
  return fail("reading chunk: could not cut " + short_path_name(p) + ": " + detail);
}
// For failures of the output, not of the recording, so no recording is named.
std::unexpected<Error> pack_error(const Error& e) {
  return fail("reading chunk: could not pack the session: " + e.to_string());
}

// A frame position in floating point as a count: negative or NaN gives 0, too large saturates.
uint64_t to_frame_count(double x) {
  // Written as a negated test because every comparison with NaN is false.
  if (!(x > 0)) return 0;
  // This is 2^64. Converting a double that does not fit the integer type is undefined, so it is
  // caught before the cast.
  if (x >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(x);
}

}  // namespace

int32_t quantize_float_24(float x) {
  if (std::isnan(x)) return 0;
  // In double the product is exact. 0.5 gives 4194304 and -1.0 gives -8388608, but 1.0 gives
  // 8388608, one more than 24 bits hold, and is limited to 8388607. Limiting before the cast also
  // covers infinities.
  double v = std::round(static_cast<double>(x) * 8388608.0);
  if (v < -8388608.0) return -8388608;
  if (v > 8388607.0) return 8388607;
  return static_cast<int32_t>(v);
}

Result<PreparedRecording> prepare_recording(const SessionRecording& rec, const std::filesystem::path& temp,
                                            const TrackProgress& progress, std::stop_token stop) {
  if (rec.whole || !rec.file) return WholeCopy{};
  const std::filesystem::path& path = *rec.file;
  auto ext = extension_text(path);
  if (!ext || !(equals_ascii_nocase(*ext, "wav") || equals_ascii_nocase(*ext, "wave"))) return WholeCopy{};

  TrackFormat fmt;
  {
    // The reader lives only in this block, so the file is closed again before a pass opens it.
    auto reader = WavReader::open(path);
    if (!reader) return WholeCopy{};
    const WavSpec& s = reader->spec();
    // The channel count is checked before it divides anything.
    if (s.channels == 0 || s.channels > 8 || s.sample_rate == 0 || reader->len() < s.channels) return WholeCopy{};
    // len() counts samples over all channels; the division drops an incomplete last frame, so 7
    // stereo samples make 3 frames.
    fmt.frames = reader->len() / s.channels;
    fmt.sample_rate = s.sample_rate;
    fmt.channels = s.channels;
    fmt.bits_per_sample = s.bits_per_sample;
    fmt.is_float = s.format == SampleFormat::Float;
  }

  const double rate = fmt.sample_rate;
  // Rounded outwards, so the margin is never cut short. A use from 1.0 to 2.0 seconds at 48000 Hz
  // gives frames 36000 to 108000. A start within the first quarter second goes negative and
  // becomes 0.
  uint64_t first = to_frame_count(std::floor((rec.start - 0.25) * rate));
  uint64_t end = to_frame_count(std::ceil((rec.end + 0.25) * rate));
  if (end > fmt.frames) end = fmt.frames;
  // Reached when the use begins beyond the end of the file, for example. It also guarantees first
  // < end, which the passes need: they subtract the two as unsigned numbers.
  if (end <= first) return WholeCopy{};

  TrackCut cut{"flac", first, fmt.sample_rate};
  if (!fmt.is_float && (fmt.bits_per_sample == 16 || fmt.bits_per_sample == 24)) {
    if (auto r = encode_track_flac(path, fmt, first, end, fmt.bits_per_sample, temp, progress, stop); !r) return fail(r.error());
  } else if (fmt.is_float && fmt.bits_per_sample == 32) {
    // The whole region is read once before encoding, because a louder sample would be clipped in
    // 24 bits and the route must be known before anything is written.
    auto in_range = float_region_in_range(path, fmt.channels, first, end, stop);
    if (!in_range) return fail(in_range.error());
    if (*in_range) {
      if (auto r = encode_track_flac(path, fmt, first, end, 24, temp, progress, stop); !r) return fail(r.error());
    } else {
      // Samples beyond full scale, or NaN, survive only in a float file.
      cut.extension = "wav";
      if (auto r = copy_wav_region(path, fmt, first, end, temp, progress, stop); !r) return fail(r.error());
    }
  } else {
    // For example 8-bit or 32-bit integers.
    cut.extension = "wav";
    if (auto r = copy_wav_region(path, fmt, first, end, temp, progress, stop); !r) return fail(r.error());
  }
  return cut;
}

Result<bool> float_region_in_range(const std::filesystem::path& path, uint16_t channels, uint64_t first_frame,
                                   uint64_t end_frame, std::stop_token stop) {
  auto reader = WavReader::open(path);
  if (!reader) return fail("reading chunk: " + reader.error().to_string());
  if (auto r = reader->seek(first_frame); !r) return fail("reading chunk: " + r.error().to_string());
  // The loudest accepted sample would become 8388616, which quantize_float_24 limits to 8388607.
  const float limit = 1.000001f;
  uint64_t left = (end_frame - first_frame) * channels;
  std::vector<float> buf(kCopySamples);
  while (left > 0) {
    if (stop.stop_requested()) return fail(kStoppedText);
    size_t want = left < buf.size() ? static_cast<size_t>(left) : buf.size();
    auto n = reader->read_floats(std::span<float>(buf.data(), want));
    if (!n) return fail("reading chunk: " + n.error().to_string());
    // The negated comparison makes NaN count as out of range. The first such sample settles the
    // answer.
    for (size_t i = 0; i < *n; ++i)
      if (!(std::fabs(buf[i]) <= limit)) return false;
    if (*n < want) break;  // the data ends early: what was there is in range
    left -= *n;
  }
  return true;
}

Result<> encode_track_flac(const std::filesystem::path& path, const TrackFormat& format, uint64_t first_frame,
                           uint64_t end_frame, uint32_t bits, const std::filesystem::path& out,
                           const TrackProgress& progress, std::stop_token stop) {
  auto reader = WavReader::open(path);
  if (!reader) return compress_error(path, reader.error().to_string());
  if (auto r = reader->seek(first_frame); !r) return compress_error(path, r.error().to_string());

  auto file = File::create(out);
  if (!file) return pack_error(file.error());
  BufferedWriter writer(*file, kOutputBuffer);
  auto encoder = FlacEncoder::create(format.sample_rate, format.channels, bits, writer);
  if (!encoder) return compress_error(path, encoder.error().to_string());
  const FlacHeader placeholder{};
  // The real header is known only once all frames are encoded, so its space is reserved here and
  // filled in at the end.
  if (auto r = writer.write(placeholder.data(), placeholder.size()); !r) return pack_error(r.error());

  const uint32_t ch = format.channels;
  // Progress counts source bytes, not FLAC bytes: a 24-bit stereo frame counts as 6.
  const uint64_t bytes_per_frame = uint64_t{format.bits_per_sample} / 8 * ch;
  std::vector<int32_t> block(size_t{kFlacBlockFrames} * ch);
  std::vector<float> floats(format.is_float ? block.size() : 0);
  uint64_t remaining = end_frame - first_frame;
  uint64_t done = 0;
  while (remaining > 0) {
    if (stop.stop_requested()) return fail(kStoppedText);
    // Every block is full except possibly the last one.
    const uint32_t n = remaining < kFlacBlockFrames ? static_cast<uint32_t>(remaining) : kFlacBlockFrames;
    const size_t want = size_t{n} * ch;
    Result<size_t> got;
    if (format.is_float) {
      got = reader->read_floats(std::span<float>(floats.data(), want));
      if (got)
        for (size_t i = 0; i < *got; ++i) block[i] = quantize_float_24(floats[i]);
    } else {
      got = reader->read_ints(std::span<int32_t>(block.data(), want));
    }
    if (!got) return compress_error(path, got.error().to_string());
    // Unlike copy_wav_region, a source that ends early is an error here.
    if (*got < want) return compress_error(path, "the file ends before its header says");
    if (auto r = (*encoder)->encode(block.data(), n); !r) {
      // The encoder writes through the buffered writer, so its failure may come from the output.
      // write_error() tells the two apart and decides which text the user sees.
      if ((*encoder)->write_error()) return pack_error(r.error());
      return compress_error(path, r.error().to_string());
    }
    remaining -= n;
    done += n;
    if (progress) progress(done * bytes_per_frame);
  }

  auto header = (*encoder)->finish();
  if (!header) {
    if ((*encoder)->write_error()) return pack_error(header.error());
    return compress_error(path, header.error().to_string());
  }
  // The flush must come before write_at. A short result may still sit in the buffer with its
  // placeholder, and flushing that later could overwrite the finished header.
  if (auto r = writer.flush(); !r) return pack_error(r.error());
  if (auto r = file->write_at(header->data(), header->size(), 0); !r) return pack_error(r.error());
  if (auto r = file->sync(); !r) return pack_error(r.error());
  return {};
}

Result<> copy_wav_region(const std::filesystem::path& path, const TrackFormat& format, uint64_t first_frame,
                         uint64_t end_frame, const std::filesystem::path& out, const TrackProgress& progress,
                         std::stop_token stop) {
  auto reader = WavReader::open(path);
  if (!reader) return cut_error(path, reader.error().to_string());
  if (auto r = reader->seek(first_frame); !r) return cut_error(path, r.error().to_string());
  // Takes over the source's spec, so the cut keeps its sample format.
  auto writer = WavWriter::create(out, reader->spec());
  if (!writer) return cut_error(path, writer.error().to_string());

  const uint64_t ch = format.channels;
  // At least 1, so that a depth below 8 bits does not make every report zero.
  const uint64_t bytes_per_sample = std::max<uint64_t>(format.bits_per_sample / 8, 1);
  uint64_t left = (end_frame - first_frame) * ch;
  uint64_t copied = 0;
  // Only the buffer for the source's sample type gets memory.
  std::vector<int32_t> ints(format.is_float ? 0 : kCopySamples);
  std::vector<float> floats(format.is_float ? kCopySamples : 0);
  while (left > 0) {
    if (stop.stop_requested()) return fail(kStoppedText);
    const size_t want = left < kCopySamples ? static_cast<size_t>(left) : kCopySamples;
    Result<size_t> got;
    Result<> wrote;
    if (format.is_float) {
      got = reader->read_floats(std::span<float>(floats.data(), want));
      if (got) wrote = writer->write_floats(std::span<const float>(floats.data(), *got));
    } else {
      got = reader->read_ints(std::span<int32_t>(ints.data(), want));
      if (got) wrote = writer->write_ints(std::span<const int32_t>(ints.data(), *got));
    }
    // The read is checked first: when it failed nothing was written, and `wrote` still has its
    // initial value.
    if (!got) return cut_error(path, got.error().to_string());
    if (!wrote) return cut_error(path, wrote.error().to_string());
    copied += *got;
    left -= *got;
    // Reports come only at multiples of 262144 samples, so a shorter region gives none. The count
    // is rounded down to whole frames: with 6 channels, 262144 samples become 262140.
    if (*got > 0 && copied % kCopyReportEvery == 0 && progress) progress(copied / ch * ch * bytes_per_sample);
    // A read of zero samples ends here too, so the loop cannot spin. The writer is still finished
    // below.
    if (*got < want) break;  // the data ends early: the cut ends there too
  }
  if (auto r = writer->finish(); !r) return cut_error(path, r.error().to_string());
  return {};
}

}  // namespace lk::upload
