// The result of one upload: `UploadOutcome` on success, `UploadError` otherwise, and the
// `UnchangedCheck` every upload item carries.
//
// `UploadOutcome` is one of Done {session_id, songs, title}, DuplicateLocal {session_id},
// DuplicateServer {session_id} or Skipped (the row was already done). `debug_text` renders it
// for the worker's log line: the variant name, then its fields in braces in the order
// session_id, songs, title, optional values as Some(..)/None and texts in double quotes.
//
// Plain values; thread-safe to copy and read.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "runner/status/upload_error.hpp"

namespace lk::upload {

template <class T = void>
using UploadResult = std::expected<T, UploadError>;

inline std::unexpected<UploadError> upload_fail(UploadError e) { return std::unexpected(std::move(e)); }

struct UploadOutcome {
  enum class Kind : std::uint8_t { Done, DuplicateLocal, DuplicateServer, Skipped };
  Kind kind = Kind::Skipped;
  std::optional<std::string> session_id;
  std::optional<std::uint32_t> songs;  // Done only
  std::optional<std::string> title;    // Done only

  static UploadOutcome done(std::optional<std::string> session_id, std::optional<std::uint32_t> songs,
                            std::optional<std::string> title) {
    return {Kind::Done, std::move(session_id), songs, std::move(title)};
  }
  static UploadOutcome duplicate_local(std::optional<std::string> id) { return {Kind::DuplicateLocal, std::move(id), {}, {}}; }
  static UploadOutcome duplicate_server(std::optional<std::string> id) { return {Kind::DuplicateServer, std::move(id), {}, {}}; }
  static UploadOutcome skipped() { return {}; }
  friend bool operator==(const UploadOutcome&, const UploadOutcome&) = default;
};

// e.g. `Done { session_id: Some("s1"), songs: None, title: Some("Take") }`, `Skipped`.
std::string debug_text(const UploadOutcome& outcome);

// Succeeds while the item's source still matches what was measured or packed; otherwise a
// GaveUp (normally "file changed while uploading; will retry"). May be called many times.
using UnchangedCheck = std::function<UploadResult<>()>;

inline constexpr const char* kFileChanged = "file changed while uploading; will retry";

}  // namespace lk::upload
