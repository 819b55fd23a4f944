/*
 * Carries out changes to the watch list and the music program choice in runner.toml. A folder text
 * given by the user is resolved on disk and, for an add, turned into the text the file will hold;
 * removals and stems changes look their entry up with find_watch under a wider or a narrower rule.
 * Each operation works on its own loaded record, so a failed check or save leaves nothing in
 * memory to undo. The two request functions at the end wrap these operations in the shared lock,
 * and a watch request also reads the saved list back and hands it on.
 */
#include "runner/state/settings.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "common/platform/folders.hpp"
#include "common/text/utf8.hpp"
#include "runner/state/dirs.hpp"

namespace lk::state {
namespace fs = std::filesystem;
namespace {

// std::mutex is not recursive, and the request functions call the plain operations while holding
// it. Taking it inside add, remove or set as well would block the thread on itself.
std::mutex g_settings_lock;

WatchError bad_request(std::string message) { return {std::string(kBadRequest), std::move(message)}; }

std::optional<fs::path> canonical_folder(std::string_view folder) {
  if (folder.empty()) return std::nullopt;
  std::error_code ec;
  // canonical needs each component to exist, so a deleted folder gives none and can then only be
  // matched by its text. A relative text is resolved against the process's working folder. The
  // error_code form reports a missing folder without throwing.
  fs::path p = fs::canonical(fs::path(std::string(folder)), ec);
  if (ec) return std::nullopt;
  return strip_verbatim_prefix(p);
}

bool is_folder(const fs::path& p) {
  struct stat st {};
  // stat follows links, so a link to a folder counts as a folder.
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool can_list(const fs::path& p) {
  // Opening the folder lets the system decide for the current user. A folder with search but no
  // read permission can be resolved and still fails here.
  DIR* d = ::opendir(p.c_str());
  if (!d) return false;
  ::closedir(d);
  return true;
}

// The text runner.toml keeps for a canonical folder, which expand_home must turn back into
// that folder: its own text when that is valid UTF-8 (the file is UTF-8); else, for a folder
// in the home folder whose name there is valid text, "~/" and that name (a home whose own name
// is not text); else none, as no text of the file can name it.
std::optional<std::string> settings_text(const fs::path& canonical) {
  if (text::is_valid_utf8(canonical.native())) return canonical.native();
  const auto home = platform::home_dir();
  if (!home) return std::nullopt;
  std::error_code ec;
  const fs::path real_home = fs::canonical(*home, ec);
  if (ec) return std::nullopt;
  // Paths are compared component by component, so a home of /home/ann is not taken as the start of
  // /home/anna/x, as it would be with plain text.
  const auto [h, c] = std::ranges::mismatch(real_home, canonical);
  if (h != real_home.end()) return std::nullopt;
  fs::path rest;
  // What follows the home folder is put together again: with home /h\xff and folder
  // /h\xff/Practice/Song, rest is Practice/Song and the stored text ~/Practice/Song.
  for (auto part = c; part != canonical.end(); ++part) rest /= *part;
  if (!text::is_valid_utf8(rest.native())) return std::nullopt;
  const std::string stored = rest.empty() ? std::string("~") : "~/" + rest.native();
  // The text is expanded and resolved once more before it is accepted, so that an entry which
  // would read back as another folder, or as none, is refused.
  const auto back = canonical_folder(expand_home(stored).native());
  if (!back || *back != canonical) return std::nullopt;
  return stored;
}

bool is_full_path(std::string_view folder) { return fs::path(std::string(folder)).is_absolute(); }

// Which matching rules an entry lookup may use.
enum class Match {
  kStoredOrCanonical,  // the stored text equals the given text or its canonical text
  kAnyRule,            // also by components after expand_home, and by canonical texts
};

// The index of the first entry in list order that names the given folder.
std::optional<size_t> find_watch(const std::vector<Watch>& list, std::string_view given,
                                 const std::optional<std::string>& canonical, Match rules) {
  // The earliest entry wins even when a later one fits more exactly. With ~/Practice stored before
  // /home/u/Practice, kAnyRule gives index 0 for /home/u/Practice.
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string& stored = list[i].path;
    if (stored == given) return i;
    if (canonical && stored == *canonical) return i;
    if (rules == Match::kStoredOrCanonical) continue;
    const fs::path expanded = expand_home(stored);
    // This needs no folder on disk, so an entry for a deleted folder is still found when the given
    // text has an extra trailing or doubled separator.
    if (same_path_components(expanded.native(), given, PathRules::kAnySeparator)) return i;
    if (canonical) {
      // Resolving the stored entry finds a stored link when the real folder is given. It comes
      // last because it has to go to the disk for the entry.
      auto stored_canonical = canonical_folder_text(expanded.native());
      if (stored_canonical && *stored_canonical == *canonical) return i;
    }
  }
  return std::nullopt;
}

WatchResult<RunnerConfig> load(const fs::path& config_path) {
  auto config = load_runner_config(config_path);
  if (!config) return std::unexpected(settings_read_error(config.error()));
  return std::move(*config);
}

WatchResult<> save(const RunnerConfig& config, const fs::path& config_path) {
  if (auto r = save_runner_config(config, config_path); !r) return std::unexpected(settings_save_error(r.error()));
  return {};
}

// Creates the missing folder itself when its parent is an existing folder (one level only).
WatchResult<> create_missing_folder(std::string_view folder) {
  fs::path path{std::string(folder)};
  // Where nothing can be created this reports success, and the add that follows words the refusal.
  // That keeps the messages the same with and without the create flag.
  if (!path.is_absolute()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return {};
  fs::path named = path.has_filename() ? path : path.parent_path();  // "/a/b/" names b
  // The root has no relative part and no parent to create it in. Requiring an existing parent is
  // what limits the creation to one level.
  if (!named.has_relative_path() || !is_folder(named.parent_path())) return {};
  if (::mkdir(path.c_str(), 0777) != 0) {
    return std::unexpected(WatchError{std::string(kConfigError), "Could not create the folder " +
                                                                     text::lossy_utf8(folder) + ": " +
                                                                     Error::os(errno).to_string() + "."});
  }
  return {};
}

}  // namespace

WatchError settings_read_error(const Error& cause) {
  return {std::string(kConfigError), "Could not read the runner settings: " + cause.to_string()};
}

WatchError settings_save_error(const Error& cause) {
  return {std::string(kConfigError), "Could not save the runner settings: " + cause.to_string()};
}

std::optional<std::string> canonical_folder_text(std::string_view folder) {
  auto p = canonical_folder(folder);
  if (!p) return std::nullopt;
  return text::path_lossy(*p);
}

WatchResult<WatchChange> add_watch_folder(const fs::path& config_path, std::string_view folder,
                                          std::string_view kind, bool require_full_path) {
  // The order of the checks decides which message the user sees: kind, then the text, then the
  // folder on disk, and runner.toml last. A refused folder is thus reported as such even when the
  // settings file cannot be parsed.
  if (kind != kDawprojectKind)
    return std::unexpected(bad_request("Folders of kind \"" + text::lossy_utf8(kind) + "\" are not supported (only \"" +
                                       std::string(kDawprojectKind) + "\")."));
  if (folder.empty()) return std::unexpected(bad_request("No folder was given."));
  if (require_full_path && !is_full_path(folder))
    return std::unexpected(bad_request("The folder must be given as a full path."));
  auto canonical = canonical_folder(folder);
  if (!canonical)
    return std::unexpected(bad_request("The folder " + text::lossy_utf8(folder) + " does not exist."));
  // Messages from here on name the resolved folder, so a link to a file is reported under the
  // file's own path.
  const std::string shown = text::path_lossy(*canonical);
  if (!is_folder(*canonical)) return std::unexpected(bad_request(shown + " is a file, not a folder."));
  if (!can_list(*canonical))
    return std::unexpected(bad_request("The runner is not allowed to read " + shown + ". Choose another folder."));

  const auto stored = settings_text(*canonical);
  if (!stored)
    return std::unexpected(bad_request("The name of " + shown +
                                       " is not valid text, so the runner cannot keep it in its settings. Rename "
                                       "the folder or choose another one."));

  auto config = load(config_path);
  if (!config) return std::unexpected(std::move(config.error()));
  for (const Watch& w : config->watch) {
    // Only equal stored texts count here, so a hand-written ~/Practice does not stop
    // /home/u/Practice from being added as a second entry.
    if (w.path == *stored) return WatchChange{WatchChange::Kind::kAlreadyWatched, *stored};
  }
  config->watch.push_back(Watch{*stored, std::string(kDawprojectKind), true});
  if (auto r = save(*config, config_path); !r) return std::unexpected(std::move(r.error()));
  return WatchChange{WatchChange::Kind::kAdded, *stored};
}

WatchResult<WatchChange> remove_watch_folder(const fs::path& config_path, std::string_view folder,
                                             bool require_full_path) {
  if (folder.empty()) return std::unexpected(bad_request("No folder was given."));
  if (require_full_path && !is_full_path(folder))
    return std::unexpected(bad_request("The folder must be given as a full path."));
  auto config = load(config_path);
  if (!config) return std::unexpected(std::move(config.error()));

  // Absent for a deleted folder; find_watch then goes by the texts alone, which is how entries for
  // missing folders can still be removed.
  const auto canonical = canonical_folder_text(folder);
  auto at = find_watch(config->watch, folder, canonical, Match::kAnyRule);
  // An unknown folder is an ordinary outcome here, while set_watch_stems treats it as a bad
  // request.
  if (!at) return WatchChange{WatchChange::Kind::kNotWatched, std::string(folder)};
  // The text is moved out before the erase, which destroys the element or overwrites it with the
  // next one.
  std::string removed = std::move(config->watch[*at].path);
  config->watch.erase(config->watch.begin() + static_cast<std::ptrdiff_t>(*at));
  if (auto r = save(*config, config_path); !r) return std::unexpected(std::move(r.error()));
  return WatchChange{WatchChange::Kind::kRemoved, std::move(removed)};
}

WatchResult<> set_watch_stems(const fs::path& config_path, std::string_view folder, bool stems) {
  auto config = load(config_path);
  if (!config) return std::unexpected(std::move(config.error()));
  // The narrow rule: ~/Practice is found when given exactly so, but not when given as
  // /home/u/Practice.
  auto at = find_watch(config->watch, folder, canonical_folder_text(folder), Match::kStoredOrCanonical);
  if (!at) return std::unexpected(bad_request(text::lossy_utf8(folder) + " is not a watched folder."));
  Watch& w = config->watch[*at];
  if (w.stems == stems) return {};
  w.stems = stems;
  return save(*config, config_path);
}

WatchResult<> set_daw_choice(const fs::path& config_path, const std::optional<std::string>& daw) {
  auto config = load(config_path);
  if (!config) return std::unexpected(std::move(config.error()));
  // Two absent values are equal, so clearing a choice that is not set writes nothing. Case counts:
  // "ardour" and "Ardour" differ.
  if (config->daw == daw) return {};
  config->daw = daw;
  return save(*config, config_path);
}

WatchResult<WatchRequestOutcome> run_watch_request(std::string_view folder, const fs::path& config_path,
                                                   std::string_view kind, WatchAction action, bool create,
                                                   const WatchListChanged& on_changed) {
  WatchRequestOutcome outcome{};
  {
    std::lock_guard lock(g_settings_lock);
    if (action == WatchAction::kAdd && create) {
      if (auto r = create_missing_folder(folder); !r) return std::unexpected(std::move(r.error()));
    }
    // Both branches ask for a full path, since a relative one would depend on the runner's working
    // folder. `kind` plays no part in a removal.
    auto change = action == WatchAction::kAdd ? add_watch_folder(config_path, folder, kind, true)
                                              : remove_watch_folder(config_path, folder, true);
    if (!change) return std::unexpected(std::move(change.error()));
    outcome.change = std::move(*change);
    // The list is read back for unchanged outcomes too, so the caller gets it either way. A failed
    // read does not turn a change already saved into an error.
    if (auto config = load_runner_config(config_path)) outcome.watched = std::move(config->watch);
    // Still under the lock: two changes racing each other must hand their lists on in the
    // order they were written, or the older list could land last and stay.
    const auto k = outcome.change.kind;
    if (on_changed && (k == WatchChange::Kind::kAdded || k == WatchChange::Kind::kRemoved)) on_changed(outcome.watched);
  }
  return outcome;
}

WatchResult<> run_daw_choice_request(const fs::path& config_path, const std::optional<std::string>& recipe_id) {
  std::lock_guard lock(g_settings_lock);
  return set_daw_choice(config_path, recipe_id);
}

}  // namespace lk::state
