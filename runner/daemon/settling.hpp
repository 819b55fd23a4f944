// Settling and queueing of recordings: when a `.dawproject` export or a stems song is ready,
// and how it becomes an upload job.
//
// `SettleState` is the settle state of one run of the main loop. The loop calls it from its
// own task, one call at a time:
// - `path_reported`: a path from the watcher. Stems folders are listed at the next pass; the
//   path joins the pending files when it is a candidate of some watched folder
//   (`is_dawproject_candidate`).
// - `rescan`: every watched folder is listed into the pending files and the stems folders are
//   listed at the next pass (start of the run, rescan request, rescan tick). A watched folder
//   that cannot be listed is a "file" problem naming the folder (WARN once), shown whenever
//   no other problem is, until a listing of it works again (looked at on every pass); then
//   the problem is withdrawn if it is still the one shown (INFO).
// - `rediscover_sessions`: a rescan request: the detector's next pass looks for session
//   folders again.
// - `retry_now`: the next pass ignores the age of "waiting" rows; a recording it lets in stays
//   due while it settles (it is announced, and announced recordings ignore that age), so
//   "try again" sends it once it has settled instead of after the full wait. Files that
//   failed their check are forgotten, so they settle, are checked and are reported again.
// - `settle_pass`: the settle tick, in two halves around the blocking work: `begin_pass`
//   returns the exports whose archive must be read, `check_exports` reads them (any thread;
//   the run's `stopping` ends it at the next block), and `finish_pass` takes the answers in
//   the same order (fewer answers: the rest are checked again at the next pass).
//   `settle_pass` does all three on the calling thread.
//   Nothing at all while the hub says the server wants a
//   newer runner (the retry flag is cleared all the same). Otherwise:
//   files: a pending path whose entry is gone or no longer a regular file is dropped (and its
//   detected record withdrawn) at the end of the pass; one in flight is skipped; the rest are
//   put to the database's due test together (one read transaction). A file whose row says
//   "not due" until the row or the file changes ("done", "failed") is quiet: later passes skip
//   it without reading its metadata while nothing happens: the state's own change feed of the
//   watched folders (inotify, read without waiting at each pass) reports nothing, the watcher
//   reports nothing for its path and the database is not written (by anyone). Any of these
//   wakes it; a rescan has the next pass read every quiet file's metadata, so a change no
//   feed saw (a hard link written elsewhere, a network folder) is still found. Without the
//   feed for every watched folder no file is quiet. A due file is announced
//   to the hub once, must keep its size and modified time for `settle_dawproject`, must pass
//   `check_dawproject_export` (the whole archive is read, once per version of the file, as
//   blocking work between `begin_pass` and `finish_pass`), and is then inserted into the
//   in-flight set and queued (INFO "ready: {}"). A file that changed while it was read starts
//   its settle time again. A file that fails is not ready: DEBUG "{} not ready: {}", its
//   detected record is withdrawn, WARN "{} not sent: {}; ..." says why, and the user is shown
//   a "file" problem (`file_problem`: its name, and whether it could not be read or opened);
//   it is then left alone, not announced, checked or reported again, until its version (size,
//   modified time, change time) differs, it vanishes or the user asks to retry. The problem
//   is withdrawn when the file changes or vanishes, if it is still the one shown. A file's row
//   is kept under its path key (common/text/path_key.hpp) and it is in flight as its path, so
//   names that differ only in bytes that are not valid text stay two recordings.
//   songs (only when the stems folders must be listed or songs are waiting): every stems
//   folder is listed, leaving the move folder out; songs whose newest file arrived (was
//   modified or changed: copied or moved in) after their folder's first-watch mark and not in
//   flight go to the due test, older ones are left alone (INFO "{}: not sent; its files were
//   in {} before that folder was watched", once per song per run); songs no longer due are
//   forgotten.
//   A song of more than 64 tracks or of 0 bytes gets a "failed" row with its text, WARN
//   "{}: {}" and the hub's failed record; while the server's version document lists upload
//   kind "stems" a song is announced, settles for `settle_stems` on its total size and
//   fingerprint and is queued (INFO "ready: {} ({} tracks)"); otherwise it waits, logged once
//   per run (INFO "{}: not sent yet; this server has not said it takes song folders"), and
//   while no document is stored the one-shot version refresh is started at most once per
//   30 s.
//   native sessions (only with a detector): the detector's pass (native_step.hpp) with the
//   pass's wait age, its sessions queued in its order, each key entering the in-flight set
//   first; then the vanished files leave the state.
//   A failing due test logs ERROR "state db: {}" and the recording comes back at the next
//   pass. A job's key is inserted into the in-flight set right before the job is sent; a job
//   sent into a closed queue is dropped and its key stays in flight.
//
// The state is built from the run's `SettleInputs` (settle.hpp) and keeps them for the run. Its
// times are the run's `ServiceTimings` (`settle_dawproject`, `settle_stems`,
// `waiting_retry_secs`, `onhold_recheck_secs`; the defaults when none are given).
//
// Building the state lists the stems folders of runner.toml (`stems` on): each path with "~"
// expanded, canonical when it resolves, with its "stems-since-ns:" mark (the first watch of
// that folder, stored once in the database); a folder whose mark fails is left out for the run
// with ERROR "state db: {}". The move folder, canonical, is the one exclusion (none when it
// does not resolve).
//
// Logs on "larkspire::daemon". Time: the monotonic clock measures settling and the refresh
// spacing; Unix seconds feed the due test and Unix nanoseconds the marks.
//
// Thread-safety: one object per run, used by the loop's task only. What it shares (hub,
// database, in-flight set, queue) is thread-safe on its own; no two of their locks are ever
// held at once by a pass, and the database is held once per pass for the whole due test.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/async/clock.hpp"
#include "common/async/mpsc.hpp"
#include "common/platform/fd.hpp"
#include "runner/daemon/dawproject.hpp"
#include "runner/daemon/settle.hpp"
#include "runner/pack/stems.hpp"
#include "runner/state/config.hpp"
#include "runner/state/state.hpp"
#include "runner/status/records.hpp"
#include "runner/upload/upload_job.hpp"

