// The window program beside the runner: its version line, and whether the server's newest
// release should replace it.
//
// - The window program is "larkspire-runner" in the runner's folder (no suffix here).
// - Its version line is what it prints for `--version`: "larkspire-runner", its version and
//   "gui_deps=<level>" as White_Space-separated words (line breaks are only white space). The
//   level is an unsigned 32-bit decimal, an optional "+" first; a missing, empty or unreadable
//   level is 1, and only the first "gui_deps=" word counts.
// - `inspect_window_program` answers `Nothing` unless the document names a newest release, the
//   runner is not inside an application bundle, the window program is a regular file (a link
//   counts as its target) that `check_writable` accepts, and its version is older than the
//   release's. A program that does not answer (start failure, time-out, non-zero exit, no
//   version line) counts as "0.0.0" at level 1. An older program at a level below the
//   release's (`gui_deps`, 1 when absent) needs system parts first; otherwise it is swapped in.
//
// No state; blocks while the probe runs (its own time limit); any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runner/status/meta.hpp"
#include "runner/status/version.hpp"
#include "runner/update/probe.hpp"

namespace lk::update {

using status::WindowProgramAction;

inline constexpr std::string_view kWindowProgramName = "larkspire-runner";

struct VersionLine {
  std::string version;         // the second word, as written
  std::uint32_t gui_deps = 1;  // the program's system-parts level
  friend bool operator==(const VersionLine&, const VersionLine&) = default;
};

std::optional<VersionLine> parse_version_line(std::string_view text);

// None when the program cannot be run, does not answer in time, exits other than 0 or prints
// no version line.
std::optional<VersionLine> probe_window_program(const std::filesystem::path& program, const ProgramProbe& probe);

// The runner's path with its file name replaced by the window program's.
std::filesystem::path window_program_path(const std::filesystem::path& runner);

WindowProgramAction inspect_window_program(const std::filesystem::path& runner, const api::Meta& meta,
                                           const ProgramProbe& probe);

}  // namespace lk::update
