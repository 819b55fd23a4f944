/*
 * Turns evidence lines into start candidates and tries them in order. A page request looks up the
 * program's evidence in the current snapshot, each line is parsed into a kind and a name, and the
 * kind picks between a PATH lookup and the two GIO starters. A name must pass the plain-name check
 * before it enters a candidate, and the start step relies on that. The Windows builders only
 * produce values and text.
 */
#include "gui/app/programs.hpp"

#include <algorithm>

#include "common/proc/proc.hpp"
#include "common/text/unicode.hpp"
#include "common/text/utf8.hpp"
#include "gui/app/opener.hpp"

namespace lk::gui {

namespace {

// The blank here is U+0020 alone: a tab, a line break or a no-break space makes a name
// unacceptable.
bool is_name_punctuation(char32_t cp) {
  return cp == U' ' || cp == U'(' || cp == U')' || cp == U'+' || cp == U'-' || cp == U'.' || cp == U'_';
}

// The trimmed rest of `line` after `prefix`; none when the line does not begin with it.
std::optional<std::string_view> after(std::string_view line, std::string_view prefix) {
  if (!line.starts_with(prefix)) return std::nullopt;
  return text::trim_white_space(line.substr(prefix.size()));
}

Result<> start(const LinuxCandidate& c) {
  switch (c.kind) {
    case LinuxCandidate::Kind::Command: {
      proc::Command cmd;
      cmd.program = c.name;  // a plain name holds no "/", so it is looked up on PATH
      auto started = proc::spawn_detached(cmd);
      if (!started) return std::unexpected(started.error());
      return {};
    }
    case LinuxCandidate::Kind::MenuEntry: return start_menu_entry(c.name);
    case LinuxCandidate::Kind::Flatpak: return start_desktop_entry(c.name);
  }
  return {};
}

}  // namespace

// The limit counts bytes, not characters: 119 times "a" plus a two-byte "é" makes 121 and is
// refused. Validity is settled before the loop, which decodes scalar by scalar and advances `i`
// through next_scalar.
bool is_plain_program_name(std::string_view text) {
  if (text.empty() || text.size() > kProgramNameMaxBytes || text.front() == '-' || !text::is_valid_utf8(text))
    return false;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = text::next_scalar(text, i);
    if (!text::is_letter_or_number(cp) && !is_name_punctuation(cp)) return false;
  }
  return true;
}

std::optional<WindowsCandidate> windows_launch_candidate(std::string_view line) {
  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const std::string_view first = line.substr(0, blank);
  const std::string_view rest = text::trim_white_space(line.substr(blank + 1));
  if (!is_plain_program_name(rest) || (first != "Start" && first != "installed")) return std::nullopt;
  std::string_view name = rest;
  if (name.starts_with("menu shortcut ")) name.remove_prefix(std::string_view("menu shortcut ").size());
  else if (name.starts_with("program ")) name.remove_prefix(std::string_view("program ").size());
  // Checked again because removing the phrase can expose a new beginning: "program -h" passes as
  // the rest of the line, but leaves "-h", which is refused.
  if (!is_plain_program_name(name)) return std::nullopt;
  // `start` takes a first quoted argument as the window title, so the empty one fills that place;
  // otherwise a quoted name such as "Bitwig Studio 5" would become the title.
  return WindowsCandidate{"cmd", {"/C", "start", "", std::string(name)}};
}

std::string windows_command_line(const WindowsCandidate& candidate) {
  auto quoted = [](const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      // Backslashes are special only before a quote. One backslash followed by a quote becomes
      // three and the quote; before another character the run is written unchanged.
      out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
      backslashes = 0;
      out.push_back(c);
    }
    // Backslashes at the end are doubled so that the closing quote is not read as escaped: one
    // trailing backslash becomes two.
    out.append(backslashes * 2, '\\');
    out.push_back('"');
    return out;
  };
  std::string line = quoted(candidate.program);
  for (const std::string& a : candidate.args) line += " " + quoted(a);
  return line;
}

std::optional<LinuxCandidate> linux_launch_candidate(std::string_view line) {
  static constexpr std::pair<std::string_view, LinuxCandidate::Kind> kForms[] = {
      {"command ", LinuxCandidate::Kind::Command},
      {"app menu entry ", LinuxCandidate::Kind::MenuEntry},
      {"Flatpak app ", LinuxCandidate::Kind::Flatpak},
  };
  for (const auto& [prefix, kind] : kForms) {
    if (auto name = after(line, prefix)) {
      // A bad name ends the search at once, since no line can begin with more than one of these
      // prefixes.
      if (!is_plain_program_name(*name)) return std::nullopt;
      return LinuxCandidate{kind, std::string(*name)};
    }
  }
  return std::nullopt;
}

Reply launch_program(const std::vector<std::string>& evidence) {
  std::vector<LinuxCandidate> candidates;
  for (const std::string& line : evidence) {
    if (auto c = linux_launch_candidate(line)) candidates.push_back(std::move(*c));
  }
  if (candidates.empty()) return std::unexpected(std::string(kNoWayToOpenProgram));
  for (const LinuxCandidate& c : candidates) {
    if (start(c)) return {};
  }
  return std::unexpected(std::string(kCouldntOpenProgram));
}

Reply open_program(App& app, const std::string& id) {
  std::optional<std::vector<std::string>> evidence;
  if (auto snap = app.sh.snapshot->load(); snap && snap->setup) {
    auto it = std::ranges::find_if(snap->setup->detected, [&](const SetupFound& f) { return f.id == id; });
    // Copied out because `snap` ends with this block. A program with an empty evidence list still
    // sets the optional, so it gets the "doesn't know how" reply and not the "isn't on this
    // computer" one.
    if (it != snap->setup->detected.end()) evidence = it->evidence;
  }
  if (!evidence) return std::unexpected(std::string(kProgramNotHere));
  return launch_program(*evidence);
}

}  // namespace lk::gui
