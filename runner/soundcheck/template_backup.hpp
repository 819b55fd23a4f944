// The file side of the soundcheck's template backup: where Bitwig keeps the user's templates,
// which template was saved last, the files it holds (within the limits), the newest installed
// Bitwig version, and the JSON body that the soundcheck task sends to POST
// /api/v1/template/backup.
//
// A template is a folder "<name>.bwtemplate" in the templates folder holding
// "template.bwproject" and a few further files. Only regular files directly in it are
// collected: symbolic links and anything that is not a regular file (a FIFO, a socket, a
// device) are passed over, and a file is read only through a descriptor opened without
// following links and without blocking, after fstat has shown a regular file. A folder is not
// entered; one named "project" is noted. At most 8 files and 4194304 bytes: the listed sizes
// are checked before a file is read, and the bytes actually read are held to the same limit (a
// file that grew after the listing is refused). A refused template gives nothing partial.
//
// Times are the file system's last-write times in nanoseconds since 1970 (`st_mtim`), and the
// instant `newest_template` compares with is in that unit too (`file_time_now`).
//
// Synchronous; nothing here changes a file. Thread-safe (no shared state).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lk::soundcheck {

inline constexpr std::size_t kTemplateMaxFiles = 8;
inline constexpr std::uint64_t kTemplateMaxBytes = 4194304;
inline constexpr std::string_view kTemplateProject = "template.bwproject";
inline constexpr std::string_view kTooBigText = "the template folder holds more than a template should";

struct TemplateCandidate {
  std::string name;             // the folder name without ".bwtemplate"
  std::filesystem::path folder;
  std::int64_t modified = 0;    // last-write time of its "template.bwproject", ns since 1970
  friend bool operator==(const TemplateCandidate&, const TemplateCandidate&) = default;
};

struct TemplateFile {
  std::string name;   // the file name, ill-formed bytes replaced
  std::string bytes;  // the whole file
  friend bool operator==(const TemplateFile&, const TemplateFile&) = default;
};

struct TemplateFiles {
  std::vector<TemplateFile> files;  // in ascending file-name order
  bool has_project_folder = false;
  friend bool operator==(const TemplateFiles&, const TemplateFiles&) = default;
};

// The wall clock now, in the unit of `TemplateCandidate::modified`.
std::int64_t file_time_now();

// "<Bitwig Studio user folder>/Library/Templates"; not checked to exist.
std::filesystem::path bitwig_templates_folder(const std::filesystem::path& home);

// The template whose project file was written last and later than `after`; on equal times the
// one listed first. Nothing when the folder cannot be listed or holds no such template.
std::optional<TemplateCandidate> newest_template(const std::filesystem::path& templates, std::int64_t after);

// Called with a file's name once its listed size has passed the limits, just before it is
// opened and read (tests change the file there).
using BeforeRead = std::function<void(std::string_view name)>;

// The template's files, or a user-readable error text.
std::expected<TemplateFiles, std::string> backup_template(const std::filesystem::path& folder,
                                                          const BeforeRead& before_read = {});

// The greatest "<a.b.c>.prefs" version in "~/.BitwigStudio/prefs" (numeric, part by part; a
// longer list wins over its prefix); nothing when there is none.
std::optional<std::string> newest_prefs_version(const std::filesystem::path& home);

// The upload body as compact JSON with sorted keys: {"files":[{"b64","name"}...],
// "interface","program":"bitwig","program_version","template"}; absent texts are "".
std::string template_backup_body(const std::optional<std::string>& version, std::string_view name,
                                 const std::optional<std::string>& interface, const TemplateFiles& files);

}  // namespace lk::soundcheck
