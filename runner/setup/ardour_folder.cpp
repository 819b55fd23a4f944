#include "runner/setup/ardour_folder.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "common/platform/files.hpp"
#include "common/text/utf8.hpp"
#include "runner/setup/xml_attr.hpp"

namespace lk::setup {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kOptionName = "default-session-parent-dir";
constexpr std::string_view kBackupName = "config.before-larkspire";

// Under the home folder, in the order they are searched.
constexpr std::string_view kConfigRoots[] = {".config", ".var/app/org.ardour.Ardour/config", "AppData/Local",
                                             "AppData/Roaming", "Library/Preferences"};

std::optional<std::uint32_t> parse_u32(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string option_element(const fs::path& folder) {
  return "<Option name=\"default-session-parent-dir\" value=\"" + xml_escape_attr(folder.string()) + "\"/>";
}

// Where Ardour's option and its section stand in the config text, found as XML elements:
// the first <Option> of a <Config> whose name attribute is the option's, and the last
// </Config>. Markup inside comments, CDATA sections and instructions counts for nothing.
struct ConfigMarkup {
  std::optional<XmlAttribute> name;   // the option's name attribute
  std::optional<XmlAttribute> value;  // its value attribute, when it has one
  std::optional<std::size_t> config_close;
};

// None when the markup cannot be read; `broken_option` then says whether it broke at an
// <Option> tag.
std::optional<ConfigMarkup> read_config_markup(std::string_view text, bool* broken_option = nullptr) {
  ConfigMarkup m;
  auto visit = [&](const XmlTag& tag) {
    if (tag.kind == XmlTag::Kind::End) {
      if (tag.name == "Config") m.config_close = tag.start;
      return;
    }
    if (m.name || tag.name != "Option" || tag.parent != "Config") return;
    const XmlAttribute* name = nullptr;
    const XmlAttribute* value = nullptr;
    for (const auto& a : tag.attributes) {
      if (a.name == "name") name = &a;
      if (a.name == "value") value = &a;
    }
    if (!name || xml_unescape_attr(text.substr(name->value_start, name->value_end - name->value_start)) != kOptionName)
      return;
    m.name = *name;
    if (value) m.value = *value;
  };
  auto scanned = for_each_xml_tag(text, visit);
  if (!scanned) {
    if (broken_option) *broken_option = text.substr(scanned.error()).starts_with("<Option");
    return std::nullopt;
  }
  return m;
}

// The folder's text escaped for a value between `quote`s: an apostrophe is written as it is
// between double quotes, as "&apos;" between single ones.
std::string escaped_value(const fs::path& folder, char quote) {
  const std::string escaped = xml_escape_attr(folder.string());
  if (quote != '\'') return escaped;
  std::string out;
  for (const char c : escaped) {
    if (c == '\'') out += "&apos;";
    else out += c;
  }
  return out;
}

// Ardour's config is UTF-8 text: bytes that are not would leave a file it cannot read.
std::string not_text(const fs::path& folder) {
  return "the name of " + text::path_lossy(folder) + " is not valid text, so Ardour's settings cannot hold it";
}

// The path's elements without the empty one a trailing separator leaves ("~/" is the home
// folder itself, "/srv/P/" is /srv/P).
std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> out;
  for (const auto& part : path) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

// The configuration folder of the newest Ardour, or none.
std::optional<fs::path> choose_version_folder(const fs::path& home, const std::vector<std::uint32_t>& installed) {
  std::vector<std::pair<std::uint32_t, fs::path>> candidates;
  for (const auto root : kConfigRoots) {
    std::error_code ec;
    fs::directory_iterator it(home / root, ec);
    if (ec) continue;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const auto version = ardour_version_of(it->path().filename().string());
      std::error_code dir_ec;
      if (version && fs::is_directory(it->path(), dir_ec)) candidates.emplace_back(*version, it->path());
    }
  }
  if (candidates.empty()) return std::nullopt;
  std::ranges::sort(candidates);
  const auto newest = candidates.back().first;
  if (!installed.empty() && std::ranges::max(installed) > newest) return std::nullopt;
  return candidates.back().second;
}

}  // namespace

std::optional<std::uint32_t> ardour_version_of(std::string_view name) {
  constexpr std::string_view kPrefix = "ardour";
  if (name.size() <= kPrefix.size()) return std::nullopt;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    if (lower_ascii(name[i]) != kPrefix[i]) return std::nullopt;
  }
  const auto digits = name.substr(kPrefix.size());
  if (!std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return parse_u32(digits);
}

