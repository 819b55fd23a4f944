// What the window program decides before its shell starts: its arguments, its version line,
// the default computer name and where its own per-user files live.
//
// Arguments are compared whole and case-sensitively, with no option parsing: `-V` or
// `--version` anywhere asks for the version line ("--Version" and "-v" do not).
//
// The default computer name: the host text is the first present, non-empty one of the
// hostname file (trimmed; /proc/sys/kernel/hostname in the program), `HOSTNAME`,
// `COMPUTERNAME`, else "this computer". A host text that is not generic is the name (cut to 64
// characters). A generic one gives "{User}'s Linux computer" from `USER` (when set, even
// empty) else `USERNAME`, trimmed, its first character upper-cased (ß gives "SS"); an empty
// name or root/user/admin/administrator (any case) gives "Linux computer". Cut to 64
// characters.
//
// The window's folder is $XDG_STATE_HOME/larkspire (else ~/.local/state/larkspire): it holds
// window.json, window.lock and window.sock; none when neither gives a folder.
//
// Thread-safety: reads the environment afresh; safe while no other thread changes it.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lk::gui {

// The window's program name and X window class, whatever its program file is called (a
// relaunch runs from a copy): desktops match the window to its installed desktop entry
// "larkspire-runner.desktop" by it (`StartupWMClass`, and the Wayland application id).
inline constexpr std::string_view kWindowClass = "larkspire-runner";

// "larkspire-runner 0.3.12 gui_deps=1\n".
std::string version_line();

bool wants_version(std::span<const std::string_view> args);
bool has_argument(std::span<const std::string_view> args, std::string_view arg);

// The system word in the default computer name.
inline constexpr std::string_view kSystemWord = "Linux";

std::string default_computer_name(const std::filesystem::path& hostname_file);

// The user's home folder for display: $HOME when set and absolute, else the password database.
std::optional<std::string> window_home_dir();

// The window's per-user folder (see above), none when the environment gives none.
std::optional<std::filesystem::path> window_state_dir();

}  // namespace lk::gui
