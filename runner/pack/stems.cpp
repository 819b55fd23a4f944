/*
 * Finds songs that exist as loose audio stems instead of a session file. A scan treats each direct
 * subfolder with two or more audio files as one song, and groups files lying in the folder itself
 * by the words their names share at the start. Both routes end in new_stem_song, which adds up
 * sizes and times and makes a fingerprint that changes when a track is added, resized or touched.
 * A song can later be rescanned from its stored folder and key, checked against the limits, and
 * given a pack file name derived from its key.
 */
#include "runner/pack/stems.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "common/text/path_key.hpp"
#include "common/text/unicode.hpp"
#include "common/text/utf8.hpp"
#include "common/crypto/sha256.hpp"
#include "runner/pack/file_io.hpp"
#include "runner/pack/path_names.hpp"

namespace lk::upload {
namespace {

// Entry names of a folder in listing order; none when it cannot be listed.
std::optional<std::vector<std::string>> list_names(const std::filesystem::path& folder) {
  // Error codes are used so that an unreadable folder does not throw. If listing fails midway, the
  // names gathered so far are returned.
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().native());
  }
  return names;
}

bool visible_utf8_name(const std::string& name) { return text::is_valid_utf8(name) && !name.starts_with('.'); }

// Judges by entry names alone, at the top level of the folder. A folder that cannot be listed
// counts as having no session.
bool is_session_folder(const std::filesystem::path& sub) {
  auto names = list_names(sub);
  if (!names) return false;
  for (const auto& n : *names) {
    auto ext = extension_text(n);
    if (ext && (equals_ascii_nocase(*ext, "rpp") || equals_ascii_nocase(*ext, "ardour"))) return true;
  }
  return false;
}

bool is_separator(char32_t c) { return c == U'-' || c == U'.' || c == U'_' || text::is_white_space(c); }

}  // namespace

// Looks at the name only; the file is neither opened nor required to exist.
bool is_audio_file_name(const std::filesystem::path& path) {
  auto ext = extension_bytes(path);
  if (!ext || ext->size() > 15 || !text::is_valid_utf8(*ext)) return false;
  for (const char* a : {"wav", "wave", "aif", "aiff", "flac", "ogg", "mp3", "m4a"})
    if (equals_ascii_nocase(*ext, a)) return true;
  return false;
}

std::vector<StemTrack> list_audio_files(const std::filesystem::path& folder) {
  std::vector<StemTrack> out;
  auto names = list_names(folder);
  if (!names) return out;
  for (const auto& name : *names) {
    if (!visible_utf8_name(name)) continue;
    std::filesystem::path p = folder / name;
    if (!is_audio_file_name(p)) continue;
    auto st = lstat_path(p);
    // The stat does not follow links, so a symbolic link to an audio file is left out, as are
    // folders with an audio extension.
    if (!st || !S_ISREG(st->st_mode)) continue;
    out.push_back(StemTrack{p, static_cast<uint64_t>(st->st_size), modified_ns(*st), arrived_ns(*st)});
  }
  // Directory order is arbitrary, while the fingerprint depends on track order. Sorting keeps it
  // the same between scans.
  std::stable_sort(out.begin(), out.end(), [](const StemTrack& a, const StemTrack& b) { return a.path < b.path; });
  return out;
}

// Returns half-open byte ranges of the words between separators. "01 Kick-In" gives (0,2), (3,7)
// and (8,10).
std::vector<std::pair<size_t, size_t>> word_ranges(std::string_view text) {
  std::vector<std::pair<size_t, size_t>> out;
  size_t i = 0;
  bool in_word = false;
  size_t start = 0;
  while (i < text.size()) {
    // next_scalar moves i past the character, so its start must be kept first; it is where a word
    // begins or ends.
    size_t at = i;
    char32_t c = text::next_scalar(text, i);
    if (is_separator(c)) {
      if (in_word) out.emplace_back(start, at);
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      start = at;
    }
  }
  if (in_word) out.emplace_back(start, text.size());
  return out;
}

std::string file_stem_text(const std::filesystem::path& path) {
  auto stem = file_stem_bytes(path);
  if (!stem) {
    if (path.filename() == "..") return "..";
    return "";
  }
  return text::lossy_utf8(*stem);
}

// The ranges must come from this same text, since they are byte offsets into it.
std::vector<std::string> lowercase_words(std::string_view text, const std::vector<std::pair<size_t, size_t>>& ranges) {
  std::vector<std::string> out;
  for (auto [a, b] : ranges) out.push_back(text::unicode_lower(text.substr(a, b - a)));
  return out;
}

StemSong new_stem_song(std::string key, std::string name, bool loose, const std::filesystem::path& folder,
                       const std::vector<StemTrack>& tracks) {
  StemSong s;
  // A 64-bit FNV-1a hash over name, size and modification time of each track, in the given order.
  // File contents and arrival times do not take part, so a rewrite that keeps size and time goes
  // unnoticed.
  uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&](unsigned char b) {
    h ^= b;
    h *= 0x100000001b3ull;
  };
  for (const auto& t : tracks) {
    const std::string name = t.path.filename().native();
    for (unsigned char c : name) mix(c);
    // Feeding the value low byte first gives the same result on machines of either byte order.
    for (int i = 0; i < 8; ++i) mix(static_cast<unsigned char>(t.size >> (8 * i)));
    for (int i = 0; i < 8; ++i) mix(static_cast<unsigned char>(t.modified >> (8 * i)));
    mix(0);
    s.total_size += t.size;
    s.newest_modified = std::max(s.newest_modified, t.modified);
    // Includes the modification time, so the newest arrival is never earlier than the newest
    // modification.
    s.newest_arrival = std::max({s.newest_arrival, t.modified, t.arrived});
    s.tracks.push_back(t.path);
  }
  // Dropping one bit keeps the value below 2^63, so it also fits a signed 64-bit integer.
  s.fingerprint = h >> 1;
  s.key = std::move(key);
  s.name = std::move(name);
  s.folder = folder;
  s.loose = loose;
  return s;
}

