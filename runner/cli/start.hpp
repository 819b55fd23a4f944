// The steps every command runs first, and the test for the former command name.
//
// `started_under_former_name`: the file stem of the program path equals "wrenfold", byte for
// byte (so "Wrenfold" is not it). `run_start_steps` then prints the rename notice when that
// holds, finds the runner's folders (their failure ends the command) and moves the former
// name's folders, printing what it moved or could not move. Notices go to standard error.
//
// Free functions; they read the environment and change the file system as said.
#pragma once

#include <string_view>

#include "common/error/error.hpp"
#include "runner/state/dirs.hpp"

namespace lk::cli {

inline constexpr std::string_view kFormerNameNotice =
    "Note: the \"wrenfold\" command is now called \"larkspire\". The old name still works for now but will be "
    "removed in a later release.";

bool started_under_former_name(std::string_view program_path);

Result<state::RunnerDirs> run_start_steps(std::string_view program_path);

}  // namespace lk::cli
