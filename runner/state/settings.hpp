// The settings commands: every change of runner.toml that users make while the runner is in
// use (add or remove a watched folder, switch a folder's stems flag, choose the music program).
//
// Each operation loads runner.toml, checks its input, changes the record and saves the file
// only when something changed, so a command that changes nothing leaves the file byte for byte
// as it was. Failures are `WatchError`s whose message can be shown to the user unchanged.
//
// Folder identity: a folder's canonical text is its real path (absolute, links resolved) as
// lossy UTF-8. Adding stores a text that expand_home turns back into the same folder: the
// canonical text when the real path is valid UTF-8; for a folder in a home folder whose own
// name is not (a byte like 0xFF in it), "~/" and the rest of the path when that rest is text;
// any other folder whose path is not text is refused, since runner.toml could only keep a
// lossy text that names another folder. Adding compares stored texts byte for byte; removing
// also accepts the stored text, the stored text expanded with expand_home and compared by
// components, and the canonical text of the stored folder. Linux keeps names as they were
// typed, so no case-insensitive spelling ever comes into play.
//
// Thread-safety: the plain operations take no lock; they may run concurrently but then the
// last writer wins. `run_watch_request` and `run_daw_choice_request` (the pipe's requests) hold
// one process-wide lock from start to end, so changes made through them never overwrite each
// other. They block on file I/O: callers in async code run them on the blocking pool. Another
// process (the command line) does not share the lock; its change and a pipe change can still
// overwrite each other, each file written being complete.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.hpp"
#include "runner/state/config.hpp"

namespace lk::state {

inline constexpr std::string_view kBadRequest = "bad_request";    // the input was refused
inline constexpr std::string_view kConfigError = "config_error";  // runner.toml or a folder failed
inline constexpr std::string_view kDawprojectKind = "dawproject";

struct WatchError {
  std::string code;     // kBadRequest or kConfigError
  std::string message;  // one sentence for the user
  friend bool operator==(const WatchError&, const WatchError&) = default;
};

// Shown as text, a WatchError is its message alone.
inline const std::string& to_string(const WatchError& e) { return e.message; }

// "Could not read the runner settings: <chain>" / "Could not save the runner settings: <chain>".
WatchError settings_read_error(const Error& cause);
WatchError settings_save_error(const Error& cause);

template <class T = void>
using WatchResult = std::expected<T, WatchError>;

struct WatchChange {
  enum class Kind {
    kAdded,           // the text that was stored; file written
    kAlreadyWatched,  // the stored text of the given folder; nothing written
    kRemoved,         // the stored text of the removed entry; file written
    kNotWatched,      // the folder text as given; nothing written
  };
  Kind kind;
  std::string folder;
  friend bool operator==(const WatchChange&, const WatchChange&) = default;
};

// The folder's canonical text, absent when it cannot be canonicalized (missing, unreadable).
std::optional<std::string> canonical_folder_text(std::string_view folder);

// Adds a watched folder {canonical text, "dawproject", stems true} at the end of the list.
// `require_full_path` refuses relative texts (the pipe, the setup dialogue); the command line
// lets canonicalization make them absolute.
WatchResult<WatchChange> add_watch_folder(const std::filesystem::path& config_path, std::string_view folder,
                                          std::string_view kind, bool require_full_path);

// Removes the first watched folder that matches the given one; the others keep their order.
WatchResult<WatchChange> remove_watch_folder(const std::filesystem::path& config_path, std::string_view folder,
                                             bool require_full_path);

// Sets the stems flag of the first entry stored as the given text or its canonical text.
WatchResult<> set_watch_stems(const std::filesystem::path& config_path, std::string_view folder, bool stems);

// Stores the chosen music program's recipe id; absent clears it.
WatchResult<> set_daw_choice(const std::filesystem::path& config_path, const std::optional<std::string>& daw);

enum class WatchAction { kAdd, kRemove };

struct WatchRequestOutcome {
  WatchChange change;
  std::vector<Watch> watched;  // the list read back from the file; empty when it cannot be read
};

// Called with the new list after an Added or Removed outcome, still under the settings lock so
// that racing changes hand on their lists in the order they were written: the service replaces
// its watch list and restarts its main loop with it. It must not take the settings lock.
using WatchListChanged = std::function<void(const std::vector<Watch>&)>;

// The pipe's watch_add / watch_remove, under the settings lock. With `create`, an add of an
// absolute folder that is missing while its parent folder exists creates that one folder first.
WatchResult<WatchRequestOutcome> run_watch_request(std::string_view folder, const std::filesystem::path& config_path,
                                                   std::string_view kind, WatchAction action, bool create,
                                                   const WatchListChanged& on_changed = {});

// The pipe's setup_choose, under the settings lock.
WatchResult<> run_daw_choice_request(const std::filesystem::path& config_path,
                                     const std::optional<std::string>& recipe_id);

}  // namespace lk::state
