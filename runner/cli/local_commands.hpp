// The commands that only change this computer's files: `watch add`, `watch remove`, `unpair`
// and `autostart`.
//
// `watch_command` changes runner.toml in the config folder through the settings commands (the
// folder as typed, relative folders made canonical) and prints what changed on `out`; a
// settings failure is the error, its message the whole text. With `--no-stems` the stems flag
// is switched off also when the folder was already watched. `unpair_command` deletes
// device.toml, then device.key (a missing file is skipped; the first other failure stops it)
// and tells the server nothing. `autostart_command` always fails: starting at login is left to
// a systemd user service here.
//
// Free functions; they block on file I/O. Not meant to run concurrently with each other.
#pragma once

#include <cstdio>

#include "common/error/error.hpp"
#include "runner/cli/args.hpp"
#include "runner/state/dirs.hpp"

namespace lk::cli {

inline constexpr std::string_view kRestartNote = "A runner that is already running picks this up when it restarts.\n";
inline constexpr std::string_view kAutostartRefusal =
    "Starting at login this way is for Macs. On Linux use the systemd user service.";

Result<int> watch_command(const WatchArgs& args, const state::RunnerDirs& dirs, std::FILE* out);

Result<int> unpair_command(const state::RunnerDirs& dirs, std::FILE* out);

Result<int> autostart_command(const AutostartArgs& args);

}  // namespace lk::cli
