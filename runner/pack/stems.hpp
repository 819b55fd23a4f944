// Stems folders: every sub-folder with at least two audio files is one song, and audio files
// lying directly in the stems folder are grouped into songs by the leading words their names
// share. Each song gets a stable key ("stems:" and the sub-folder's path key; for loose tracks
// "stems:", the stems folder's path key, "/", the song's name in lower case and "*"), its track
// files in path order, their total size, the newest modification time, when its newest file
// arrived (its modification or change time, whichever is later) and a fingerprint over names,
// sizes and modification times.
//
// All functions read the file system only and never fail: whatever cannot be read is left
// out. Links (to files or folders) never count. No shared state; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lk::upload {

inline constexpr size_t kMaxStemTracks = 64;

struct StemTrack {
  std::filesystem::path path;
  uint64_t size = 0;
  uint64_t modified = 0;  // nanoseconds since 1970, 0 before
  uint64_t arrived = 0;   // the later of the modification and change times, the same way
};

struct StemSong {
  std::string key;
  std::string name;
  std::filesystem::path folder;
  std::vector<std::filesystem::path> tracks;
  uint64_t total_size = 0;
  uint64_t fingerprint = 0;  // below 2^63
  uint64_t newest_modified = 0;
  uint64_t newest_arrival = 0;  // the latest `arrived` (or `modified`) of its tracks
  bool loose = false;
  friend bool operator==(const StemSong&, const StemSong&) = default;
};

std::vector<StemSong> scan_stems_folder(const std::filesystem::path& folder,
                                        const std::vector<std::filesystem::path>& excluded);
std::vector<StemTrack> list_audio_files(const std::filesystem::path& folder);
bool is_audio_file_name(const std::filesystem::path& path);
std::vector<StemSong> group_loose_tracks(const std::filesystem::path& folder, const std::vector<StemTrack>& tracks);
StemSong new_stem_song(std::string key, std::string name, bool loose, const std::filesystem::path& folder,
                       const std::vector<StemTrack>& tracks);
std::optional<StemSong> rescan_song(const StemSong& song);
std::optional<std::string> check_stem_song(const StemSong& song);

std::vector<std::pair<size_t, size_t>> word_ranges(std::string_view text);
std::string file_stem_text(const std::filesystem::path& path);
std::vector<std::string> lowercase_words(std::string_view text, const std::vector<std::pair<size_t, size_t>>& ranges);

// The file name of a song's pack in the stems work folder: 24 hex digits of SHA-256 of the key.
std::string stems_pack_file_name(const std::string& song_key);

}  // namespace lk::upload
