// Where the runner's local pipe lives: a Unix stream socket in the runner's data folder.
//
// The service, the command line and the window program all derive the socket's path here, so
// the two ends agree whatever their environment:
// - `default_pipe_name`: "larkspire-<user>.sock" in the runner's data folder
//   ($XDG_STATE_HOME/larkspire, else ~/.local/state/larkspire), where <user> is the login name
//   of the effective uid (password database, not the environment) reduced to its ASCII letters
//   and digits, "user" when nothing is left.
// - `pipe_name_for_path`: an absolute path ending in ".sock" is used as it is; any other text
//   becomes "larkspire-path-" + the first 8 bytes of SHA-256 over its (lossy UTF-8) text as 16
//   lowercase hex digits + ".sock", in the default socket's folder. The text is hashed
//   unchanged: no case, separator or trailing-separator normalising.
// - A socket path longer than a Unix socket address holds (107 bytes plus its NUL) moves to
//   the per-uid fallback folder "/tmp/larkspire-<uid>/" under the same file name.
// Naming never fails and touches nothing on disk. `prepare_socket_folder` creates the socket's
// folder (0700) before a service binds; the fallback folder must then be a real folder (not a
// link) owned by this uid with mode 0700, else it is an error: another user could otherwise
// have placed it in the shared /tmp.
//
// Thread-safety: every function reads the environment and the file system afresh; safe as
// long as no other thread changes the environment.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error/error.hpp"

namespace lk::platform {

// The runner's folder name under the XDG base folders.
inline constexpr std::string_view kRunnerFolderName = "larkspire";
// The longest socket path a Unix socket address holds (sun_path is 108 bytes with its NUL).
inline constexpr std::size_t kMaxSocketPath = 107;

// The login name reduced to ASCII letters and digits in their order; "user" when none is left.
std::string reduce_user_name(std::string_view login);

// The login name of the effective uid from the password database; empty when it has none.
std::string effective_login_name();

// "/tmp/larkspire-<effective uid>".
std::filesystem::path socket_fallback_dir();

// `folder` / `file_name`, or the fallback folder / `file_name` when that path is too long (or
// there is no folder).
std::filesystem::path socket_path_in(const std::filesystem::path& folder, std::string_view file_name);

// The per-user socket in the runner's data folder (see above).
std::filesystem::path default_pipe_name();

// The socket path for a path or name given by the user or an option (see above).
std::filesystem::path pipe_name_for_path(const std::filesystem::path& path);

// Creates the socket's folder (0700 where it creates one). For the fallback folder also checks,
// without following links, that it is a folder owned by this uid with mode 0700: "the socket
// folder {} is not a private folder of this user" otherwise.
Result<> prepare_socket_folder(const std::filesystem::path& socket_path);

// The check above for any folder: exists (lstat), is a folder and not a link, is owned by the
// effective uid and has mode 0700. Creates it (0700) when it is missing and its parent exists.
Result<> ensure_private_folder(const std::filesystem::path& folder);

}  // namespace lk::platform
