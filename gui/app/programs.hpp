// The page's `open_program`: starting a music program that the runner's detection found here.
//
// The runner's detection leaves evidence lines for each program it found; only lines of a
// known form lead to a start, and only for a name that `is_plain_program_name` accepts (1 to
// 120 bytes of UTF-8, not beginning with "-", made of Unicode letters and numbers, the blank
// and "()+-._"), so no line can smuggle a path, an option or shell syntax into a start.
//
// On Windows the lines are "Start menu shortcut {name}" and "installed program {name}", and
// each becomes `cmd /C start "" {name}`: `windows_launch_candidate` builds that candidate and
// `windows_command_line` the command line the system would see; both are kept as pure text
// functions. This build starts programs from the Linux detection's lines instead:
// - "command {name}": the program of that name on PATH, with no arguments;
// - "app menu entry {name}": the app-menu entry with that Name (or id);
// - "Flatpak app {id}": the app-menu entry "{id}.desktop".
// Lines of any other form give no candidate. Candidates are tried in the order of the lines;
// the first that starts ends the search. Programs are started detached, from an argument
// vector (never a shell), with their standard streams on /dev/null, and not waited for.
//
// Thread-safety: any thread; the snapshot lock is held only to copy the evidence.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/app/shared.hpp"
#include "gui/client/request.hpp"

namespace lk::gui {

inline constexpr std::string_view kProgramNotHere = "That program isn't on this computer.";
inline constexpr std::string_view kNoWayToOpenProgram =
    "Larkspire doesn't know how to open that program here. Open it from your applications menu.";
inline constexpr std::string_view kCouldntOpenProgram =
    "Couldn't open that program. Open it from your applications menu.";
inline constexpr std::size_t kProgramNameMaxBytes = 120;

bool is_plain_program_name(std::string_view text);

struct WindowsCandidate {
  std::string program;             // "cmd"
  std::vector<std::string> args;   // "/C", "start", "", the name
  friend bool operator==(const WindowsCandidate&, const WindowsCandidate&) = default;
};
std::optional<WindowsCandidate> windows_launch_candidate(std::string_view evidence_line);
// The program and its arguments joined as the system's command line: an argument that is empty
// or holds a blank or a tab is put in double quotes (quotes and the backslashes before them
// escaped).
std::string windows_command_line(const WindowsCandidate& candidate);

struct LinuxCandidate {
  enum class Kind { Command, MenuEntry, Flatpak };
  Kind kind = Kind::Command;
  std::string name;
  friend bool operator==(const LinuxCandidate&, const LinuxCandidate&) = default;
};
std::optional<LinuxCandidate> linux_launch_candidate(std::string_view evidence_line);

// Starts the first candidate of `evidence` that starts; a sentence when none gives one or none
// starts.
Reply launch_program(const std::vector<std::string>& evidence);

Reply open_program(App& app, const std::string& id);

}  // namespace lk::gui
