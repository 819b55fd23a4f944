// Ardour's session-folder option, as the service's Ardour set-up calls it.
//
// `set_ardour_session_folder` points the option "default-session-parent-dir" of the newest
// Ardour's configuration at a folder and reports what it found; `list_installed_ardour_versions`
// lists the Ardour versions installed in a list of folders (the service passes `PATH`).
//
// NOTE: until the music-program setup provides the real edit, these stand-ins touch nothing:
// the edit answers NoConfig and the listing is empty. The service calls them through
// `ServiceEnv::ardour_folder`, so tests put their own outcomes in.
//
// Free functions; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "common/error/error.hpp"

namespace lk::daemon {

struct ArdourChanged {
  std::filesystem::path folder;  // the folder the option now names
};
struct ArdourAlreadySet {};
struct ArdourUserFolder {
  std::string folder;  // the folder text the user chose; left as it is
};
struct ArdourNoConfig {};
using ArdourFolderOutcome = std::variant<ArdourChanged, ArdourAlreadySet, ArdourUserFolder, ArdourNoConfig>;

// The variant's name, followed for Changed and UserFolder by the folder in parentheses as a
// quoted, escaped string: `Changed("/home/a/Practice")`, `NoConfig`.
std::string debug_text(const ArdourFolderOutcome& outcome);

using ArdourFolderSetter = std::function<Result<ArdourFolderOutcome>(
    const std::filesystem::path& home, const std::filesystem::path& folder, const std::vector<std::uint32_t>& versions)>;

Result<ArdourFolderOutcome> set_ardour_session_folder(const std::filesystem::path& home,
                                                      const std::filesystem::path& folder,
                                                      const std::vector<std::uint32_t>& versions);
std::vector<std::uint32_t> list_installed_ardour_versions(const std::vector<std::filesystem::path>& folders);

}  // namespace lk::daemon
