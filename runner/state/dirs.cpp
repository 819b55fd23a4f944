/*
 * Works out where the runner keeps its files and interprets folder texts typed by users.
 * `expand_home` sends "~" texts through `documents_relative_path`, which adds the system's
 * Documents folder and leaves the choice to `resolve_home_relative`; when that has no answer, the
 * text is simply joined to home. The inner rules take their folders as parameters, so they give
 * repeatable results for given folders. The comparison of path texts at the end stands apart and
 * does not touch the disk.
 */
#include "runner/state/dirs.hpp"

#include <vector>

#include "common/platform/folders.hpp"
#include "common/text/utf8.hpp"

namespace lk::state {
namespace fs = std::filesystem;

Result<RunnerDirs> dirs_for_name(std::string_view name) {
  auto config = platform::config_home();
  auto data = platform::state_home();
  // Both folders are required; one alone is not enough to return a partly filled record.
  if (!config || !data) return fail("cannot determine the user's profile folder");
  return RunnerDirs{*config / name, *data / name};
}

fs::path runner_config_path(const RunnerDirs& dirs) { return dirs.config / "runner.toml"; }
fs::path device_state_path(const RunnerDirs& dirs) { return dirs.config / "device.toml"; }
fs::path device_key_path(const RunnerDirs& dirs) { return dirs.config / "device.key"; }
fs::path state_db_path(const RunnerDirs& dirs) { return dirs.data / "state.db"; }

// "~/Done" gives home/Done, while "~bob/x" is returned as typed because a separator must follow
// the "~". Extra slashes after "~/" are removed first: joining home with a rest such as "/etc"
// would otherwise yield "/etc" and drop home.
fs::path expand_home(std::string_view text) {
  if (text.empty()) return {};
  std::string_view rest;
  if (text == "~") {
    rest = {};
  } else if (text.size() >= 2 && text[0] == '~' && (text[1] == '/' || text[1] == '\\')) {
    rest = text.substr(2);
  } else {
    return fs::path(std::string(text));
  }
  auto home = platform::home_dir();
  // Without a known home the text is kept as typed, "~" included, so the caller gets a path that
  // is not expanded.
  if (!home) return fs::path(std::string(text));
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (auto p = documents_relative_path(rest, *home)) return *p;
  return *home / std::string(rest);
}

std::optional<fs::path> documents_relative_path(std::string_view rest, const fs::path& home) {
  return resolve_home_relative(rest, home, platform::documents_dir());
}

namespace {

// Splits on both separators and drops empty pieces, so "a//b\c" gives a, b, c. The views point
// into `s`, which must outlive them. The loop runs one step past the end to flush the last piece.
std::vector<std::string_view> split_components(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '/' || s[i] == '\\') {
      if (i > start) out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  // The overload with an error code returns false on failure instead of throwing, so an unreadable
  // folder counts as absent.
  return fs::is_directory(p, ec);
}

}  // namespace

std::optional<fs::path> resolve_home_relative(std::string_view rest, const fs::path& home,
                                              const std::optional<fs::path>& documents) {
  auto parts = split_components(rest);
  if (parts.empty()) return std::nullopt;
  fs::path start;
  std::string first(parts[0]);
  // "practice/a" becomes home/Practice/a, or practice/a under Documents if only that folder exists
  // there. This branch works without a Documents folder, whereas "Bitwig Studio" needs one and
  // otherwise leaves the fallback to the caller.
  if (ascii_iequals(first, "practice")) {
    std::optional<fs::path> candidate;
    if (documents) candidate = *documents / first;
    start = choose_practice_folder(home, candidate);
  } else if (ascii_iequals(first, "bitwig studio") && documents) {
    start = *documents / first;
  } else {
    return std::nullopt;
  }
  for (size_t i = 1; i < parts.size(); ++i) start /= std::string(parts[i]);
  return start;
}

fs::path choose_practice_folder(const fs::path& base, const std::optional<fs::path>& candidate) {
  fs::path def = base / kPracticeFolderName;
  if (!candidate) return def;
  // Home wins when both folders exist and also when neither does; the answer can therefore change
  // once one of them is created.
  if (is_dir(*candidate) && !is_dir(def)) return *candidate;
  return def;
}

fs::path practice_folder(const fs::path& base) {
  auto docs = platform::documents_dir();
  std::optional<fs::path> candidate;
  if (docs) candidate = *docs / kPracticeFolderName;
  return choose_practice_folder(base, candidate);
}

fs::path bitwig_studio_folder(const fs::path& base) {
  if (auto p = documents_relative_path(kBitwigStudioFolderName, base)) return *p;
  return base / kBitwigStudioFolderName;
}

fs::path strip_verbatim_prefix(const fs::path& path) {
  std::string text = text::path_lossy(path);
  constexpr std::string_view unc = "\\\\?\\UNC\\";
  constexpr std::string_view verbatim = "\\\\?\\";
  // `\\?\UNC\host\share` becomes `\\host\share`. This test must precede the shorter prefix, which
  // also matches such a path but would find no drive colon and leave it unchanged.
  if (text.size() >= 8 && std::string_view(text).starts_with(unc)) return fs::path("\\\\" + text.substr(unc.size()));
  if (std::string_view(text).starts_with(verbatim)) {
    std::string rest = text.substr(verbatim.size());
    // "at least two characters of which the second is ':'"
    size_t i = 0;
    if (!rest.empty()) {
      // Steps over one whole character, not one byte, before looking for the colon. `\\?\C:\a`
      // becomes `C:\a`; a verbatim path without a drive letter form keeps its prefix, as it has no
      // shorter spelling here.
      text::next_scalar(rest, i);
      if (i < rest.size() && rest[i] == ':') return fs::path(rest);
    }
  }
  return path;
}

namespace {

struct PathParts {
  std::string prefix;  // drive letter and colon, letter lower-cased
  bool root = false;
  std::vector<std::string_view> names;
  friend bool operator==(const PathParts&, const PathParts&) = default;
};

// Splits a text into comparable parts. Under `kAnySeparator`, "C:\A\" and "c:/A" both give prefix
// "c:", a root and the name "A", so they are equal. The names are views into `s` and are valid
// only as long as that text.
PathParts path_parts(std::string_view s, PathRules rules) {
  const bool any = rules == PathRules::kAnySeparator;
  auto is_sep = [any](char c) { return c == '/' || (any && c == '\\'); };
  PathParts out;
  if (any && s.size() >= 2 && s[1] == ':' && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) {
    char letter = (s[0] >= 'A' && s[0] <= 'Z') ? static_cast<char>(s[0] - 'A' + 'a') : s[0];
    out.prefix = {letter, ':'};
    s.remove_prefix(2);
  }
  // Recorded separately because empty names are dropped below; without it "/a" and "a" would
  // compare equal, as would "C:\a" and "C:a".
  out.root = !s.empty() && is_sep(s[0]);
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i < s.size() && !is_sep(s[i])) continue;
    // Keeps where the name began, since `start` moves on before the "." rule needs to know whether
    // the name opened the text.
    const size_t name_start = start;
    std::string_view name = s.substr(start, i - start);
    start = i + 1;
    if (name.empty()) continue;
    // A leading "." of a relative path is kept ("./a" is not "a"); inside the path it is not.
    if (name == "." && !(name_start == 0 && out.prefix.empty())) continue;
    out.names.push_back(name);
  }
  return out;
}

}  // namespace

bool same_path_components(std::string_view a, std::string_view b, PathRules rules) {
  return path_parts(a, rules) == path_parts(b, rules);
}

}  // namespace lk::state
