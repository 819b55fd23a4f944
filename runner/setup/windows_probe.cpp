/*
 * Gathers program names from a registry source and shortcut names from the Start menu folders,
 * then turns those that fit a recipe's patterns into evidence. Detection fills one WindowsProbe in
 * two passes, and a key, value or folder that cannot be read is skipped so the rest still counts.
 * Both lists are sorted and freed of duplicates once every source is in. Matching works on the
 * finished probe alone and does not go back to the registry or the disk.
 */
#include "runner/setup/windows_probe.hpp"

#include <algorithm>
#include <cstdlib>

#include "common/text/utf8.hpp"

namespace lk::setup {
namespace {

namespace fs = std::filesystem;

// UTF-16 as UTF-8; an unpaired surrogate makes it none, or U+FFFD when `lossy`.
std::optional<std::string> utf16_to_utf8(std::u16string_view s, bool lossy) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    bool high = c >= 0xD800 && c <= 0xDBFF;
    if (high && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // The high half carries the upper ten bits and the low half the lower ten: D83C DFB5 gives
      // 0x10000 + 0xF000 + 0x3B5 = 0x1F3B5. The extra step of `i` keeps the low half from being
      // read again as an unpaired unit.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      if (!lossy) return std::nullopt;
      c = 0xFFFD;
    }
    text::append_utf8(out, c);
  }
  return out;
}

// A string value as text: trailing NULs dropped, ill-formed units shown as U+FFFD, and the
// NULs between the strings of a multi-string value as line breaks.
std::optional<std::string> value_text(const RegistryValue& v) {
  if (v.kind != RegistryValueKind::String && v.kind != RegistryValueKind::ExpandString &&
      v.kind != RegistryValueKind::MultiString) {
    return std::nullopt;
  }
  std::u16string_view data = v.data;
  while (!data.empty() && data.back() == u'\0') data.remove_suffix(1);
  // Dereferencing without a test relies on `lossy` being true, since the conversion returns none
  // only when it is false.
  std::string out = *utf16_to_utf8(data, true);
  if (v.kind == RegistryValueKind::MultiString) std::replace(out.begin(), out.end(), '\0', '\n');
  return out;
}

void sort_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  // std::unique drops only neighbouring duplicates, so the sort has to come first.
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

bool is_lnk(std::string_view ext) {
  if (ext.size() != 3) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(ext[0]) == 'l' && lower(ext[1]) == 'n' && lower(ext[2]) == 'k';
}

bool any_matches(const std::vector<std::string>& patterns, std::string_view name) {
  return std::ranges::any_of(patterns, [&](const std::string& p) { return name_matches(p, name); });
}

}  // namespace

void walk_start_menu(const fs::path& folder, unsigned depth, std::vector<std::string>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that does not open adds nothing, and the caller's walk goes on with its next entry.
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code kind_ec;
    // This test follows links, so a link back to a parent folder would recurse without end if
    // `depth` did not run out. A folder whose name ends in ".lnk" is walked, not taken for a
    // shortcut.
    if (it->is_directory(kind_ec)) {
      if (depth != 0) walk_start_menu(it->path(), depth - 1, out);
      continue;
    }
    std::string name = it->path().filename().native();
    std::size_t dot = name.rfind('.');
    // The last dot splits the name, so "Synth.2.lnk" gives the stem "Synth.2", while a bare ".lnk"
    // is passed over because its stem would be empty.
    if (dot == std::string::npos || dot == 0 || !is_lnk(std::string_view(name).substr(dot + 1))) continue;
    std::string stem = name.substr(0, dot);
    if (!text::is_valid_utf8(stem)) continue;
    out.push_back(std::move(stem));
  }
}

WindowsProbe detect_programs_windows(const UninstallSource& source) {
  WindowsProbe probe;
  const std::pair<RegistryRoot, RegistryView> keys[] = {
      {RegistryRoot::LocalMachine, RegistryView::Bits64},
      {RegistryRoot::LocalMachine, RegistryView::Bits32},
      {RegistryRoot::CurrentUser, RegistryView::Bits64},
      {RegistryRoot::CurrentUser, RegistryView::Bits32},
  };
  for (auto [root, view] : keys) {
    auto subkeys = source.subkeys(root, view);
    if (!subkeys) continue;
    for (const auto& sub : *subkeys) {
      // The subkey's name is checked but not kept: an entry whose name is missing or holds an
      // unpaired surrogate is left out even when its display name is good.
      if (!sub.name || !utf16_to_utf8(*sub.name, false) || !sub.display_name) continue;
      auto name = value_text(*sub.display_name);
      // Trimming serves the blank test alone; the name is stored with its white space.
      if (!name || text::trim_white_space(*name).empty()) continue;
      probe.installed_names.push_back(std::move(*name));
    }
  }
  for (const char* var : {"ProgramData", "APPDATA"}) {
    const char* value = std::getenv(var);
    if (!value) continue;
    fs::path root = fs::path(value) / "Microsoft" / "Windows" / "Start Menu" / "Programs";
    std::error_code ec;
    if (!fs::is_directory(root, ec)) continue;
    walk_start_menu(root, 3, probe.shortcut_stems);
  }
  // One program can be registered in more than one root or view, so duplicates are removed across
  // all four keys.
  sort_unique(probe.installed_names);
  sort_unique(probe.shortcut_stems);
  return probe;
}

ProbeMatch match_windows_evidence(const WindowsProbe& probe, const RecipeSet& recipes) {
  ProbeMatch m;
  for (const auto& r : recipes.recipes) {
    if (!r.detect.windows_hints) continue;
    const WindowsHints& hints = *r.detect.windows_hints;
    for (const auto& name : probe.installed_names) {
      // A name adds one entry per recipe however many of its patterns match, and the same name may
      // count for several recipes.
      if (any_matches(hints.uninstall_names, name)) m.evidence.push_back({r.id, "installed program " + name});
    }
    for (const auto& stem : probe.shortcut_stems) {
      if (any_matches(hints.shortcut_names, stem)) m.evidence.push_back({r.id, "Start menu shortcut " + stem});
    }
  }
  m.checked = {
      "The list of installed programs in Windows (the same names you see in Settings > Apps)",
      "The names of the shortcuts in your Start menu",
      "Whether each program's usual project folder exists, such as Documents\\Bitwig Studio",
      "Only names were looked at. No project or audio file was opened.",
  };
  return m;
}

ProbeMatch WindowsProbe::match_evidence(const RecipeSet& recipes) const { return match_windows_evidence(*this, recipes); }

}  // namespace lk::setup
