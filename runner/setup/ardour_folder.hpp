// Ardour's session-folder option: pointing the newest Ardour's "default-session-parent-dir"
// at the folder the service watches, so Ardour offers that folder for every new session.
//
// Ardour keeps its options in a "config" file (XML) in a version folder ("ardour8") under one
// of a few configuration roots of the home folder. The option is the first `<Option>` element
// of a `<Config>` element whose name attribute is "default-session-parent-dir", found as XML
// (xml_attr.hpp): a comment, CDATA section or instruction that holds the same markup is not it.
// The file is edited as text, never through an XML library's writer: only the bytes of that
// element's value change (a value attribute is added after its name when it has none), or the
// option element is inserted before the last `</Config>`; every other byte stays. A folder the
// user chose is never overridden. Before the first change the file as it was is kept beside
// it as "config.before-larkspire" (written atomically with the file's own mode, never replaced
// later). A `config` that is a link is written through: the file it leads to is replaced, with
// its mode, and the link stays.
//
// - `set_ardour_session_folder`: Changed (the folder now set), AlreadySet, UserFolder (the
//   folder text the file names instead; untouched) or NoConfig (no version folder, or the
//   newest installed Ardour has not made its own yet). Errors: "could not read {}", "saving a
//   copy of {}", "config has a broken option" (an `<Option>` tag that cannot be read), "config
//   is not well-formed XML" (any other markup that cannot be read), "config has no <Config>
//   section", "the name of {} is not valid text, so Ardour's settings cannot hold it" (a
//   folder whose path is not UTF-8: written into the file it would leave Ardour a config it
//   cannot read), or the atomic write's error; in every error the config file is left as it
//   was.
// - `list_installed_ardour_versions`: versions named by the entries of the folders (".exe"
//   dropped in any letter case), ascending, without repeats; unlistable folders are skipped.
// - `ardour_folder_sort_key`: (digits of the final name as a number, path), the order in
//   which Ardour configuration folders are taken elsewhere too.
//
// Free functions; blocking file work; thread-safe (two edits of one file must not overlap).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error/error.hpp"

namespace lk::setup {

struct ArdourChanged {
  std::filesystem::path folder;  // the folder the option now names
};
struct ArdourAlreadySet {};
struct ArdourUserFolder {
  std::string folder;  // the folder text the user chose; left as it is
};
struct ArdourNoConfig {};
using ArdourFolderOutcome = std::variant<ArdourChanged, ArdourAlreadySet, ArdourUserFolder, ArdourNoConfig>;

Result<ArdourFolderOutcome> set_ardour_session_folder(const std::filesystem::path& home,
                                                      const std::filesystem::path& folder,
                                                      const std::vector<std::uint32_t>& versions);
std::vector<std::uint32_t> list_installed_ardour_versions(const std::vector<std::filesystem::path>& folders);

// "ardour" (any ASCII case) followed by decimal digits only, the digits fitting 32 bits.
std::optional<std::uint32_t> ardour_version_of(std::string_view name);

// "&" -> "&amp;", "<" -> "&lt;", ">" -> "&gt;", '"' -> "&quot;"; an apostrophe stays.
std::string xml_escape_attr(std::string_view text);

// The current value of the option in Ardour's config text, decoded; none when the text has
// no such option, the option has no value, or the markup cannot be read. The edit and the
// service's session discovery both read the option through this, so they never disagree.
std::optional<std::string> session_parent_option(std::string_view config_text);

// True when `value` (trimmed; a leading "~" alone or "~/" is the home folder) names `path`,
// compared component by component; the empty element a trailing separator leaves does not
// count ("~/" names the home folder, "/srv/P/" names /srv/P).
bool same_config_path(std::string_view value, const std::filesystem::path& path, const std::filesystem::path& home);

// Every digit of the lower-cased final name, read as one number (0 when none or too big).
std::pair<std::uint32_t, std::filesystem::path> ardour_folder_sort_key(const std::filesystem::path& folder);

}  // namespace lk::setup
