// The Practice folder and Ardour's session folder: a band that chose no folder gets one of
// its own, and Ardour saves new sessions where the service looks.
//
// - `ensure_practice_folder`: creates the Practice folder of the home folder (with missing
//   parents) when nothing is at its path, then adds it to runner.toml as a watched folder
//   (kind "dawproject"); a folder already watched counts as success. Errors: "creating {}"
//   over the system's error, or the `WatchError`'s message (e.g. a file named Practice in the
//   way: "{} is a file, not a folder.").
// - `setup_ardour_folder`: points Ardour at the first watched folder, else the Practice
//   folder, and logs the outcome under "larkspire::daemon": Changed is INFO "Ardour now saves
//   new sessions in {}" and the hub's Ardour folder (an `ardour_folder` event); the other
//   outcomes DEBUG "Ardour's session folder: {:?}"; an error WARN "could not set Ardour's
//   session folder: {:#}". Never fails; nothing is retried until the next call.
//
// Free functions; blocking file work (the main loop calls them inline: they are short).
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "common/error/error.hpp"
#include "runner/daemon/ardour_folder.hpp"

namespace lk::status {
class StatusHub;
}

namespace lk::daemon {

Result<> ensure_practice_folder(const std::filesystem::path& runner_toml, const std::filesystem::path& home);

// `setter` empty: set_ardour_session_folder.
void setup_ardour_folder(const std::filesystem::path& home, const std::vector<std::filesystem::path>& watched,
                         status::StatusHub& hub, const ArdourFolderSetter& setter);

// The folders of the PATH variable, in order; empty when it is not set.
std::vector<std::filesystem::path> path_folders();

}  // namespace lk::daemon
