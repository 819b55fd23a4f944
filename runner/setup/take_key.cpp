#include "runner/setup/take_key.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "common/platform/files.hpp"
#include "common/proc/proc.hpp"
#include "common/text/utf8.hpp"

namespace lk::setup {
namespace fs = std::filesystem;
namespace {

constexpr std::array<std::string_view, 20> kKeyNames = {
    "F1",   "F2",  "F3",     "F4",    "F5",         "F6",          "F7",       "F8",    "F9",    "F10",
    "F11",  "F12", "Home",   "End",   "Insert",     "Pause",       "ScrollLock", "PrintScreen", "PageDown", "PageUp"};

constexpr std::string_view kTakeCommand = "larkspire take";
constexpr std::string_view kHowFile = "file";
constexpr std::string_view kHowXfce = "xfce";

std::string shortcut_property(const std::string& keysym) { return "/commands/custom/" + keysym; }

// What the take-key file holds: the key on its first line and, below it, the outcome of the
// install that wrote it. A file written before the outcome was kept has the key alone.
struct SavedKey {
  std::string key;
  std::optional<std::string> how;  // "file" or "xfce"; none when the file does not say
};

std::string saved_text(const std::string& key, std::string_view how) { return key + "\n" + std::string(how) + "\n"; }

// The saved key, when the file reads and its first line names an allowed key.
std::optional<SavedKey> read_saved_key(const fs::path& file) {
  auto content = platform::read_file(file);
  if (!content) return std::nullopt;
  const auto text = text::trim_white_space(*content);
  const auto line_end = text.find('\n');
  const auto key = text::trim_white_space(text.substr(0, line_end));
  if (!is_take_key_name(key)) return std::nullopt;
  SavedKey saved{std::string(key), std::nullopt};
  if (line_end != std::string_view::npos) {
    const auto how = text::trim_white_space(text.substr(line_end + 1));
    if (how == kHowFile || how == kHowXfce) saved.how = std::string(how);
  }
  return saved;
}

// XDG_CURRENT_DESKTOP is valid text naming Xfce (any ASCII case); no tool is run.
bool desktop_names_xfce() {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  if (!desktop || !text::is_valid_utf8(desktop)) return false;
  std::string lower(desktop);
  std::ranges::transform(lower, lower.begin(), [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
  return lower.find("xfce") != std::string::npos;
}

bool xfce_desktop(std::chrono::milliseconds limit) {
  return desktop_names_xfce() && run_xfconf_query({"-l", "-p", "/commands"}, limit);
}

}  // namespace

bool run_xfconf_query(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  proc::Command cmd;
  cmd.program = "xfconf-query";
  cmd.args = {"-c", "xfce4-keyboard-shortcuts"};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  auto out = proc::run(cmd, limit);
  return out && !out->timed_out && out->status.success();
}

DesktopShortcuts xfce_shortcuts(std::chrono::milliseconds limit) {
  DesktopShortcuts d;
  d.desktop_is_xfce = [limit] { return xfce_desktop(limit); };
  d.set_xfce_shortcut = [limit](const std::string& keysym, const std::string& command) {
    return run_xfconf_query({"-p", shortcut_property(keysym), "-n", "-t", "string", "-s", command}, limit);
  };
  d.reset_xfce_shortcut = [limit](const std::string& keysym) {
    return run_xfconf_query({"-p", shortcut_property(keysym), "-r"}, limit);
  };
  return d;
}

bool is_take_key_name(std::string_view name) { return std::ranges::find(kKeyNames, name) != kKeyNames.end(); }

fs::path take_key_file(const fs::path& home) { return home / ".config" / "larkspire" / "take-key"; }

std::string xfce_keysym(std::string_view key) {
  if (key == "PageDown") return "Page_Down";
  if (key == "PageUp") return "Page_Up";
  if (key == "PrintScreen") return "Print";
  if (key == "ScrollLock") return "Scroll_Lock";
  return std::string(key);
}

std::optional<status::TakeKey> install_take_key(const fs::path& home, const std::string& key,
                                                const DesktopShortcuts& desktop) {
  if (!is_take_key_name(key)) return std::nullopt;
  const fs::path file = take_key_file(home);
  const auto saved = read_saved_key(file);
  // Saved by an earlier install (before a restart, say): the outcome that install gave, so the
  // snapshot says again exactly what was made. A file that names the key without an outcome
  // (written before outcomes were kept) cannot say whether a shortcut was made: the key is
  // installed once more below, which finds out and keeps the answer.
  if (saved && saved->key == key && saved->how) return status::TakeKey{key, *saved->how};
  const std::optional<std::string> previous =
      saved && saved->key != key ? std::optional<std::string>(saved->key) : std::nullopt;

  status::TakeKey out{key, "none"};
  if (file.has_parent_path() && !platform::create_private_dir_all(file.parent_path())) return out;
  if (!platform::write_atomically(file, saved_text(key, kHowFile))) return out;
  out.how = kHowFile;
  if (desktop.desktop_is_xfce && desktop.desktop_is_xfce()) {
    if (previous && desktop.reset_xfce_shortcut) desktop.reset_xfce_shortcut(xfce_keysym(*previous));
    if (desktop.set_xfce_shortcut && desktop.set_xfce_shortcut(xfce_keysym(key), std::string(kTakeCommand))) {
      out.how = kHowXfce;
      // Kept for the next start. Should this write fail, the file still says "file": a later
      // start then claims less than was made, never more.
      (void)platform::write_atomically(file, saved_text(key, kHowXfce));
    }
  }
  return out;
}

}  // namespace lk::setup
