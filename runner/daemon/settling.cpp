#include "runner/daemon/settling.hpp"

#include <errno.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <chrono>
#include <system_error>
#include <utility>

#include "common/text/path_key.hpp"
#include "common/text/utf8.hpp"
#include "runner/daemon/daemon_log.hpp"
#include "runner/daemon/dawproject.hpp"
#include "runner/daemon/native_step.hpp"
#include "runner/daemon/options.hpp"
#include "runner/pack/file_io.hpp"
#include "runner/state/dirs.hpp"
#include "runner/status/problems.hpp"
#include "runner/status/status.hpp"
#include "runner/upload/hashing.hpp"

namespace lk::daemon {

namespace fs = std::filesystem;

namespace {

// The folder as the run names it: canonical when it resolves, else as given.
fs::path resolved_or_given(const fs::path& folder) {
  std::error_code ec;
  fs::path canonical = fs::canonical(folder, ec);
  return state::strip_verbatim_prefix(ec ? folder : canonical);
}

std::int64_t system_unix_nanos() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ns < 0 ? 0 : static_cast<std::int64_t>(ns);
}

std::int64_t signed_size(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v);
}

// Troubles of watched folders are kept beside those of files under this mark; no path holds
// a NUL byte.
constexpr std::string_view kFolderTrouble("\0", 1);

std::optional<std::string> last_component(const fs::path& p) {
  const fs::path name = p.filename().empty() ? p.parent_path().filename() : p.filename();
  if (name.empty()) return std::nullopt;
  return text::path_lossy(name);
}

// What a run without options of its own settles by.
const ServiceTimings& default_times() {
  static const ServiceTimings defaults;
  return defaults;
}

status::Problem folder_problem(const fs::path& folder, const Error& error) {
  const std::optional<std::string> name = last_component(folder);
  const std::string shown = name.value_or(text::path_lossy(folder));
  return status::file_problem(error.to_string(), shown, shown);
}

}  // namespace

std::vector<ExportCheck> check_exports(const std::vector<ExportToCheck>& exports, const ExportStopping& stopping) {
  std::vector<ExportCheck> out;
  out.reserve(exports.size());
  for (const ExportToCheck& e : exports) {
    ExportCheck check = check_dawproject_export(e.path, stopping);
    if (check.stopped) break;
    out.push_back(std::move(check));
  }
  return out;
}

bool is_settled(SeenMap& seen, const std::string& key, std::uint64_t size, std::optional<std::int64_t> stamp,
                async::Clock::time_point now, async::Clock::duration settle) {
  auto it = seen.find(key);
  if (it != seen.end() && it->second.size == size && it->second.stamp == stamp) {
    const auto waited = now > it->second.since ? now - it->second.since : async::Clock::duration::zero();
    return waited >= settle;
  }
  seen.insert_or_assign(key, SeenEntry{now, size, stamp});
  return settle == async::Clock::duration::zero();
}

SettleState::SettleState(SettleInputs in) : in_(std::move(in)), times_(in_.timings ? in_.timings : &default_times()) {
  if (!in_.clock) in_.clock = &async::system_clock();
  if (in_.move_folder) {
    std::error_code ec;
    fs::path canonical = fs::canonical(*in_.move_folder, ec);
    if (!ec) exclusions_.push_back(state::strip_verbatim_prefix(canonical));
  }
  const std::int64_t now_ns = in_.unix_nanos ? in_.unix_nanos() : system_unix_nanos();
  for (const state::Watch& w : in_.config.watch) {
    if (!w.stems) continue;
    fs::path folder = resolved_or_given(state::expand_home(w.path));
    auto mark = state::first_seen_mark(in_.db, std::string(kStemsMarkPrefix) + text::path_key(folder), now_ns);
    if (!mark) {
      daemon_log().error("state db: {}", mark.error().to_string());
      continue;
    }
    stems_.push_back({std::move(folder), *mark});
  }
  stems_due_ = !stems_.empty();
  last_refresh_ = in_.clock->now();
  open_change_feed();
}

