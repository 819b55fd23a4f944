// File helpers with error values: whole-file reads, atomic replacement, removal.
//
// `write_atomically` writes the new contents to "<name>.tmp<pid>" beside the target, flushes
// it to disk, renames it over the target in one step and flushes the folder, so a reader sees
// either the complete old file or the complete new one, even across a crash. A target that is
// a symbolic link is written through: the file the links lead to is replaced, beside itself
// (its folder created when missing), and the links stay as they are. The new file gets `mode`
// when one is given, else the permission bits of the file it replaces, else (a new file) 0666
// less the umask; the mode is set before any content is written. Its failures are the bare
// system error of the failing step (or "no parent dir"; ELOOP for more than 40 links in a
// row); callers add context. A failure after the temporary file was opened leaves it behind
// (a later write of the same process reuses it). Two writers of one target in one process
// must not overlap (they would share the temporary file); different processes may.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error/error.hpp"

namespace lk::platform {

Result<> write_atomically(const std::filesystem::path& target, std::string_view contents,
                          std::optional<std::filesystem::perms> mode = std::nullopt);

// The whole file as bytes; the error is the bare system error (is_not_found() for a missing
// file).
Result<std::string> read_file(const std::filesystem::path& path);

// The whole file as UTF-8 text: a file that is not well-formed UTF-8 fails with
// "stream did not contain valid UTF-8".
Result<std::string> read_utf8_file(const std::filesystem::path& path);

// Renames `from` to `to` unless something is at `to`; the error is the bare system error
// (EEXIST when the target is taken).
Result<> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// The same without trying RENAME_NOREPLACE: what happens on a file system that refuses it.
// Exposed for tests.
Result<> rename_no_replace_fallback(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a file; one that is already missing is no error. Failures carry "removing {}".
Result<> remove_file_if_present(const std::filesystem::path& path);

// Creates the folder and its missing parents; existing folders are no error.
Result<> create_dir_all(const std::filesystem::path& path);

// Like create_dir_all, but every folder it creates is private to the user (0700); folders
// that exist already are left as they are. The error is the bare system error.
Result<> create_private_dir_all(const std::filesystem::path& path);

}  // namespace lk::platform
