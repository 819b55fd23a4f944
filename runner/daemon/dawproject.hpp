// Which files of a watched folder are `.dawproject` exports, and whether one is complete.
//
// - `is_dawproject_candidate` (watched folder, path): the path has a file name other than
//   ".."; its extension (the text after the last "."; a name whose only "." is its first
//   character has none) is valid UTF-8 and equals "dawproject" in any ASCII case; the path's
//   parent and the folder resolve to the same canonical folder (the file lies directly in it,
//   also when either is reached through a link); and the entry itself is a regular file. The
//   entry is tested without following a final link: the upload refuses links ("not a regular
//   file") without writing a row, so a link would be announced and queued again for ever.
// - `scan_watch_folder` (folder, pending): lists the folder, not recursively, and adds every
//   candidate entry's path (folder joined with the entry's name). Entries that cannot be read
//   are skipped silently; a folder that cannot be listed adds nothing and is the error.
// - `check_dawproject_export` (path, stopping): reads the whole archive and says whether it is
//   a complete export, with work bounded by the file's size (runner/pack/zip_reader.hpp). The
//   entry must be a regular file (not a link) that opens as a zip archive whose directory lists
//   an entry named exactly "project.xml" (top level, bytes compared as they stand, so case
//   counts); then every entry is located first: its local header agrees with its directory
//   entry, it is stored or deflated (any other method is refused before anything is
//   unpacked), its data lies in the file before the central directory, and no two entries
//   share bytes; only then is every entry read to its end, where it must end exactly at its
//   stated size with its CRC-32. Exports whose entries carry data descriptors (sizes after the
//   data, as Java's zip writer writes them) are read like any other. Reading only the
//   directory is not enough: a file rewritten in place and paused half way keeps the old
//   directory at its end while its first half is already new. Errors: "not a regular file";
//   "not a readable zip: {}" with the reader's reason; "zip has no project.xml"; "not a
//   complete zip: {}: {}" with the entry's name and the reader's reason; the system's error
//   when the metadata cannot be read or the file cannot be opened. The file is opened without
//   following links and checked through that descriptor, so a swap between the check and the
//   open changes nothing. The answer carries the version that was read (when the file could
//   be opened) and whether the file changed while it was read; an answer about a changed file
//   says nothing about it. The file is read once, at about the speed of the disk, so this is
//   blocking work. `stopping` (may be empty) is asked before each block the check reads
//   (1 MiB of the file or 256 KiB unpacked); when it says true the check ends there with
//   `stopped` set, an answer that says nothing about the file.
// - `check_dawproject_zip` (path): the same check, only its outcome.
//
// File-system reads only; no shared state; any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>

#include "common/error/error.hpp"

namespace lk::daemon {

bool is_dawproject_candidate(const std::filesystem::path& folder, const std::filesystem::path& path);

// Lists `folder` into `pending`; the error says why the folder itself cannot be listed.
Result<> scan_watch_folder(const std::filesystem::path& folder, std::set<std::filesystem::path>& pending);

// One version of a file: equal versions mean it was not written, replaced or given other
// permissions in between (the change time moves with each of those).
struct FileVersion {
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  friend bool operator==(const FileVersion&, const FileVersion&) = default;
};
FileVersion file_version(const struct stat& st);

struct ExportCheck {
  Result<> result;
  std::optional<FileVersion> version;  // what was read; none when the file could not be opened
  bool changed = false;                // written while it was read: `result` means nothing
  bool stopped = false;                // ended by `stopping`: `result` means nothing
};
// Asked from the checking thread before each block; true ends the check.
using ExportStopping = std::function<bool()>;
ExportCheck check_dawproject_export(const std::filesystem::path& path, const ExportStopping& stopping = {});

Result<> check_dawproject_zip(const std::filesystem::path& path);

}  // namespace lk::daemon
