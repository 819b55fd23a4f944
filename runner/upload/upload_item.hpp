// Upload items: what the uploader sends for one queued job, whatever its kind, and the class
// of a temporary failure.
//
// Builders: `stat_upload_item` (a .dawproject file; one lstat gives size and stamp),
// `session_upload_item` (a packed native session) and `stems_upload_item` (a packed stems
// song). `failure_kind` sorts a GaveUp text into "network" (it holds "network error"
// anywhere, any case), "file" (it begins with "stat:", "hashing:", "reading chunk:" or
// "file changed", any case) or "server" (everything else, the empty text included).
//
// Items are plain values owned by the upload worker for one upload; the unchanged check is
// called on the worker's task. Pure functions apart from the one lstat.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/pack/stems.hpp"
#include "runner/upload/upload_job.hpp"
#include "runner/upload/upload_outcome.hpp"

namespace lk::upload {

struct UploadItem {
  std::string key;                          // the row path in the state database
  std::filesystem::path path;               // the file that is hashed and sent
  std::string display_name;
  std::vector<std::filesystem::path> files;  // moved after the upload
  std::optional<std::string> title;          // group folder of the move (stems)
  std::optional<std::uint32_t> track_count;
  std::string kind;                          // "dawproject", "session" or "stems"
  UnchangedCheck unchanged;
  std::uint64_t size = 0;                    // row size
  std::uint64_t stamp = 0;                   // row stamp
  // Extra top-level text members of the create request (every value is a JSON string);
  // a member named like a standard one replaces it.
  std::map<std::string, std::string> meta;
  std::optional<std::string> program;        // "Ardour" or "Reaper"
};

inline constexpr const char* kNotRegularFile = "not a regular file";

UploadResult<UploadItem> stat_upload_item(const std::filesystem::path& path);
UploadItem session_upload_item(const SessionJob& job, const std::filesystem::path& pack);
UploadItem stems_upload_item(StemSong song, const std::filesystem::path& pack);

// "network", "server" or "file".
std::string_view failure_kind(std::string_view text);

}  // namespace lk::upload
