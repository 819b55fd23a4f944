/*
 * Names each queued job by a database row key and an in-flight key, and builds the UploadItem the
 * uploader sends for it. Both keys come from the job alone, so the worker can work them out again
 * when it has to update the row or release the job. For files and stems the item carries a check
 * made from the same source as its size and stamp. The texts of failures matter here too, because
 * failure_kind sorts them by how they begin.
 */
#include "runner/upload/upload_item.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/text/path_key.hpp"
#include "common/text/utf8.hpp"
#include "runner/pack/file_io.hpp"
#include "runner/upload/hashing.hpp"
#include "runner/pack/path_names.hpp"

namespace lk::upload {

std::string row_key(const UploadJob& job) {
  if (auto* f = std::get_if<FileJob>(&job)) return text::path_key(f->path);
  if (auto* s = std::get_if<StemsJob>(&job)) return s->song.key;
  return std::string(kSessionKeyPrefix) + std::get<SessionJob>(job).session_id;
}

// Joined as text, not with the path operator `/`, which would drop the prefix in front of an
// absolute path. `/m/a.rpp` becomes `session:/m/a.rpp`, so it can't collide with a file job for
// the same path.
std::filesystem::path session_in_flight_key(const std::filesystem::path& session_file) {
  return std::filesystem::path(std::string(kSessionKeyPrefix) + session_file.native());
}

std::filesystem::path in_flight_key(const UploadJob& job) {
  if (auto* f = std::get_if<FileJob>(&job)) return f->path;
  if (auto* s = std::get_if<StemsJob>(&job)) return std::filesystem::path(s->song.key);
  const std::string& id = std::get<SessionJob>(job).session_id;
  // The id is turned back into the path's bytes so that this equals session_in_flight_key called
  // with the session file itself. An id that has no such bytes is used as it stands.
  return session_in_flight_key(std::filesystem::path(text::key_bytes(id).value_or(id)));
}

bool InFlightSet::insert(std::filesystem::path key) {
  std::lock_guard lock(mu_);
  return keys_.insert(std::move(key)).second;
}
void InFlightSet::remove(const std::filesystem::path& key) {
  std::lock_guard lock(mu_);
  keys_.erase(key);
}
// The answer may be out of date once the lock is released. To claim a key, use the result of
// insert, which tests and adds under one lock.
bool InFlightSet::contains(const std::filesystem::path& key) const {
  std::lock_guard lock(mu_);
  return keys_.find(key) != keys_.end();
}
std::size_t InFlightSet::size() const {
  std::lock_guard lock(mu_);
  return keys_.size();
}

UploadResult<UploadItem> stat_upload_item(const std::filesystem::path& path) {
  auto st = lstat_path(path);
  if (!st) return upload_fail(UploadError::gave_up("stat: " + st.error().to_string()));
  // lstat doesn't follow links, so a link is seen as a link and refused for good, while a failed
  // stat above is only temporary.
  if (S_ISDIR(st->st_mode) || S_ISLNK(st->st_mode)) return upload_fail(UploadError::failed(kNotRegularFile));
  const std::uint64_t size = static_cast<std::uint64_t>(st->st_size);
  const std::uint64_t stamp = modified_ns(*st);
  UploadItem item;
  item.key = text::path_key(path);
  item.path = path;
  item.display_name = file_name_text(path);
  item.files = {path};
  item.kind = "dawproject";
  item.unchanged = [path, size, stamp] { return check_file_unchanged(path, size, stamp); };
  item.size = size;
  item.stamp = stamp;
  return item;
}

UploadItem session_upload_item(const SessionJob& job, const std::filesystem::path& pack) {
  UploadItem item;
  item.key = std::string(kSessionKeyPrefix) + job.session_id;
  item.path = pack;
  item.display_name = job.session ? job.session->name : std::string();
  item.kind = "session";
  // Succeeds even if the session is saved again during the upload, because the pack is what gets
  // sent.
  item.unchanged = [] { return UploadResult<>(); };
  item.size = job.size;
  item.stamp = job.stamp;
  item.meta["key"] = job.session_key;
  item.meta["fingerprint"] = job.session ? job.session->key : std::string();
  item.program = job.program == SessionProgram::Reaper ? "Reaper" : "Ardour";
  return item;
}

UploadItem stems_upload_item(StemSong song, const std::filesystem::path& pack) {
  UploadItem item;
  item.key = song.key;
  item.path = pack;
  item.display_name = song.name;
  item.files = song.tracks;
  item.title = song.name;
  item.track_count = static_cast<std::uint32_t>(song.tracks.size());
  item.kind = "stems";
  item.size = song.total_size;
  item.stamp = song.fingerprint;
  item.meta["title"] = song.name;
  // Key and fingerprint are copied out first because the capture list below moves the song away;
  // every other read of it must also stay above that line.
  std::string key = song.key;
  const std::uint64_t fingerprint = song.fingerprint;
  item.unchanged = [song = std::move(song), key = std::move(key), fingerprint] {
    return check_tracks_unchanged(song, key, fingerprint);
  };
  return item;
}

std::string_view failure_kind(std::string_view text) {
  const std::string lower = ascii_lower(text);
  // Tested before the prefixes, so `reading chunk: network error` is "network" and not "file".
  if (lower.find("network error") != std::string::npos) return "network";
  for (std::string_view prefix : {"stat:", "hashing:", "reading chunk:", "file changed"})
    if (lower.starts_with(prefix)) return "file";
  return "server";
}

}  // namespace lk::upload
