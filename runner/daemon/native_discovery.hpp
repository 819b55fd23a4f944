// Finding the Ardour and Reaper session files to look at.
//
// Reads the programs' own settings under the home folder (Ardour's "config" option
// "default-session-parent-dir" and its "recent" list; Reaper's "[recent]" entries in
// reaper.ini), adds the usual project folders and the watched folders, and lists the session
// files there: at most 20,000 entries per parent folder, one level below a Reaper parent, at
// most 200 candidates in ascending path order (compared by component, a trailing separator
// dropped). Only reads: writes nothing, logs nothing and never fails; whatever cannot be read
// is passed over. Settings files are read only when they are regular files of at most 4 MiB
// holding valid UTF-8 (a FIFO or a device is never opened for reading).
//
// Plain functions of the file system; thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runner/daemon/native_records.hpp"

namespace lk::daemon {

inline constexpr std::size_t kMaxSessionCandidates = 200;
inline constexpr std::size_t kMaxParentEntries = 20000;
inline constexpr std::uint64_t kMaxSettingsBytes = 4194304;

using PathSet = std::set<std::filesystem::path>;

struct ArdourFolders {
  PathSet parents;
  PathSet sessions;
};

struct ReaperFolders {
  PathSet parents;
  PathSet projects;
};

std::vector<SessionCandidate> find_native_session_folders(const std::filesystem::path& home,
                                                          const std::vector<std::filesystem::path>& watched);
ArdourFolders find_ardour_folders(const std::filesystem::path& home);
ReaperFolders find_reaper_folders(const std::filesystem::path& home);

std::optional<std::string> read_small_text(const std::filesystem::path& path);
// The entry's name has the extension (ASCII case ignored) and lstat shows a regular file.
bool has_extension(const std::filesystem::path& entry, std::string_view extension);

// Calls `each(name, kind)` for the entries of a folder ("." and ".." left out; `kind` is the
// listing's DT_* value) until it returns false or `limit` entries were seen; a folder that
// cannot be listed gives none.
void list_folder(const std::filesystem::path& folder, std::size_t limit,
                 const std::function<bool(std::string_view name, unsigned char kind)>& each);

// The text after the last "." of the name, none for "..", a name whose only "." leads, or an
// extension that is not valid UTF-8.
std::optional<std::string> name_extension(std::string_view name);
// Absolute by this platform's rules, or a drive letter, ":" and a separator.
bool is_absolute_path_text(std::string_view text);
// The path with trailing separators removed (the root keeps its own).
std::filesystem::path without_trailing_separator(const std::filesystem::path& path);

}  // namespace lk::daemon
