// The runner's per-user folders, its fixed file names and the path rules for folder texts.
//
// `dirs_for_name` places the configuration folder at $XDG_CONFIG_HOME/<name> and the data
// folder at $XDG_STATE_HOME/<name> (the Linux counterparts of the local application-data
// folder's <name>\config and <name>\data). Nothing here creates or changes anything on disk;
// a few rules look at whether folders exist. The text rules ("~", "~/", "~\", splitting on
// both separators, the verbatim prefix) are the same on every platform.
//
// Pure functions over the environment and the file system; thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/error/error.hpp"

namespace lk::state {

struct RunnerDirs {
  std::filesystem::path config;
  std::filesystem::path data;
  friend bool operator==(const RunnerDirs&, const RunnerDirs&) = default;
};

inline constexpr std::string_view kProgramName = "larkspire";
inline constexpr std::string_view kFormerProgramName = "wrenfold";
inline constexpr std::string_view kPracticeFolderName = "Practice";
inline constexpr std::string_view kBitwigStudioFolderName = "Bitwig Studio";

// Fails with "cannot determine the user's profile folder" when the folders cannot be found.
Result<RunnerDirs> dirs_for_name(std::string_view name);

std::filesystem::path runner_config_path(const RunnerDirs& dirs);  // config/runner.toml
std::filesystem::path device_state_path(const RunnerDirs& dirs);   // config/device.toml
std::filesystem::path device_key_path(const RunnerDirs& dirs);     // config/device.key
std::filesystem::path state_db_path(const RunnerDirs& dirs);       // data/state.db

// A folder text as a user types it, as a path: "~", "~/rest" and "~\rest" are resolved
// against home (through Documents for "Practice" and "Bitwig Studio"); every other text is
// returned unchanged. Never fails.
std::filesystem::path expand_home(std::string_view text);

// A home-relative remainder resolved through the Documents folder when its first component is
// "Practice" or "Bitwig Studio" (ASCII case ignored); absent otherwise.
std::optional<std::filesystem::path> documents_relative_path(std::string_view rest,
                                                             const std::filesystem::path& home);
std::optional<std::filesystem::path> resolve_home_relative(std::string_view rest, const std::filesystem::path& home,
                                                           const std::optional<std::filesystem::path>& documents);

// base/Practice, unless only the candidate exists as a folder.
std::filesystem::path choose_practice_folder(const std::filesystem::path& base,
                                             const std::optional<std::filesystem::path>& candidate);
std::filesystem::path practice_folder(const std::filesystem::path& base);
std::filesystem::path bitwig_studio_folder(const std::filesystem::path& base);

// Removes the verbatim prefix "\\?\" of canonical Windows drive paths and "\\?\UNC\" of
// network paths; other paths are returned unchanged.
std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& path);

// Which separators and prefixes `same_path_components` knows.
enum class PathRules {
  // "/" alone separates; "\" is an ordinary character (the rule of this system's paths).
  kNative,
  // "/" and "\" both separate and a leading drive letter ("C:") is a prefix matched in either
  // case: for folder texts that may have been written on another platform.
  kAnySeparator,
};

// Compares two path texts as sequences of components (prefix, root, names): repeated
// separators, a trailing separator and "." components after the first do not count; every
// other component must match byte for byte, case included. Pure text rule: ".." is not
// resolved, links are not followed.
bool same_path_components(std::string_view a, std::string_view b, PathRules rules);

}  // namespace lk::state
