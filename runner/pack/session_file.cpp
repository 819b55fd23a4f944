/*
 * Folds repeated uses of one recording into a single span that can only widen, and holds the
 * extension check and the strict number parsing, neither of which keeps state between calls.
 */
#include "runner/pack/session_file.hpp"

#include <charconv>
#include <cstdlib>
#include <limits>

#include "runner/pack/path_names.hpp"

namespace lk::upload {

std::string_view program_word(SessionProgram p) { return p == SessionProgram::Ardour ? "Ardour" : "Reaper"; }

void add_recording_use(RecordingsMap& map, const std::string& source, const std::string& track, double start,
                       double end, bool whole) {
  auto it = map.find(source);
  if (it == map.end()) {
    SessionRecording r;
    r.source = source;
    r.track = track;
    // Begins at the largest double so that a real start replaces it: uses of 2 to 5 s and 1 to 3 s
    // leave 1 to 5 s.
    r.start = std::numeric_limits<double>::max();
    r.end = 0.0;
    it = map.emplace(source, std::move(r)).first;
  }
  SessionRecording& r = it->second;
  if (start < r.start) r.start = start;  // NaN compares false and changes nothing
  if (end > r.end) r.end = end;
  r.whole = r.whole || whole;
}

bool is_session_audio_name(const std::filesystem::path& path) {
  auto ext = extension_text(path);
  if (!ext) return false;
  for (const char* a : {"wav", "wave", "aif", "aiff", "flac", "mp3", "m4a", "ogg"})
    if (equals_ascii_nocase(*ext, a)) return true;
  return false;
}

std::optional<double> parse_decimal(std::string_view text) {
  std::string_view t = text;
  if (t.starts_with('+')) t.remove_prefix(1);
  // from_chars takes no plus sign, hence the one stripped above; empty text, "++1" and "-+1" end
  // here.
  if (t.empty() || t.front() == '+' || (t.front() == '-' && t.size() > 1 && t[1] == '+')) return std::nullopt;
  // from_chars would also read the form "nan(text)".
  if (t.find('(') != std::string_view::npos) return std::nullopt;
  double v = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  if (ptr != t.data() + t.size()) return std::nullopt;
  // On a range error from_chars leaves `v` unchanged, so 1e999 is read again by strtod, which
  // needs the null-terminated copy.
  if (ec == std::errc::result_out_of_range) {
    std::string copy(t);
    return std::strtod(copy.c_str(), nullptr);  // overflow gives infinity, underflow zero
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

}  // namespace lk::upload
