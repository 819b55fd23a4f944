// Bitwig projects on disk, as the session care sees them: finding them in the project folders,
// the name a closed session gets, and renaming a project to it without ever replacing
// anything.
//
// A project is either a loose "<name>.bwproject" file or a folder D holding "D/D.bwproject".
// `scan_bitwig_projects` looks in each folder and its "Projects" subfolder (each path once per
// scan, no deeper), and sorts newest first, equal times by name in byte order.
//
// `sanitize_session_label` makes a band name safe for a file name: separators (space, control
// characters, / \ : * ? " < > |) before the first kept character go and each later run
// becomes one space; then white space is trimmed, the text cut to 60 characters, trimmed,
// stripped of dots at both ends and trimmed again; nothing left gives "Session".
//
// `rename_bitwig_project` renames the first project of that name to the new name, or to
// "<new>-2" ... "<new>-99" when a folder or project file of the name is already in the parent
// folder. A project folder has its project file renamed first and then itself; when the folder
// rename fails the file gets its old name back.
//
// Pure logic over a `CareStorage`; any thread, one call at a time per storage.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runner/proglink/care_file.hpp"
#include "runner/proglink/care_io.hpp"

namespace lk::proglink {

struct ProjectEntry {
  std::string name;
  std::filesystem::path file;                   // the ".bwproject" file
  std::optional<std::filesystem::path> folder;  // the project's own folder, when it has one
  std::int64_t modified = 0;                    // Unix seconds, as listed
  friend bool operator==(const ProjectEntry&, const ProjectEntry&) = default;
};

std::vector<ProjectEntry> scan_project_folder(CareStorage& storage, const std::filesystem::path& folder);
std::vector<ProjectEntry> scan_bitwig_projects(CareStorage& storage, std::span<const std::filesystem::path> folders);

std::string sanitize_session_label(std::string_view band);
// "<date> <label>" for one waiting session, and for each of a list.
std::string session_target_name(const Saved& saved);
std::vector<std::string> waiting_session_names(std::span<const Saved> waiting);

struct RenameError {
  enum class Kind { not_found, failed };
  Kind kind = Kind::not_found;
  std::string text;  // the failure's text (failed only)
  friend bool operator==(const RenameError&, const RenameError&) = default;
};

// The new name, none when the project already has it, or the error.
std::expected<std::optional<std::string>, RenameError> rename_bitwig_project(
    CareStorage& storage, std::span<const std::filesystem::path> folders, std::string_view project,
    std::string_view new_name);

}  // namespace lk::proglink