namespace lk::status {
class StatusHub;
}

namespace lk::daemon {

// A recording's size and stamp (a file's modified time, a song's fingerprint) and when they
// were first seen so.
struct SeenEntry {
  async::Clock::time_point since;
  std::uint64_t size = 0;
  std::optional<std::int64_t> stamp;
};
using SeenMap = std::unordered_map<std::string, SeenEntry>;

// True when `seen` holds the key with this size and stamp since at least `settle` before
// `now` (a `since` after `now` counts as no time passed); nothing changes then. Otherwise the
// entry is replaced by one seen first `now`, and the answer is whether `settle` is zero.
bool is_settled(SeenMap& seen, const std::string& key, std::uint64_t size, std::optional<std::int64_t> stamp,
                async::Clock::time_point now, async::Clock::duration settle);

// A stems folder of the run and the first time it was watched (Unix nanoseconds).
struct StemsFolder {
  std::filesystem::path path;
  std::int64_t since_ns = 0;
  friend bool operator==(const StemsFolder&, const StemsFolder&) = default;
};

inline constexpr std::string_view kStemsMarkPrefix = "stems-since-ns:";
// The one-shot version refresh starts only when more than this has passed since the last one.
inline constexpr async::Clock::duration kMetaRefreshSpacing = std::chrono::seconds(30);

// A settled export whose whole archive must be read before it is queued.
struct ExportToCheck {
  std::filesystem::path path;
  FileVersion version;  // as the pass saw it
};
// Reads each archive in turn (`check_dawproject_export`) until `stopping` ends a check: the
// answers before that one (`finish_pass` checks the rest again at the next pass). Blocking,
// any thread.
std::vector<ExportCheck> check_exports(const std::vector<ExportToCheck>& exports, const ExportStopping& stopping = {});

class SettleState {
 public:
  explicit SettleState(SettleInputs in);

