// The user's folders on this platform: home, the XDG base folders and Documents.
//
// Linux rules: an XDG variable counts only when it holds an absolute path; home is $HOME when
// set and absolute, else the password database entry of the effective user. Documents is
// XDG_DOCUMENTS_DIR from $XDG_CONFIG_HOME/user-dirs.dirs when it names a folder other than
// home, else ~/Documents when that folder exists, else none.
//
// Every function reads the environment and the file system afresh; thread-safe as long as no
// other thread changes the environment.
#pragma once

#include <filesystem>
#include <optional>

namespace lk::platform {

std::optional<std::filesystem::path> home_dir();
std::optional<std::filesystem::path> config_home();  // $XDG_CONFIG_HOME, else ~/.config
std::optional<std::filesystem::path> state_home();   // $XDG_STATE_HOME, else ~/.local/state
std::optional<std::filesystem::path> data_home();    // $XDG_DATA_HOME, else ~/.local/share
std::optional<std::filesystem::path> documents_dir();

}  // namespace lk::platform
