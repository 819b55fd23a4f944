#include "runner/daemon/settling.hpp"

#include <sys/stat.h>

#include <spdlog/spdlog.h>

#include <chrono>
#include <system_error>

#include "common/text/path_key.hpp"
#include "common/text/utf8.hpp"
#include "runner/daemon/dawproject.hpp"
#include "runner/daemon/native_step.hpp"
#include "runner/pack/file_io.hpp"
#include "runner/state/dirs.hpp"
#include "runner/status/status.hpp"
#include "runner/upload/hashing.hpp"
#include "runner/upload/upload_log.hpp"

namespace lk::daemon {

namespace fs = std::filesystem;
using upload::daemon_log;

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

}  // namespace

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

SettleState::SettleState(SettleSetup setup) : in_(std::move(setup)) {
  if (in_.move_folder) {
    std::error_code ec;
    fs::path canonical = fs::canonical(*in_.move_folder, ec);
    if (!ec) exclusions_.push_back(state::strip_verbatim_prefix(canonical));
  }
  const std::int64_t now_ns = in_.unix_nanos ? in_.unix_nanos() : system_unix_nanos();
  for (const state::Watch& w : in_.watch) {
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
}

std::int64_t SettleState::unix_seconds() const { return in_.unix_seconds ? in_.unix_seconds() : state::unix_now(); }

void SettleState::path_reported(const fs::path& path) {
  stems_due_ = true;
  for (const fs::path& folder : in_.watched)
    if (is_dawproject_candidate(folder, path)) pending_.insert(path);
}

void SettleState::rescan() {
  stems_due_ = true;
  for (const fs::path& folder : in_.watched) scan_watch_folder(folder, pending_);
}

void SettleState::rediscover_sessions() {
  if (in_.native) in_.native->detector.last_discovery.reset();
}

void SettleState::settle_pass() {
  const async::Clock::time_point now = in_.clock->now();
  const std::int64_t wait_age = skip_wait_age_ ? 0 : signed_size(in_.times.waiting_retry_secs);
  skip_wait_age_ = false;
  if (in_.hub->update_required()) return;

  const std::int64_t unix_now = unix_seconds();
  std::vector<fs::path> vanished;
  settle_files(now, unix_now, wait_age, vanished);
  settle_songs(now, unix_now, wait_age);
  if (in_.native) {
    NativeStepInputs step;
    step.now = now;
    step.now_unix = unix_now;
    step.watched = &in_.watched;
    step.db = in_.db;
    step.hub = in_.hub.get();
    step.in_flight = in_.in_flight;
    step.queue = &in_.queue;
    step.wait_age = wait_age;
    step.onhold_age = signed_size(in_.times.onhold_recheck_secs);
    run_native_step(*in_.native, step);
  }
  for (const fs::path& path : vanished) {
    pending_.erase(path);
    forget(path.native(), upload::file_name_text(path));
  }
}

void SettleState::settle_files(async::Clock::time_point now, std::int64_t unix_now, std::int64_t wait_age,
                               std::vector<fs::path>& vanished) {
  struct Candidate {
    const fs::path* path;
    std::string key;  // the row's key
    std::uint64_t size;
    std::int64_t modified;
  };
  std::vector<Candidate> candidates;
  candidates.reserve(pending_.size());
  for (const fs::path& path : pending_) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      vanished.push_back(path);
      continue;
    }
    if (in_.in_flight->contains(path)) continue;
    candidates.push_back({&path, text::path_key(path), static_cast<std::uint64_t>(st.st_size),
                          signed_size(upload::modified_ns(st))});
  }
  if (candidates.empty()) return;

  // The due test of every candidate under one hold of the database; nothing else is locked
  // meanwhile. A recording already announced was due when it was first seen; a "waiting" row
  // among them was let in by retry now and must stay due until it has settled.
  std::vector<state::DueQuery> queries;
  queries.reserve(candidates.size());
  for (const Candidate& c : candidates)
    queries.push_back({c.key, signed_size(c.size), c.modified, announced_.contains(c.path->native())});
  const auto due = state::should_consider_paths(in_.db, queries, unix_now, wait_age,
                                                signed_size(in_.times.onhold_recheck_secs));

  for (size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& c = candidates[i];
    if (!due[i]) {
      daemon_log().error("state db: {}", due[i].error().to_string());
      continue;
    }
    if (!*due[i]) continue;
    const fs::path& path = *c.path;
    const std::string& seen_key = path.native();
    const std::string name = upload::file_name_text(path);
    if (announced_.insert(seen_key).second) in_.hub->file_detected(name, c.size, std::nullopt);
    if (!is_settled(seen_, seen_key, c.size, c.modified, now, in_.times.dawproject)) continue;
    if (auto zip = check_dawproject_zip(path); !zip) {
      daemon_log().debug("{} not ready: {}", name, zip.error().to_string());
      seen_.erase(seen_key);
      announced_.erase(seen_key);
      in_.hub->forget_detected_file(name);
      continue;
    }
    in_.in_flight->insert(path);
    seen_.erase(seen_key);
    announced_.erase(seen_key);
    daemon_log().info("ready: {}", name);
    (void)in_.queue.send(upload::FileJob{path});
  }
}

void SettleState::settle_songs(async::Clock::time_point now, std::int64_t unix_now, std::int64_t wait_age) {
  if (stems_.empty() || (!stems_due_ && due_songs_.empty())) return;
  stems_due_ = false;

  std::map<std::string, upload::StemSong> candidates;
  for (const StemsFolder& folder : stems_) {
    for (upload::StemSong& song : upload::scan_stems_folder(folder.path, exclusions_)) {
      if (folder.since_ns > 0 && song.newest_modified < static_cast<std::uint64_t>(folder.since_ns)) continue;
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
                                                signed_size(in_.times.onhold_recheck_secs));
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
      if (!is_settled(seen_, key, song.total_size, signed_size(song.fingerprint), now, in_.times.stems)) continue;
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