  void path_reported(const std::filesystem::path& path);
  void rescan();
  void retry_now();
  // A rescan request: the detector, if any, looks for session folders again at its next pass.
  void rediscover_sessions();
  void settle_pass();
  std::vector<ExportToCheck> begin_pass();
  void finish_pass(std::vector<ExportCheck> checks);

  // For tests and the service's own checks.
  const std::set<std::filesystem::path>& pending() const { return pending_; }
  const std::vector<StemsFolder>& stems_folders() const { return stems_; }
  const std::vector<std::filesystem::path>& exclusions() const { return exclusions_; }

 private:
  // Up to the zip check: the exports to read go to `pass_.to_check`.
  void settle_files(async::Clock::time_point now, std::int64_t unix_now, std::int64_t wait_age,
                    std::vector<std::filesystem::path>& vanished);
  // The zip checks' answers: queue, settle again, or leave alone and report.
  void take_checks(std::vector<ExportCheck> checks);
  void queue_file(const std::filesystem::path& path);
  // A file or folder that cannot go on: its problem, shown once (files) or while it lasts
  // (folders) when no other problem is.
  void add_trouble(const std::string& key, status::Problem problem, bool lasting);
  void drop_trouble(const std::string& key);
  void show_troubles();
  void check_troubled_folders();
  void settle_songs(async::Clock::time_point now, std::int64_t unix_now, std::int64_t wait_age);
  // A song that failed its check: "failed" row, WARN line, the hub's failed record.
  void fail_song(const upload::StemSong& song, const std::string& text);
  void forget(const std::string& key, const std::string& display_name);
  std::int64_t unix_seconds() const;

  SettleInputs in_;
  const ServiceTimings* times_;  // the run's, or the defaults; never null
  std::set<std::filesystem::path> pending_;
  std::set<std::string> announced_;
  SeenMap seen_;
  std::map<std::string, upload::StemSong> due_songs_;
  std::set<std::string> told_songs_;
  std::set<std::string> old_songs_;  // left alone as older than their folder's mark; logged
  std::vector<std::filesystem::path> exclusions_;
  std::vector<StemsFolder> stems_;
  bool stems_due_ = false;
  async::Clock::time_point last_refresh_;
  bool skip_wait_age_ = false;

  // The answer of the last zip check of each file, for the version it read: a file is read
  // once per version. `error` is why that version is not a complete export.
  struct Verdict {
    FileVersion version;
    std::optional<std::string> error;
  };
  std::unordered_map<std::string, Verdict> verdicts_;
  // Quiet files: their row says "not due" until the row or the file changes ("done",
  // "failed"), so a pass skips them without reading their metadata. A watcher report of the
  // path wakes one; any event of the change feed or database write since `stamp_of_quiet_`
  // wakes all; a rescan has the next pass read their metadata and wake those whose version
  // differs (inotify can miss changes: the rescan is the safety net).
  std::unordered_map<std::string, FileVersion> quiet_;
  std::optional<std::uint64_t> stamp_of_quiet_;
  bool restat_quiet_ = false;
  // The watched folders' change feed: closed when it cannot vouch for all of them.
  platform::UniqueFd changes_;
  void open_change_feed();
  // Drains the feed: true when it is open and nothing in the watched folders changed since.
  bool watched_folders_unchanged();
  struct Trouble {
    status::Problem problem;
    bool lasting = false;  // a folder: shown again whenever the screen is free
    bool shown = false;
  };
  std::map<std::string, Trouble> troubles_;  // by file path, or folder mark and folder path
  // The pass between its two halves.
  struct Pass {
    bool active = false;
    async::Clock::time_point now;
    std::int64_t unix_now = 0;
    std::int64_t wait_age = 0;
    std::vector<std::filesystem::path> vanished;
    std::vector<ExportToCheck> to_check;
  };
  Pass pass_;
};

}  // namespace lk::daemon
