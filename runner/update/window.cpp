/*
 * Decides what to do with the window program next to the runner. The inspection first rules out
 * cases by document, path, file type and write access, then runs the program and reads its output
 * as words, and last compares version and level with the release. The program is thus started only
 * when the answer can depend on it. Failures along the way become an empty value or `Nothing`, not
 * an error.
 */
#include "runner/update/window.hpp"

#include <sys/stat.h>

#include <charconv>
#include <limits>
#include <vector>

#include "common/text/utf8.hpp"
#include "runner/update/location.hpp"

namespace lk::update {
namespace {

// The words are views into `text`, which must outlive them.
std::vector<std::string_view> white_space_words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  std::size_t start = 0;
  bool in_word = false;
  while (i < text.size()) {
    // `next_scalar` moves `i` past the whole character, so its start is kept here to cut words at
    // the right byte.
    const std::size_t at = i;
    const bool space = lk::text::is_white_space(lk::text::next_scalar(text, i));
    if (space && in_word) {
      out.push_back(text.substr(start, at - start));
      in_word = false;
    } else if (!space && !in_word) {
      start = at;
      in_word = true;
    }
  }
  if (in_word) out.push_back(text.substr(start));
  return out;
}

std::uint32_t read_level(std::string_view text) {
  // `from_chars` accepts no plus sign, so one is dropped first; the digit check then turns away
  // "+-1" and "++1".
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return 1;
  std::uint32_t level = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), level);
  // "2x" stops before the end and 4294967296 is out of range; both give 1.
  if (ec != std::errc() || end != text.data() + text.size()) return 1;
  return level;
}

}  // namespace

std::optional<VersionLine> parse_version_line(std::string_view text) {
  const auto words = white_space_words(text);
  if (words.size() < 2 || words[0] != kWindowProgramName || !status::parse_version(words[1])) return std::nullopt;
  VersionLine line{std::string(words[1]), 1};
  for (std::size_t i = 2; i < words.size(); ++i) {
    if (!words[i].starts_with("gui_deps=")) continue;
    line.gui_deps = read_level(words[i].substr(9));
    // Stops even when the level was unreadable, so "gui_deps=x gui_deps=2" gives 1.
    break;
  }
  return line;
}

std::optional<VersionLine> probe_window_program(const std::filesystem::path& program, const ProgramProbe& probe) {
  auto ran = probe.probe_version(program);
  // A failed exit voids the output, even a well-formed line.
  if (!ran || ran->exit_code != 0) return std::nullopt;
  return parse_version_line(lk::text::lossy_utf8(ran->out));
}

std::filesystem::path window_program_path(const std::filesystem::path& runner) {
  return runner.parent_path() / kWindowProgramName;
}

WindowProgramAction inspect_window_program(const std::filesystem::path& runner, const api::Meta& meta,
                                           const ProgramProbe& probe) {
  if (!meta.latest_runner) return WindowProgramAction::Nothing;
  // Inside an application bundle the window program is updated with the bundle as a whole.
  if (find_app_bundle(runner)) return WindowProgramAction::Nothing;
  const std::filesystem::path window = window_program_path(runner);
  struct stat st {};
  // A missing window program is never installed by the runner; a folder is not one.
  if (::stat(window.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return WindowProgramAction::Nothing;
  // A value here is a refusal.
  if (check_writable(window)) return WindowProgramAction::Nothing;
  const VersionLine installed = probe_window_program(window, probe).value_or(VersionLine{"0.0.0", 1});
  const api::Latest& latest = *meta.latest_runner;
  // Versions come first: a program that is not older gives `Nothing` whatever its level. An
  // unreadable release version ends here too.
  if (!status::version_older_than(installed.version, latest.version)) return WindowProgramAction::Nothing;
  // Installed level 1 against 2 needs system parts; 3 against 2 is swapped in.
  return installed.gui_deps < latest.gui_deps.value_or(1) ? WindowProgramAction::NeedsSystemParts
                                                          : WindowProgramAction::SwapIn;
}

}  // namespace lk::update
