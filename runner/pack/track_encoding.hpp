// Cutting one session recording to the part the session uses.
//
// `prepare_recording` decides whether a recording can be cut (a WAV file with 1 to 8 channels,
// a sample rate and at least one frame, whose use is one span) and writes the cut, with a
// quarter second of margin on each side, into a temporary file: 16- and 24-bit integer samples
// as FLAC of the same depth, 32-bit floats within full scale as 24-bit FLAC, everything else
// as a WAV file in the source's own format. Anything it cannot cut is left for the pack to
// copy whole. Everything streams: the source is read block by block and never held whole.
//
// Error texts are complete user-facing failure texts ("reading chunk: ..."), naming the
// recording by `short_file_name`. Blocking; runs on the caller's thread, no shared state, so
// several recordings may be prepared at once on different threads (into different outputs).
// A stop requested on `stop` ends the work at its next block with `kStoppedText`; the partly
// written output is the caller's to remove.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <variant>

#include "common/error/error.hpp"
#include "runner/pack/session_file.hpp"

namespace lk::upload {

struct TrackFormat {
  uint64_t frames = 0;
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  uint16_t bits_per_sample = 0;
  bool is_float = false;
};

struct TrackCut {
  std::string extension;  // "flac" or "wav"
  uint64_t first_frame = 0;
  uint32_t sample_rate = 0;
};
struct WholeCopy {};
using PreparedRecording = std::variant<TrackCut, WholeCopy>;

// Bytes of the source processed so far within this recording.
using TrackProgress = std::function<void(uint64_t)>;

inline constexpr const char* kStoppedText = "reading chunk: could not pack the session: the pack was stopped";

// `rec.file` must be set.
Result<PreparedRecording> prepare_recording(const SessionRecording& rec, const std::filesystem::path& temp,
                                            const TrackProgress& progress, std::stop_token stop = {});

// Whether every sample of the frames [first, end) is a number of magnitude at most 1.000001.
Result<bool> float_region_in_range(const std::filesystem::path& path, uint16_t channels, uint64_t first_frame,
                                   uint64_t end_frame, std::stop_token stop = {});

// A float sample as a 24-bit integer: round(x * 2^23), halves away from zero, limited to the
// 24-bit range; NaN gives 0.
int32_t quantize_float_24(float x);

Result<> encode_track_flac(const std::filesystem::path& path, const TrackFormat& format, uint64_t first_frame,
                           uint64_t end_frame, uint32_t bits, const std::filesystem::path& out,
                           const TrackProgress& progress, std::stop_token stop = {});

Result<> copy_wav_region(const std::filesystem::path& path, const TrackFormat& format, uint64_t first_frame,
                         uint64_t end_frame, const std::filesystem::path& out, const TrackProgress& progress,
                         std::stop_token stop = {});

}  // namespace lk::upload
