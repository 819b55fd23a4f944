/*
 * Works out the user's folders from environment variables, with the home folder as the base for
 * the defaults. The config, state and data lookups share one helper, which asks for home only when
 * the variable is unusable. The Documents lookup needs home first, then reads the user-dirs file
 * found through the config folder, and last tries a fixed name under home. An empty result means
 * that no usable folder was found.
 */
#include "common/platform/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace lk::platform {
namespace {

// Unset, empty and relative values all give nothing, so callers treat them alike.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || v[0] != '/') return std::nullopt;
  return std::filesystem::path(v);
}

std::optional<std::filesystem::path> xdg_or(const char* var, const char* rel) {
  if (auto v = absolute_env(var)) return v;
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / rel;
}

// The value of XDG_DOCUMENTS_DIR in user-dirs.dirs: a double-quoted text where "$HOME" may
// open it and backslash escapes the next character. Relative values are not allowed there.
std::optional<std::filesystem::path> user_dirs_documents(const std::filesystem::path& home) {
  auto cfg = config_home();
  if (!cfg) return std::nullopt;
  std::ifstream f(*cfg / "user-dirs.dirs");
  std::string line;
  // Reading goes on after a match, so the last valid entry wins; a malformed later line does not
  // clear an earlier one.
  std::optional<std::filesystem::path> found;
  while (std::getline(f, line)) {
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line[i] == '#') continue;
    const std::string key = "XDG_DOCUMENTS_DIR=";
    if (line.compare(i, key.size(), key) != 0) continue;
    i += key.size();
    if (i >= line.size() || line[i] != '"') continue;
    ++i;
    std::string value;
    bool closed = false;
    for (; i < line.size(); ++i) {
      char c = line[i];
      if (c == '\\' && i + 1 < line.size()) {
        value += line[++i];
      } else if (c == '"') {
        closed = true;
        break;
      } else {
        value += c;
      }
    }
    // A value without its closing quote is dropped rather than used half-read.
    if (!closed) continue;
    if (value.rfind("$HOME", 0) == 0) {
      // With home "/home/u", "$HOME/Docs" becomes "/home/u/Docs", while "$HOMEX/Docs" leaves
      // "X/Docs" and is skipped.
      std::string rest = value.substr(5);
      if (!rest.empty() && rest[0] != '/') continue;
      found = std::filesystem::path(home.native() + rest);
    } else if (!value.empty() && value[0] == '/') {
      found = std::filesystem::path(value);
    }
  }
  return found;
}

bool same_folder_text(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Normalizing keeps a trailing slash, so "/home/u/" and "/home/u" differ at first; appending ""
  // gives both one. Links are not resolved.
  return a.lexically_normal() == b.lexically_normal() ||
         (a.lexically_normal() / "").lexically_normal() == (b.lexically_normal() / "").lexically_normal();
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  if (auto h = absolute_env("HOME")) return h;
  std::vector<char> buf(16384);
  struct passwd pw, *res = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir &&
      res->pw_dir[0] == '/')
    return std::filesystem::path(res->pw_dir);
  return std::nullopt;
}

std::optional<std::filesystem::path> config_home() { return xdg_or("XDG_CONFIG_HOME", ".config"); }
std::optional<std::filesystem::path> state_home() { return xdg_or("XDG_STATE_HOME", ".local/state"); }
std::optional<std::filesystem::path> data_home() { return xdg_or("XDG_DATA_HOME", ".local/share"); }

std::optional<std::filesystem::path> documents_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  if (auto d = user_dirs_documents(*home); d && !same_folder_text(*d, *home)) return d;
  std::error_code ec;
  auto fallback = *home / "Documents";
  if (std::filesystem::is_directory(fallback, ec)) return fallback;
  return std::nullopt;
}

}  // namespace lk::platform
