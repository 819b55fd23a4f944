// The records of a parsed Ardour or Reaper session and the helpers both readers share.
//
// A reader collects the audio files that the session's audible material uses in an ordered
// map keyed by the file reference as the session writes it (byte order); `add_recording_use`
// widens an entry's used span with every further use. Plain values; a finished SessionFile is
// immutable and may be shared between threads for reading.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/pack/key_lines.hpp"

namespace lk::upload {

enum class SessionProgram : uint8_t { Ardour = 0, Reaper = 1 };

// The name of a track that has none.
inline constexpr const char* kDefaultTrackName = "Track";

// "Ardour" or "Reaper".
std::string_view program_word(SessionProgram p);

struct SessionRecording {
  std::string source;                        // the reference as the session writes it
  std::string track;                         // the track of its first use
  std::optional<std::filesystem::path> file;  // where it was found on disk
  double start = 0.0;                        // seconds from the file's start
  double end = 0.0;
  bool whole = false;                        // some use needs the whole file
  friend bool operator==(const SessionRecording&, const SessionRecording&) = default;
};

struct SessionFile {
  std::string name;
  std::filesystem::path path;
  std::string bytes;
  std::vector<SessionRecording> recordings;  // ascending `source`
  std::string key;                           // 64 lower-case hex digits
  SessionProgram program = SessionProgram::Ardour;
};

using RecordingsMap = std::map<std::string, SessionRecording>;

// The most key-line text a reader may give back (each line counted with its line feed): what a
// session file itself may hold. A session whose lines would pass it is refused with
// `kSessionTooLargeText` before the lines are built, so hostile files that make every route
// or every nested block repeat text cannot grow memory beyond the file's own bound.
inline constexpr std::uint64_t kMaxKeyLineBytes = 67108864;
static_assert(kMaxKeyLineBytes <= UINT32_MAX, "KeyLines holds at most 4 GiB of text");
inline constexpr const char* kSessionTooLargeText = "The session file is too large to read.";

// What each session reader gives back.
struct SessionReadout {
  RecordingsMap recordings;
  KeyLines key_lines;
};

// Records one use of `source` by `track` from `start` to `end` seconds; the first use fixes the
// track; a NaN bound leaves the stored one as it was.
void add_recording_use(RecordingsMap& map, const std::string& source, const std::string& track, double start,
                       double end, bool whole);

// True for the audio extensions a session may use (wav, wave, aif, aiff, flac, mp3, m4a, ogg,
// any ASCII case).
bool is_session_audio_name(const std::filesystem::path& path);

// A decimal number as the session files write them: an optional sign, digits with an optional
// fraction and exponent, or inf, infinity, nan (any case); the whole text must be the number.
std::optional<double> parse_decimal(std::string_view text);

}  // namespace lk::upload
