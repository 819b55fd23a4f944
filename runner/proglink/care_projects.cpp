/*
 * Finds projects through the storage interface, builds the name for a closed session and renames a
 * project to it. A rename starts with a fresh scan, takes the first entry of the wanted name, then
 * tries candidate names in that entry's parent folder until one is free. The scan's sort order
 * therefore also decides which of several projects with the same name is renamed. Nothing is
 * cached between calls.
 */
#include "runner/proglink/care_projects.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/text/utf8.hpp"

namespace lk::proglink {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProjectSuffix = ".bwproject";
constexpr std::size_t kMaxLabelChars = 60;
constexpr int kMaxCandidates = 99;

bool is_separator(char32_t c) {
  if (c == U' ' || c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  return std::u32string_view(U"/\\:*?\"<>|").find(c) != std::u32string_view::npos;
}

// The first `n` characters of `s`.
std::string_view first_chars(std::string_view s, std::size_t n) {
  // next_scalar moves `i` past one whole character, so the cut never falls inside a multi-byte
  // sequence and the limit counts characters, not bytes.
  std::size_t i = 0;
  for (std::size_t count = 0; count < n && i < s.size(); ++count) text::next_scalar(s, i);
  return s.substr(0, i);
}

std::string_view strip_dots(std::string_view s) {
  while (s.starts_with('.')) s.remove_prefix(1);
  while (s.ends_with('.')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<ProjectEntry> scan_project_folder(CareStorage& storage, const fs::path& folder) {
  std::vector<ProjectEntry> out;
  for (const DirItem& item : storage.list_dir(folder)) {
    if (!item.is_dir) {
      if (item.name.size() > 9 && item.name.ends_with(kProjectSuffix))
        out.push_back(ProjectEntry{item.name.substr(0, item.name.size() - kProjectSuffix.size()), folder / item.name,
                                   std::nullopt, item.modified});
      continue;
    }
    const std::string file_name = item.name + std::string(kProjectSuffix);
    const fs::path own = folder / item.name;
    // A folder counts as a project only when it holds a project file of its own name; other
    // folders are passed over.
    if (!storage.exists(own / file_name)) continue;
    // The project file's time is preferred, because overwriting a file in place does not change
    // its folder's time. The folder's time stays when the inner listing lacks the file.
    std::int64_t modified = item.modified;
    for (const DirItem& inner : storage.list_dir(own)) {
      if (inner.name == file_name) {
        modified = inner.modified;
        break;
      }
    }
    out.push_back(ProjectEntry{item.name, own / file_name, own, modified});
  }
  return out;
}

std::vector<ProjectEntry> scan_bitwig_projects(CareStorage& storage, std::span<const fs::path> folders) {
  std::vector<ProjectEntry> out;
  std::vector<fs::path> seen;
  auto scan = [&](const fs::path& folder) {
    // With "/m" and "/m/Projects" both given, the second is already scanned as the subfolder of
    // the first and is not listed twice.
    if (std::find(seen.begin(), seen.end(), folder) != seen.end()) return;
    seen.push_back(folder);
    auto found = scan_project_folder(storage, folder);
    out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  };
  for (const fs::path& folder : folders) {
    scan(folder);
    scan(folder / "Projects");
  }
  // Stable, so entries equal in time and name keep the order of the given folders.
  std::stable_sort(out.begin(), out.end(), [](const ProjectEntry& a, const ProjectEntry& b) {
    if (a.modified != b.modified) return a.modified > b.modified;
    return a.name < b.name;
  });
  return out;
}

std::string sanitize_session_label(std::string_view band) {
  std::string kept;
  // A separator is only remembered here and written when a kept character follows, so none is left
  // at the end. " AC//DC: " becomes "AC DC": the leading space is ignored while `kept` is empty,
  // and the two slashes give one space.
  bool gap = false;
  for (std::size_t i = 0; i < band.size();) {
    const char32_t c = text::next_scalar(band, i);
    if (is_separator(c)) {
      gap = !kept.empty();
      continue;
    }
    if (gap) kept.push_back(' ');
    gap = false;
    text::append_utf8(kept, c);
  }
  std::string_view label = text::trim_white_space(kept);
  // Trimmed again because the cut can fall just after a space.
  label = text::trim_white_space(first_chars(label, kMaxLabelChars));
  // Removing dots can uncover spaces: ". A ." becomes " A " and then "A". A band of only dots ends
  // up empty and gets the fallback.
  label = text::trim_white_space(strip_dots(label));
  return label.empty() ? std::string("Session") : std::string(label);
}

std::string session_target_name(const Saved& saved) {
  return fmt::format("{} {}", saved.date, sanitize_session_label(saved.band));
}

// Names are not made unique here: two sessions with the same date and label give the same name
// twice.
std::vector<std::string> waiting_session_names(std::span<const Saved> waiting) {
  std::vector<std::string> out;
  out.reserve(waiting.size());
  for (const Saved& s : waiting) out.push_back(session_target_name(s));
  return out;
}

std::expected<std::optional<std::string>, RenameError> rename_bitwig_project(CareStorage& storage,
                                                                              std::span<const fs::path> folders,
                                                                              std::string_view project,
                                                                              std::string_view new_name) {
  const auto projects = scan_bitwig_projects(storage, folders);
  const auto entry = std::find_if(projects.begin(), projects.end(), [&](const auto& p) { return p.name == project; });
  if (entry == projects.end()) return std::unexpected(RenameError{RenameError::Kind::not_found, {}});
  // Without this the project would find its own name taken in the loop and be renamed to the "-2"
  // form.
  if (entry->name == new_name) return std::nullopt;
  // For a project with its own folder this is the folder around that one, since the folder itself
  // is renamed too.
  const fs::path parent = (entry->folder ? *entry->folder : entry->file).parent_path();
  if (parent.empty()) return std::unexpected(RenameError{RenameError::Kind::not_found, {}});

  for (int i = 1; i <= kMaxCandidates; ++i) {
    const std::string candidate = i == 1 ? std::string(new_name) : fmt::format("{}-{}", new_name, i);
    const std::string candidate_file = candidate + std::string(kProjectSuffix);
    // Both forms are checked, because a loose file and a project folder of the same name would
    // scan as two projects with one name. If the name is taken between this check and the rename,
    // the call fails instead of trying the next number.
    if (storage.exists(parent / candidate) || storage.exists(parent / candidate_file)) continue;
    if (!entry->folder) {
      if (auto r = storage.rename(entry->file, parent / candidate_file); !r)
        return std::unexpected(RenameError{RenameError::Kind::failed, r.error().to_string()});
      return candidate;
    }
    // The file goes first, inside the old folder: "Untitled 3/Untitled 3.bwproject" becomes
    // "Untitled 3/X.bwproject", then "X/X.bwproject". Between the two steps the names differ and a
    // scan would not see the project.
    const fs::path renamed_file = *entry->folder / candidate_file;
    if (auto r = storage.rename(entry->file, renamed_file); !r)
      return std::unexpected(RenameError{RenameError::Kind::failed, r.error().to_string()});
    // The file's old name is put back because a folder with a differently named file is no longer
    // found as a project. The caller gets the folder rename's error, whatever the undo returns.
    if (auto r = storage.rename(*entry->folder, parent / candidate); !r) {
      (void)storage.rename(renamed_file, entry->file);
      return std::unexpected(RenameError{RenameError::Kind::failed, r.error().to_string()});
    }
    return candidate;
  }
  // Reached only when the plain name and the numbers 2 to 99 are all taken.
  return std::unexpected(RenameError{RenameError::Kind::failed, "no free name"});
}

}  // namespace lk::proglink