namespace {
// What can change a file of a watched folder, or the folder itself. Reads are left out, so
// the export checks and uploads do not wake anything.
constexpr std::uint32_t kChangeMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                      IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
}  // namespace

// Every watched folder or none: a folder that cannot be watched leaves no file quiet.
void SettleState::open_change_feed() {
  platform::UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd) return;
  for (const fs::path& folder : in_.watched)
    if (::inotify_add_watch(fd.get(), folder.c_str(), kChangeMask) < 0) return;
  changes_ = std::move(fd);
}

bool SettleState::watched_folders_unchanged() {
  if (!changes_) return false;
  alignas(inotify_event) char buf[16 * 1024];
  bool unchanged = true;
  for (;;) {
    const ssize_t n = ::read(changes_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return unchanged;
    if (n <= 0) break;
    unchanged = false;  // lost events (IN_Q_OVERFLOW) are a change as well
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      // A folder no longer watched (gone, moved, unmounted) is no longer vouched for.
      if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
        changes_.reset();
        return false;
      }
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  changes_.reset();
  return false;
}

std::int64_t SettleState::unix_seconds() const { return in_.unix_seconds ? in_.unix_seconds() : state::unix_now(); }

void SettleState::path_reported(const fs::path& path) {
  stems_due_ = true;
  quiet_.erase(path.native());  // whatever happened to it, the next pass looks
  for (const fs::path& folder : in_.watched)
    if (is_dawproject_candidate(folder, path)) pending_.insert(path);
}

void SettleState::rescan() {
  stems_due_ = true;
  restat_quiet_ = true;  // the safety net for changes the watcher missed
  for (const fs::path& folder : in_.watched) {
    const std::string key = std::string(kFolderTrouble) + folder.native();
    auto listed = scan_watch_folder(folder, pending_);
    if (listed) {
      if (troubles_.contains(key)) {
        daemon_log().info("can read the watched folder {} again", text::path_lossy(folder));
        drop_trouble(key);
      }
      continue;
    }
    if (!troubles_.contains(key))
      daemon_log().warn("cannot read the watched folder {}: {}", text::path_lossy(folder), listed.error().to_string());
    add_trouble(key, folder_problem(folder, listed.error()), true);
  }
  show_troubles();
}

void SettleState::retry_now() {
  skip_wait_age_ = true;
  // Files that failed their check are looked at afresh; a folder's problem stays while it lasts.
  for (auto it = verdicts_.begin(); it != verdicts_.end();) {
    if (it->second.error) {
      troubles_.erase(it->first);
      it = verdicts_.erase(it);
    } else {
      ++it;
    }
  }
}

void SettleState::add_trouble(const std::string& key, status::Problem problem, bool lasting) {
  auto it = troubles_.find(key);
  if (it != troubles_.end() && it->second.problem == problem) return;
  troubles_.insert_or_assign(key, Trouble{std::move(problem), lasting, false});
}

// Withdraws the trouble's problem when it is still the one shown and no other trouble shows
// the same words.
void SettleState::drop_trouble(const std::string& key) {
  auto it = troubles_.find(key);
  if (it == troubles_.end()) return;
  const status::Problem problem = std::move(it->second.problem);
  troubles_.erase(it);
  for (const auto& [other, trouble] : troubles_)
    if (trouble.problem == problem) return;
  // Read, then cleared: a problem set in between by another task comes back at its own next
  // attempt, as the upload worker's do.
  if (in_.hub->get_problem() == problem) in_.hub->clear_problem();
}

// One problem at a time: a trouble is shown only on a free screen, folders first (they last).
void SettleState::show_troubles() {
  if (troubles_.empty() || in_.hub->get_problem()) return;
  Trouble* pick = nullptr;
  for (auto& [key, trouble] : troubles_) {
    if (trouble.shown && !trouble.lasting) continue;
    if (!pick || (trouble.lasting && !pick->lasting)) pick = &trouble;
  }
  if (!pick) return;
  pick->shown = true;
  in_.hub->set_problem(pick->problem);
}

// A folder that could not be listed is tried on every pass, so its problem goes as soon as it
// can be read; it is listed then.
void SettleState::check_troubled_folders() {
  bool any = false;
  for (const auto& [key, trouble] : troubles_)
    if (key.starts_with(kFolderTrouble)) any = true;
  if (!any) return;
  for (const fs::path& folder : in_.watched) {
    if (!troubles_.contains(std::string(kFolderTrouble) + folder.native())) continue;
    std::set<fs::path> found;
    if (!scan_watch_folder(folder, found)) continue;
    pending_.merge(found);
    daemon_log().info("can read the watched folder {} again", text::path_lossy(folder));
    drop_trouble(std::string(kFolderTrouble) + folder.native());
  }
}

void SettleState::rediscover_sessions() {
  if (in_.native) in_.native->detector.last_discovery.reset();
}

void SettleState::settle_pass() {
  std::vector<ExportToCheck> exports = begin_pass();
  finish_pass(check_exports(exports, in_.stopping));
}

std::vector<ExportToCheck> SettleState::begin_pass() {
  pass_ = Pass{};
  const async::Clock::time_point now = in_.clock->now();
  const std::int64_t wait_age = skip_wait_age_ ? 0 : signed_size(times_->waiting_retry_secs);
  skip_wait_age_ = false;
  if (in_.hub->update_required()) return {};

  pass_.active = true;
  pass_.now = now;
  pass_.unix_now = unix_seconds();
  pass_.wait_age = wait_age;
  check_troubled_folders();
  settle_files(now, pass_.unix_now, wait_age, pass_.vanished);
  return pass_.to_check;
}

void SettleState::finish_pass(std::vector<ExportCheck> checks) {
  if (!pass_.active) return;
  pass_.active = false;
  take_checks(std::move(checks));
  const async::Clock::time_point now = pass_.now;
  const std::int64_t unix_now = pass_.unix_now;
  const std::int64_t wait_age = pass_.wait_age;
  settle_songs(now, unix_now, wait_age);
  if (in_.native) {
    NativePassInputs native;
    native.now = now;
    native.now_unix = unix_now;
    native.watched = &in_.watched;
    native.db = in_.db;
    native.hub = in_.hub.get();
    native.in_flight = in_.in_flight;
    native.wait_age = wait_age;
    native.onhold_age = signed_size(times_->onhold_recheck_secs);
    run_native_step(*in_.native, std::move(native), in_.queue);
  }
  for (const fs::path& path : pass_.vanished) {
    pending_.erase(path);
    quiet_.erase(path.native());
    verdicts_.erase(path.native());
    drop_trouble(path.native());
    forget(path.native(), upload::file_name_text(path));
  }
  pass_ = Pass{};
  show_troubles();
}

void SettleState::settle_files(async::Clock::time_point now, std::int64_t unix_now, std::int64_t wait_age,
                               std::vector<fs::path>& vanished) {
  struct Candidate {
    const fs::path* path;
    std::string key;  // the row's key
    std::uint64_t size;
    std::int64_t modified;
    FileVersion version;
  };
  // Quiet files stay quiet only while no row changed since they were last asked about.
  const Result<std::uint64_t> stamp = state::change_stamp(in_.db);
  if (!watched_folders_unchanged() || !stamp || stamp_of_quiet_ != *stamp) quiet_.clear();
  stamp_of_quiet_ = stamp ? std::optional<std::uint64_t>(*stamp) : std::nullopt;
  const bool restat = std::exchange(restat_quiet_, false);

  // Every quiet file is pending, so when all pending files are quiet there is nothing to do.
  if (!restat && quiet_.size() == pending_.size()) return;

  std::vector<Candidate> candidates;
  candidates.reserve(pending_.size());
  for (const fs::path& path : pending_) {
    auto quiet = quiet_.find(path.native());
    if (quiet != quiet_.end() && !restat) continue;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      vanished.push_back(path);
      continue;
    }
    const FileVersion version = file_version(st);
    if (quiet != quiet_.end()) {
      if (quiet->second == version) continue;
      quiet_.erase(quiet);
    }
    if (auto v = verdicts_.find(path.native()); v != verdicts_.end() && v->second.version != version) {
      // Changed since its last check: whatever was said about it no longer holds.
      verdicts_.erase(v);
      drop_trouble(path.native());
    } else if (v != verdicts_.end() && v->second.error) {
      continue;  // not a complete export, left alone until it changes
    }
    if (in_.in_flight->contains(path)) continue;
    candidates.push_back({&path, text::path_key(path), static_cast<std::uint64_t>(st.st_size),
                          signed_size(upload::modified_ns(st)), version});
  }
  if (candidates.empty()) return;

  // The due test of every candidate under one hold of the database; nothing else is locked
  // meanwhile. A recording already announced was due when it was first seen; a "waiting" row
  // among them was let in by retry now and must stay due until it has settled.
  std::vector<state::DueQuery> queries;
  queries.reserve(candidates.size());
  for (const Candidate& c : candidates)
    queries.push_back({c.key, signed_size(c.size), c.modified, announced_.contains(c.path->native())});
  const auto due =
      state::due_answers(in_.db, queries, unix_now, wait_age, signed_size(times_->onhold_recheck_secs));

  for (size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& c = candidates[i];
    if (!due[i]) {
      daemon_log().error("state db: {}", due[i].error().to_string());
      continue;
    }
    if (*due[i] == state::Due::Lasting && stamp_of_quiet_ && changes_)
      quiet_.insert_or_assign(c.path->native(), c.version);
    if (*due[i] != state::Due::Yes) continue;
    const fs::path& path = *c.path;
    const std::string& seen_key = path.native();
    const std::string name = upload::file_name_text(path);
    if (announced_.insert(seen_key).second) in_.hub->file_detected(name, c.size, std::nullopt);
    if (!is_settled(seen_, seen_key, c.size, c.modified, now, times_->settle_dawproject)) continue;
    if (auto v = verdicts_.find(seen_key); v != verdicts_.end() && !v->second.error) {
      queue_file(path);  // this version was read whole before (an upload that must wait)
      continue;
    }
    pass_.to_check.push_back({path, c.version});
  }
}

