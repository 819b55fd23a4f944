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
//   candidate entry's path (folder joined with the entry's name). A folder that cannot be
//   listed and entries that cannot be read are skipped silently.
// - `check_dawproject_zip` (path): succeeds when the entry is a regular file (not a link)
//   that opens as a zip archive whose directory lists an entry named exactly "project.xml"
//   (top level, bytes compared as they stand, so case counts). Errors: "not a regular file";
//   "not a readable zip: {}" with the archive reader's text; "zip has no project.xml"; the
//   system's error when the metadata cannot be read or the file cannot be opened. The file is
//   opened without following links and checked through that descriptor, so a swap between
//   the check and the open changes nothing.
//
// File-system reads only; no shared state; any thread.
#pragma once

#include <filesystem>
#include <set>

#include "common/error/error.hpp"

namespace lk::daemon {

bool is_dawproject_candidate(const std::filesystem::path& folder, const std::filesystem::path& path);

void scan_watch_folder(const std::filesystem::path& folder, std::set<std::filesystem::path>& pending);

Result<> check_dawproject_zip(const std::filesystem::path& path);

}  // namespace lk::daemon
