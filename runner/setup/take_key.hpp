// The take key: one keyboard key that runs "larkspire take" (start or stop a take).
//
// The band's web service chooses the key; `install_take_key` saves it in the take-key file
// ("~/.config/larkspire/take-key") and, on an Xfce desktop, binds it to the command through
// Xfce's settings tool "xfconf-query". It answers the `TakeKey` to publish (`how`: "none" when
// the key could not be saved, "file" when saved only in the file, "xfce" when the shortcut was
// set too), or nothing for a key outside the 20 allowed names.
//
// The file holds the key name on its first line and the outcome of the install that wrote it
// ("file" or "xfce") on the second, each ended by a line feed; the key is written with "file"
// before the desktop is asked, and "xfce" replaces it once the shortcut is set. The key already
// saved with its outcome is not installed again: no file is written, no tool is run, and the
// answer is that outcome, so a restarted service publishes exactly what was made. A file that
// names the key alone (as files did before the outcome was kept) is installed once more to
// learn it. The old key's shortcut is removed only after the new file was written on Xfce, and
// before the new one is set. Nothing here fails: problems show in `how`.
//
// `xfce_shortcuts` is the desktop's side: every call runs "xfconf-query -c
// xfce4-keyboard-shortcuts ..." (streams discarded) and waits at most `limit` (10 s by
// default); a tool that cannot start, fails or outlasts the limit (its process group is then
// killed) counts as a failure.
//
// Blocking (file writes, child processes): run on the blocking pool. Thread-safe apart from
// two installs into one home at once.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/status/records.hpp"

namespace lk::setup {

// The desktop operations `install_take_key` needs.
struct DesktopShortcuts {
  std::function<bool()> desktop_is_xfce;
  std::function<bool(const std::string& keysym, const std::string& command)> set_xfce_shortcut;
  std::function<bool(const std::string& keysym)> reset_xfce_shortcut;
};

inline constexpr std::chrono::milliseconds kXfconfLimit{10'000};

// Xfce's, through "xfconf-query" on PATH.
DesktopShortcuts xfce_shortcuts(std::chrono::milliseconds limit = kXfconfLimit);

// True when the tool ran within `limit` and exited with status 0.
bool run_xfconf_query(const std::vector<std::string>& args, std::chrono::milliseconds limit = kXfconfLimit);

bool is_take_key_name(std::string_view name);
std::filesystem::path take_key_file(const std::filesystem::path& home);
std::string xfce_keysym(std::string_view key);

std::optional<status::TakeKey> install_take_key(const std::filesystem::path& home, const std::string& key,
                                                const DesktopShortcuts& desktop);

}  // namespace lk::setup
