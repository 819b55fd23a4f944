// The move of the folders of the runner's former name ("wrenfold") to the current name's
// folders, run at every start before any command, so that an existing pairing, key and upload
// history carry over.
//
// Each old folder is moved by one rename when it can be, else copied and removed; afterwards
// an empty old folder with the marker file MOVED-TO-LARKSPIRE.txt stays behind and is skipped
// at every later start. A current folder that already holds anything is never touched: that
// pair is reported as not moved. Failures are the bare system error of the failing step.
//
// On this platform a folder's attributes are its permission bits. A read-only folder blocks
// writes into it and its own rename to another parent, so `copy_tree` gives a destination
// folder the source's mode only after its contents are in, and the move gives the old tree its
// write bits back before removing it: a read-only old folder moves and stays read-only.
//
// Free functions over the file system; not meant to run twice at once for the same folders.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.hpp"
#include "runner/state/dirs.hpp"

namespace lk::state {

inline constexpr std::string_view kMovedMarkerName = "MOVED-TO-LARKSPIRE.txt";

struct FolderPair {
  std::filesystem::path old_folder;
  std::filesystem::path new_folder;
  friend bool operator==(const FolderPair&, const FolderPair&) = default;
};

struct FolderMoveReport {
  std::vector<FolderPair> moved;      // in the order they moved
  std::vector<FolderPair> not_moved;  // the current folder already held something
};

// The rename step; replaced in tests to force the copy path.
using RenameFn = std::function<Result<>(const std::filesystem::path& from, const std::filesystem::path& to)>;

// Moves old.config to current.config, then old.data to current.data (left out when the old
// folders are one). On a failure the lists gathered so far are dropped; a pair that already
// moved keeps its marker.
Result<FolderMoveReport> migrate_old_folders(const RunnerDirs& old_dirs, const RunnerDirs& new_dirs,
                                             const RenameFn& rename = {});

// Copies a folder tree: folders and files with their permission bits; symbolic links are
// skipped. The first error ends the copy; what was copied so far stays.
Result<> copy_tree(const std::filesystem::path& source, const std::filesystem::path& destination);

// The marker file's two lines.
std::string moved_marker_text(const std::filesystem::path& new_folder);

// The lines the command line prints on standard error about a move: moved pairs first, then
// not-moved pairs, or the one failure note. Nothing for a move that found nothing to do.
std::vector<std::string> folder_move_notes(const Result<FolderMoveReport>& result);

// The start-up step: moves the former name's folders to `current` and returns the notes. When
// the former name's folders cannot be determined, nothing happens and nothing is said.
std::vector<std::string> move_former_folders(const RunnerDirs& current);

}  // namespace lk::state