void SettleState::take_checks(std::vector<ExportCheck> checks) {
  // Fewer answers than questions (the blocking work failed): the rest stay settled and are
  // read at the next pass.
  const std::size_t n = std::min(checks.size(), pass_.to_check.size());
  for (std::size_t i = 0; i < n; ++i) {
    const fs::path& path = pass_.to_check[i].path;
    const FileVersion& version = pass_.to_check[i].version;
    ExportCheck& check = checks[i];
    const std::string& seen_key = path.native();
    if (check.changed || (check.version && *check.version != version)) {
      seen_.erase(seen_key);  // written meanwhile: settle again
      continue;
    }
    if (check.result) {
      verdicts_.insert_or_assign(seen_key, Verdict{version, std::nullopt});
      queue_file(path);
      continue;
    }
    const std::string name = upload::file_name_text(path);
    const std::string reason = check.result.error().to_string();
    daemon_log().debug("{} not ready: {}", name, reason);
    daemon_log().warn("{} not sent: {}; it is looked at again once it changes", name, reason);
    seen_.erase(seen_key);
    announced_.erase(seen_key);
    in_.hub->forget_detected_file(name);
    verdicts_.insert_or_assign(seen_key, Verdict{version, reason});
    const std::optional<std::string> folder = last_component(path.parent_path());
    add_trouble(seen_key,
                status::file_problem(reason, name, folder ? std::optional<std::string_view>(*folder) : std::nullopt),
                false);
  }
}

