/*
 * Turns the command line, the hostname file and the environment into the values the window starts
 * with. For the computer name, `host_text` picks a host and `is_generic_name` judges it; the user
 * variables matter only once that host counts as generic. The folder functions pass on what the
 * platform layer finds, a missing folder included.
 */
#include "gui/app/start.hpp"

#include <algorithm>
#include <cstdlib>

#include "common/platform/files.hpp"
#include "common/platform/folders.hpp"
#include "common/text/unicode.hpp"
#include "common/text/utf8.hpp"
#include "gui/view/view_text.hpp"

namespace lk::gui {

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Treats a variable set to "" like an unset one, so an empty HOSTNAME falls through to
// COMPUTERNAME. USER is deliberately read without it.
std::optional<std::string> non_empty(std::optional<std::string> v) {
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::string host_text(const std::filesystem::path& hostname_file) {
  if (auto file = platform::read_file(hostname_file)) {
    std::string trimmed(text::trim_white_space(*file));
    if (!trimmed.empty()) return trimmed;
  }
  if (auto h = non_empty(env("HOSTNAME"))) return *h;
  if (auto c = non_empty(env("COMPUTERNAME"))) return *c;
  return "this computer";
}

// The user name with its first character upper-cased (every character of its upper case).
std::string capitalised(std::string_view name) {
  // The length of the first UTF-8 sequence; a stray byte counts as one.
  std::size_t n = 1;
  // Reads name[0], so `name` must not be empty; `default_computer_name` returns before the call in
  // that case. Example: "é" starts with 0xC3, which gives n = 2.
  const auto lead = static_cast<unsigned char>(name[0]);
  if (lead >= 0xF0) n = 4;
  else if (lead >= 0xE0) n = 3;
  else if (lead >= 0xC0) n = 2;
  // A sequence cut short at the end of the name would otherwise make `substr(n)` throw.
  n = std::min(n, name.size());
  return text::unicode_upper(name.substr(0, n)) + std::string(name.substr(n));
}

}  // namespace

std::string version_line() { return "larkspire-runner " + std::string(window_version()) + " gui_deps=1\n"; }

bool has_argument(std::span<const std::string_view> args, std::string_view arg) {
  return std::find(args.begin(), args.end(), arg) != args.end();
}

bool wants_version(std::span<const std::string_view> args) {
  return has_argument(args, "-V") || has_argument(args, "--version");
}

std::string default_computer_name(const std::filesystem::path& hostname_file) {
  const std::string host(text::trim_white_space(host_text(hostname_file)));
  if (!is_generic_name(host)) return first_scalars(host, 64);
  std::string user;
  if (auto u = env("USER")) user = *u;
  else if (auto u2 = env("USERNAME")) user = *u2;
  user = std::string(text::trim_white_space(user));
  // Lower-cased for the comparison only; the name shown keeps the user's own casing after its
  // first character.
  const std::string lower = text::unicode_lower(user);
  if (user.empty() || lower == "root" || lower == "user" || lower == "admin" || lower == "administrator")
    return first_scalars(std::string(kSystemWord) + " computer", 64);
  return first_scalars(capitalised(user) + "'s " + std::string(kSystemWord) + " computer", 64);
}

std::optional<std::string> window_home_dir() {
  auto home = platform::home_dir();
  if (!home) return std::nullopt;
  return home->string();
}

std::optional<std::filesystem::path> window_state_dir() {
  auto state = platform::state_home();
  if (!state) return std::nullopt;
  return *state / "larkspire";
}

}  // namespace lk::gui