// Files are first gathered by their lowercased first word, then named by all the leading words
// they share. "Blue Moon - Bass.wav" and "blue moon - Drums.wav" form the song "Blue Moon". Adding
// "Blue Sky.wav" would shorten the name of the whole group to "Blue".
std::vector<StemSong> group_loose_tracks(const std::filesystem::path& folder, const std::vector<StemTrack>& tracks) {
  struct Member {
    // Points into the caller's track list, which must outlive the grouping.
    const StemTrack* track;
    std::string stem;
    std::vector<std::pair<size_t, size_t>> words;
  };
  std::map<std::string, std::vector<Member>> groups;
  for (const auto& t : tracks) {
    Member m{&t, file_stem_text(t.path), {}};
    m.words = word_ranges(m.stem);
    // A stem made of separators alone, such as "---", has no word to group by.
    if (m.words.empty()) continue;
    auto [a, b] = m.words[0];
    std::string key = text::unicode_lower(std::string_view(m.stem).substr(a, b - a));
    groups[key].push_back(std::move(m));
  }
  std::vector<StemSong> out;
  for (auto& [gkey, members] : groups) {
    if (members.size() < 2) continue;
    std::vector<std::vector<std::string>> lowered;
    for (const auto& m : members) lowered.push_back(lowercase_words(m.stem, m.words));
    // Counts the shared leading words. The group key is the first word, so n ends at 1 or more and
    // the n - 1 below is in range.
    size_t n = 0;
    for (; n < lowered[0].size(); ++n) {
      bool all = true;
      for (const auto& w : lowered)
        if (w.size() <= n || w[n] != lowered[0][n]) all = false;
      if (!all) break;
    }
    const Member& first = members[0];
    // Cuts the first member's stem at the end of the last shared word, which keeps its spelling
    // and separators.
    std::string name = first.stem.substr(0, first.words[n - 1].second);
    // Drops groups held together by a short prefix: "01 Bass" and "01 Drums" share just "01".
    if (text::scalar_count(name) < 3) continue;
    std::vector<StemTrack> song_tracks;
    for (const auto& m : members) song_tracks.push_back(*m.track);
    out.push_back(new_stem_song("stems:" + text::path_key(folder) + "/" + text::unicode_lower(name) + "*", name, true,
                                folder, song_tracks));
  }
  return out;
}

// The excluded paths must be canonical, because they are compared with the canonical form of each
// subfolder. A subfolder that cannot be resolved is not excluded.
std::vector<StemSong> scan_stems_folder(const std::filesystem::path& folder,
                                        const std::vector<std::filesystem::path>& excluded) {
  std::vector<StemSong> songs;
  auto names = list_names(folder);
  if (!names) return songs;
  for (const auto& name : *names) {
    if (!visible_utf8_name(name)) continue;
    std::filesystem::path sub = folder / name;
    auto st = lstat_path(sub);
    if (!st || !S_ISDIR(st->st_mode)) continue;
    if (!excluded.empty()) {
      std::error_code ec;
      auto canon = std::filesystem::canonical(sub, ec);
      if (!ec && std::any_of(excluded.begin(), excluded.end(), [&](const auto& e) { return e == canon; })) continue;
    }
    // A folder holding a session file is not offered as a stem song as well.
    if (is_session_folder(sub)) continue;
    auto tracks = list_audio_files(sub);
    if (tracks.size() < 2) continue;
    songs.push_back(new_stem_song("stems:" + text::path_key(sub), name, false, sub, tracks));
  }
  for (auto& s : group_loose_tracks(folder, list_audio_files(folder))) songs.push_back(std::move(s));
  std::stable_sort(songs.begin(), songs.end(), [](const StemSong& a, const StemSong& b) { return a.key < b.key; });
  return songs;
}

// A loose song is found again by regrouping its folder and matching the key. If a new file
// shortens the shared name, the key changes and the old song counts as gone. A folder song keeps
// its key and name and needs two audio files to survive.
std::optional<StemSong> rescan_song(const StemSong& song) {
  if (song.loose) {
    for (auto& s : group_loose_tracks(song.folder, list_audio_files(song.folder)))
      if (s.key == song.key) return std::move(s);
    return std::nullopt;
  }
  auto tracks = list_audio_files(song.folder);
  if (tracks.size() < 2) return std::nullopt;
  return new_stem_song(song.key, song.name, false, song.folder, tracks);
}

// Returns the sentence for the user, or nothing when the song can be packed. A single empty track
// is accepted as long as another has content.
std::optional<std::string> check_stem_song(const StemSong& song) {
  if (song.tracks.size() > kMaxStemTracks)
    return song.name + " has " + std::to_string(song.tracks.size()) + " audio files. A song can have at most " +
           std::to_string(kMaxStemTracks) + ".";
  if (song.total_size == 0) return "The tracks for " + song.name + " are empty.";
  return std::nullopt;
}

// Keys contain slashes and other characters unfit for a file name, so 24 hex digits of their
// digest are used. The same key always gives the same name.
std::string stems_pack_file_name(const std::string& song_key) { return crypto::sha256_hex(as_bytes(song_key)).substr(0, 24) + ".zip"; }

}  // namespace lk::upload