void SettleState::queue_file(const fs::path& path) {
  const std::string& seen_key = path.native();
  in_.in_flight->insert(path);
  seen_.erase(seen_key);
  announced_.erase(seen_key);
  daemon_log().info("ready: {}", upload::file_name_text(path));
  (void)in_.queue.send(upload::FileJob{path});
}

void SettleState::settle_songs(async::Clock::time_point now, std::int64_t unix_now, std::int64_t wait_age) {
  if (stems_.empty() || (!stems_due_ && due_songs_.empty())) return;
  stems_due_ = false;

  std::map<std::string, upload::StemSong> candidates;
  for (const StemsFolder& folder : stems_) {
    for (upload::StemSong& song : upload::scan_stems_folder(folder.path, exclusions_)) {
      // A song is as new as the last of its files to arrive here: a copy that keeps its
      // files' times still has their change times of the copy.
      if (folder.since_ns > 0 && song.newest_arrival < static_cast<std::uint64_t>(folder.since_ns)) {
        if (old_songs_.insert(song.key).second)
          daemon_log().info("{}: not sent; its files were in {} before that folder was watched", song.name,
                            text::path_lossy(folder.path));
        continue;
      }
      if (in_.in_flight->contains(fs::path(song.key))) continue;
      std::string key = song.key;
      candidates.insert_or_assign(std::move(key), std::move(song));
    }
  }

  std::vector<state::DueQuery> queries;
  queries.reserve(candidates.size());
  for (const auto& [key, song] : candidates)
    queries.push_back({key, signed_size(song.total_size), signed_size(song.fingerprint), announced_.contains(key)});
  const auto due = state::should_consider_paths(in_.db, queries, unix_now, wait_age,
                                                signed_size(times_->onhold_recheck_secs));
  std::map<std::string, upload::StemSong> now_due;
  size_t i = 0;
  for (auto& [key, song] : candidates) {
    const auto& answer = due[i++];
    if (!answer) {
      daemon_log().error("state db: {}", answer.error().to_string());
      continue;
    }
    if (*answer) now_due.emplace(key, std::move(song));
  }

  for (const auto& [key, song] : due_songs_)
    if (!now_due.contains(key)) forget(key, song.name);
  due_songs_ = std::move(now_due);

  std::vector<std::string> keys;
  keys.reserve(due_songs_.size());
  for (const auto& [key, song] : due_songs_) keys.push_back(key);
  for (const std::string& key : keys) {
    upload::StemSong& song = due_songs_.at(key);
    if (auto problem = upload::check_stem_song(song)) {
      // The failed record takes the place of a detected one.
      fail_song(song, *problem);
      seen_.erase(key);
      announced_.erase(key);
      due_songs_.erase(key);
      continue;
    }
    if (in_.hub->server_accepts("stems")) {
      const auto tracks = static_cast<std::uint32_t>(song.tracks.size());
      if (announced_.insert(key).second) in_.hub->file_detected(song.name, song.total_size, tracks);
      if (!is_settled(seen_, key, song.total_size, signed_size(song.fingerprint), now, times_->settle_stems)) continue;
      in_.in_flight->insert(fs::path(key));
      seen_.erase(key);
      announced_.erase(key);
      told_songs_.erase(key);
      daemon_log().info("ready: {} ({} tracks)", song.name, tracks);
      upload::StemSong job = std::move(song);
      due_songs_.erase(key);
      (void)in_.queue.send(upload::StemsJob{std::move(job)});
      continue;
    }
    if (now - last_refresh_ > kMetaRefreshSpacing && !in_.hub->cached_server_meta()) {
      last_refresh_ = now;
      if (in_.refresh_meta) in_.refresh_meta();
    }
    if (told_songs_.insert(key).second)
      daemon_log().info("{}: not sent yet; this server has not said it takes song folders", song.name);
  }
}

void SettleState::fail_song(const upload::StemSong& song, const std::string& text) {
  const std::int64_t size = signed_size(song.total_size);
  const std::int64_t stamp = signed_size(song.fingerprint);
  (void)state::upsert_file(in_.db, song.key, size, stamp);
  (void)state::set_file_status(in_.db, song.key, state::kStatusFailed, text);
  daemon_log().warn("{}: {}", text::key_display(song.key), text);
  in_.hub->record_upload_failed(song.name, text);
}

// Drops a recording from the settling and withdraws its detected record if it was announced.
void SettleState::forget(const std::string& key, const std::string& display_name) {
  seen_.erase(key);
  if (announced_.erase(key) > 0) in_.hub->forget_detected_file(display_name);
}

}  // namespace lk::daemon
