/*
 * Splits paths and names by looking at their bytes, without asking the file system. The extension
 * and stem functions all start from `final_component`, so they agree on which part of a path is
 * the name and on when there is none. The remaining functions work on plain text and can be used
 * on names that come from another system.
 */
#include "runner/pack/path_names.hpp"

#include "common/text/utf8.hpp"

namespace lk::upload {

// Slashes and "/." are stripped in turns until neither is left: "a/b/./" becomes "a/b/.", then
// "a/b", and gives "b". The first slash stays, so "//" ends as the bare root.
std::optional<std::string> final_component(const std::filesystem::path& path) {
  std::string_view s = path.native();
  for (;;) {
    while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
    if (s.size() >= 2 && s.ends_with("/.")) {
      s.remove_suffix(2);
      continue;
    }
    break;
  }
  if (s.empty() || s == "/" || s == "." ) return std::nullopt;
  auto slash = s.rfind('/');
  std::string_view last = slash == std::string_view::npos ? s : s.substr(slash + 1);
  if (last.empty() || last == "..") return std::nullopt;
  return std::string(last);
}

std::optional<std::string> extension_bytes(const std::filesystem::path& path) {
  auto name = final_component(path);
  if (!name) return std::nullopt;
  // The last dot decides: "a.tar.gz" gives "gz", while ".wav" gives none.
  auto dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

std::optional<std::string> extension_text(const std::filesystem::path& path) {
  auto ext = extension_bytes(path);
  if (!ext || !text::is_valid_utf8(*ext)) return std::nullopt;
  return ext;
}

// Complements `extension_bytes`: "a.tar.gz" gives "a.tar", and ".wav" stays whole.
std::optional<std::string> file_stem_bytes(const std::filesystem::path& path) {
  auto name = final_component(path);
  if (!name) return std::nullopt;
  auto dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name->substr(0, dot);
}

// Bytes outside A to Z pass unchanged whatever the locale, so UTF-8 sequences stay intact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// Text that ends in a separator gives an empty name.
std::string short_file_name(std::string_view text) {
  auto at = text.find_last_of("/\\");
  return std::string(at == std::string_view::npos ? text : text.substr(at + 1));
}

std::string short_path_name(const std::filesystem::path& path) { return short_file_name(text::path_lossy(path)); }

// Compares whole components: "a/../b" has one, "..a/b" does not. A backslash does not separate
// here.
bool has_parent_component(std::string_view text) {
  size_t start = 0;
  for (;;) {
    auto end = text.find('/', start);
    std::string_view part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part == "..") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

}  // namespace lk::upload
