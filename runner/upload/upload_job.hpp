// The upload queue's items and the set of keys in flight.
//
// `UploadJob` is one of: FileJob (a .dawproject path), StemsJob (one stems song) or
// SessionJob (one saved native session, its parsed record shared with the scan). The main
// loop inserts a job's key into the `InFlightSet` before queueing it; the upload worker removes
// it once the job is handled.
//
// Two keys name a job. `row_key` is the state database's row: the file's path key
// (common/text/path_key.hpp), the song key, or "session:" and the session id (the session
// file's path key). `in_flight_key` is a path, and the set compares paths component by
// component: the file's path, the song key as a path, or "session:" followed by the session
// file's path. Both are lossless, so two files whose names differ only in bytes that are not
// valid text are two recordings.
//
// Jobs are plain values moved through the queue. `InFlightSet` is shared by the main loop, the
// native-session detector and the worker; every operation locks its mutex briefly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "runner/pack/session_file.hpp"
#include "runner/pack/stems.hpp"

namespace lk::upload {

struct FileJob {
  std::filesystem::path path;
};

struct StemsJob {
  StemSong song;
};

struct SessionJob {
  std::string session_id;  // the session file's path key
  SessionProgram program = SessionProgram::Ardour;
  std::string session_key;  // names the pack file; the create request's "key"
  std::shared_ptr<const SessionFile> session;
  std::uint64_t size = 0;   // the row's size
  std::uint64_t stamp = 0;  // the row's stamp
  std::int64_t saved_at = 0;  // the session file's modification time, ns since 1970, 0 before
};

using UploadJob = std::variant<FileJob, StemsJob, SessionJob>;

inline constexpr std::string_view kSessionKeyPrefix = "session:";

std::string row_key(const UploadJob& job);
std::filesystem::path in_flight_key(const UploadJob& job);
// "session:" followed by the session file's path.
std::filesystem::path session_in_flight_key(const std::filesystem::path& session_file);

class InFlightSet {
 public:
  // False when the key was there already.
  bool insert(std::filesystem::path key);
  void remove(const std::filesystem::path& key);
  bool contains(const std::filesystem::path& key) const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::set<std::filesystem::path> keys_;
};

}  // namespace lk::upload
