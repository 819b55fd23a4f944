// Installing a verified program file in place of an installed one, and going back once.
//
// For a target file N in folder F:
// - "F/.N.new" is the download while `install_runner` runs, "F/N.previous" keeps the replaced
//   file, "F/N.previous.<pid>" an old previous file that could not be deleted, and "F/.N.undo"
//   the third name of a rollback ("larkspire" stands in for an N that is not UTF-8).
// - One updater per folder: `install_runner` and `rollback_runner` hold an exclusive `flock`
//   on F (opened read-only, close-on-exec) for their whole run; a second one waits, after
//   calling `on_wait` once (the `update` command then prints `kWaitingText`). Without it two
//   updaters would share the ".new" name and one could swap in the other's half-written file.
// - Under that lock `install_runner` first test-runs the installed target: when it already
//   shows the expected version nothing is fetched or replaced, so a second update to the same
//   version keeps the real previous version as ".previous".
// - The downloaded file gets the permission bits of the file it replaces (set-user-ID and
//   set-group-ID dropped) before its test run, and is swapped in only when that run exits 0
//   and prints the expected version as a word.
// - `replace_file` and `rollback_runner` flush the folder after their renames, so a swap
//   reported done survives a power loss. Every failure leaves a consistent pair: the program
//   in place, and ".previous" as it was or holding the replaced file.
//
// The async step runs its file work and test runs on the blocking pool (the client must
// outlive it); the others block.
// Thread-safe: no state between calls; the folder lock serialises updaters of one folder
// across threads and processes.
#pragma once

#include <asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error/error.hpp"
#include "common/platform/fd.hpp"
#include "runner/api/api.hpp"
#include "runner/status/meta.hpp"
#include "runner/update/bundle.hpp"
#include "runner/update/probe.hpp"
#include "runner/update/release.hpp"
#include "runner/update/update_error.hpp"

namespace lk::update {

inline constexpr std::string_view kWaitingText = "Waiting for another update of this runner to finish...";

// The same path with ".previous" appended to its file name.
std::filesystem::path previous_path(const std::filesystem::path& path);

// Makes the renames in `folder` durable; a folder that cannot be flushed changes nothing.
void flush_folder(const std::filesystem::path& folder);

// Holds the exclusive update lock of one program folder until destroyed.
class FolderLock {
 public:
  // Blocks until the lock is held; `on_wait` (when set) is called once before waiting.
  static Result<FolderLock> acquire(const std::filesystem::path& folder, const std::function<void()>& on_wait);

 private:
  explicit FolderLock(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  platform::UniqueFd fd_;  // closing it releases the lock
};

struct InstallOptions {
  const ProgramProbe* probe = nullptr;  // required
  const SystemTools* tools = nullptr;   // the bundle branch's tools; null: the system's
  std::function<void()> on_wait;        // another updater holds the folder
  DownloadOptions download;
};

// Renames `target` to its ".previous" name and `fresh` to `target`, then flushes the folder.
Result<> replace_file(const std::filesystem::path& fresh, const std::filesystem::path& target);

// `label` names the program in messages: "runner" or "window".
asio::awaitable<UpdateResult<>> install_runner(const api::ApiClient& client, api::Download download, std::string list,
                                               std::filesystem::path target, std::string version, std::string label,
                                               InstallOptions options);

// Swaps the ".previous" file back in; the restored program's version text (empty when it
// does not run). A program inside an application bundle rolls the whole bundle back
// (`rollback_app`, under the lock of the bundle's folder) and reports the version of the
// bundle's "Contents/MacOS/larkspire".
Result<std::string> rollback_runner(const std::filesystem::path& program, const ProgramProbe& probe,
                                    const std::function<void()>& on_wait = {});

}  // namespace lk::update
