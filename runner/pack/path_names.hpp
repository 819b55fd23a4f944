// Name rules for paths, as the session and stems code read them.
//
// The final component of a path is its last component after trailing "/" and "." components
// are dropped; ".." and a path without one (empty, a bare root) have none. The extension is
// the text after the last "." of the final component; a component without a "." or whose only
// "." is its first character has none, and "a." has the empty extension. Pure functions.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lk::upload {

std::optional<std::string> final_component(const std::filesystem::path& path);
// The extension's raw bytes (not checked for UTF-8).
std::optional<std::string> extension_bytes(const std::filesystem::path& path);
// The extension when it is well-formed UTF-8, else none.
std::optional<std::string> extension_text(const std::filesystem::path& path);
// The final component without its last "." and what follows (a component whose only "." is
// its first character stays whole); none without a final component.
std::optional<std::string> file_stem_bytes(const std::filesystem::path& path);

std::string ascii_lower(std::string_view s);
bool equals_ascii_nocase(std::string_view a, std::string_view b);

// The text after the last "/" or "\" (all of it when there is neither).
std::string short_file_name(std::string_view text);
std::string short_path_name(const std::filesystem::path& path);

// True when some "/"-separated component of `text` is "..".
bool has_parent_component(std::string_view text);

}  // namespace lk::upload
