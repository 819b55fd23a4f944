// The records native-session detection passes around, and the two functions that name and
// identify a session file.
//
// `FoundSession` is a saved Ardour or Reaper session that is complete and may be sent: its
// parsed form is shared and never changed after parsing. `session_job` turns one into the
// upload queue's item (row key "session:" + the path's key text, in flight as "session:" + the
// path).
// Plain values and pure functions (`session_path_id` asks the file system for the canonical
// path); thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "runner/pack/session_file.hpp"
#include "runner/upload/upload_job.hpp"

namespace lk::daemon {

enum class NativeProgram : std::uint8_t { Ardour, Reaper };

// "Ardour" or "Reaper".
std::string_view native_program_name(NativeProgram p);

struct SessionCandidate {
  std::filesystem::path path;
  NativeProgram program = NativeProgram::Ardour;
  friend bool operator==(const SessionCandidate&, const SessionCandidate&) = default;
};

struct FoundSession {
  std::filesystem::path path;
  NativeProgram program = NativeProgram::Ardour;
  std::string id;  // session_path_id(path)
  std::shared_ptr<const upload::SessionFile> parsed;
  std::uint64_t size = 0;
  std::uint64_t saved_ns = 0;
  std::uint64_t saved_secs = 0;
};

// The file name without its extension ("Jam.rpp" -> "Jam"; ".hidden" and ".." stay whole),
// lossy text; "Session" without a file name.
std::string session_display_name(const std::filesystem::path& path);

// 32 lowercase hex digits: the first 16 bytes of SHA-256 over the canonical path's key text
// (common/text/path_key.hpp; the path as given when it cannot be made canonical).
std::string session_path_id(const std::filesystem::path& path);

// The upload queue's item for a found session.
upload::SessionJob session_job(const FoundSession& found);

}  // namespace lk::daemon
