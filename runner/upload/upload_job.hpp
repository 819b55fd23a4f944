// The upload queue's items and the set of keys in flight.
//
// `UploadJob` is one of: FileJob (a .dawproject path), StemsJob (one stems song) or
// SessionJob (one saved native session, its parsed record shared with the scan). The main
// loop inserts a job's key into the `InFlightSet` before queueing it (`in_flight_key`: the
// file path as lossy text, the song key, or "session:" and the session id); the upload worker
// removes it once the job is handled.
//
// Jobs are plain values moved through the queue. `InFlightSet` is shared by the main loop and
// the worker; every operation locks its mutex briefly.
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
  std::string session_id;
  SessionProgram program = SessionProgram::Ardour;
  std::string session_key;  // names the pack file; the create request's "key"
  std::shared_ptr<const SessionFile> session;
  std::uint64_t size = 0;   // the row's size
  std::uint64_t stamp = 0;  // the row's stamp
  std::int64_t saved_at = 0;  // the session file's modification time, ns since 1970, 0 before
};

using UploadJob = std::variant<FileJob, StemsJob, SessionJob>;

inline constexpr std::string_view kSessionKeyPrefix = "session:";

std::string in_flight_key(const UploadJob& job);

class InFlightSet {
 public:
  // False when the key was there already.
  bool insert(std::string key);
  void remove(std::string_view key);
  bool contains(std::string_view key) const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> keys_;
};

}  // namespace lk::upload