std::string xml_escape_attr(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::optional<std::string> session_parent_option(std::string_view config_text) {
  const auto markup = read_config_markup(config_text);
  if (!markup || !markup->value) return std::nullopt;
  const auto& v = *markup->value;
  return xml_unescape_attr(config_text.substr(v.value_start, v.value_end - v.value_start));
}

bool same_config_path(std::string_view value, const fs::path& path, const fs::path& home) {
  const auto trimmed = text::trim_white_space(value);
  fs::path named;
  if (trimmed == "~") {
    named = home;
  } else if (trimmed.starts_with("~/")) {
    named = home / fs::path(std::string(trimmed.substr(2)));
  } else {
    named = fs::path(std::string(trimmed));
  }
  return std::ranges::equal(components(named), components(path));
}

std::pair<std::uint32_t, fs::path> ardour_folder_sort_key(const fs::path& folder) {
  std::string digits;
  for (const char c : folder.filename().string()) {
    if (c >= '0' && c <= '9') digits += c;
  }
  return {parse_u32(digits).value_or(0), folder};
}

std::vector<std::uint32_t> list_installed_ardour_versions(const std::vector<fs::path>& folders) {
  std::vector<std::uint32_t> out;
  for (const auto& folder : folders) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      std::string name = it->path().filename().string();
      if (name.size() >= 4) {
        std::string tail = name.substr(name.size() - 4);
        std::ranges::transform(tail, tail.begin(), ascii_lower);
        if (tail == ".exe") name.resize(name.size() - 4);
      }
      if (const auto version = ardour_version_of(name)) out.push_back(*version);
    }
  }
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<ArdourFolderOutcome> set_ardour_session_folder(const fs::path& home, const fs::path& folder,
                                                      const std::vector<std::uint32_t>& versions) {
  const auto chosen = choose_version_folder(home, versions);
  if (!chosen) return ArdourNoConfig{};
  const fs::path config = *chosen / "config";

  auto text = platform::read_utf8_file(config);
  if (!text) {
    std::error_code ec;
    const bool exists = fs::exists(fs::symlink_status(config, ec));
    if (!exists) {
      if (!text::is_valid_utf8(folder.native())) return fail(not_text(folder));
      const std::string fresh = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Ardour>\n  <Config>\n    " +
                                option_element(folder) + "\n  </Config>\n</Ardour>\n";
      if (auto written = platform::write_atomically(config, fresh); !written) return fail(std::move(written.error()));
      return ArdourChanged{folder};
    }
    return fail(std::move(text.error()).context(path_context("could not read {}", config)));
  }

  if (const auto value = session_parent_option(*text)) {
    if (same_config_path(*value, folder, home)) return ArdourAlreadySet{};
    if (!text::trim_white_space(*value).empty() && !same_config_path(*value, home, home)) {
      return ArdourUserFolder{*value};
    }
  }

  if (!text::is_valid_utf8(folder.native())) return fail(not_text(folder));

  // The file as it was before our first change; an existing copy is never replaced. Written
  // atomically: a torn copy would pass for the original for good.
  const fs::path backup = *chosen / kBackupName;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(backup, ec))) {
    // As private as the file it copies (the file itself, where `config` is a link).
    const auto perms = fs::status(config, ec).permissions();
    const auto mode = ec ? std::nullopt : std::optional<fs::perms>(perms);
    if (auto saved = platform::write_atomically(backup, *text, mode); !saved) {
      return fail(std::move(saved.error()).context(path_context("saving a copy of {}", backup)));
    }
  }

  bool broken_option = false;
  const auto markup = read_config_markup(*text, &broken_option);
  if (!markup) return fail(broken_option ? "config has a broken option" : "config is not well-formed XML");
  std::string edited;
  if (markup->value) {
    // Only the value's bytes change: the element keeps its attribute order, quotes and spacing.
    const auto& v = *markup->value;
    edited = text->substr(0, v.value_start) + escaped_value(folder, v.quote) + text->substr(v.value_end);
  } else if (markup->name) {
    const std::size_t after_name = markup->name->value_end + 1;
    edited = text->substr(0, after_name) + " value=\"" + escaped_value(folder, '"') + "\"" + text->substr(after_name);
  } else {
    if (!markup->config_close) return fail("config has no <Config> section");
    const auto close = *markup->config_close;
    edited = text->substr(0, close) + "  " + option_element(folder) + "\n  " + text->substr(close);
  }
  if (auto written = platform::write_atomically(config, edited); !written) return fail(std::move(written.error()));
  return ArdourChanged{folder};
}

}  // namespace lk::setup
