// Ardour's session-folder option, as the service's Ardour set-up calls it.
//
// The edit itself and the listing of installed versions live with the music-program setup
// (runner/setup/ardour_folder.hpp); the service calls them through `ServiceEnv::ardour_folder`,
// so tests put their own outcomes in.
//
// Free functions; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/error/error.hpp"
#include "runner/setup/ardour_folder.hpp"

namespace lk::daemon {

using setup::ArdourAlreadySet;
using setup::ArdourChanged;
using setup::ArdourFolderOutcome;
using setup::ArdourNoConfig;
using setup::ArdourUserFolder;
using setup::list_installed_ardour_versions;
using setup::set_ardour_session_folder;

// The variant's name, followed for Changed and UserFolder by the folder in parentheses as a
// quoted, escaped string: `Changed("/home/a/Practice")`, `NoConfig`.
std::string debug_text(const ArdourFolderOutcome& outcome);

using ArdourFolderSetter = std::function<Result<ArdourFolderOutcome>(
    const std::filesystem::path& home, const std::filesystem::path& folder, const std::vector<std::uint32_t>& versions)>;

}  // namespace lk::daemon
