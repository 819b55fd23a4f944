// UploadError: why the upload of one item stopped.
//
// Kinds, in order: Revoked, Stopped, Failed (text), GaveUp (text), PlanHold (text: the
// plan-hold message), StorageFull (text: the storage-full message), UpdateRequired (text),
// Http (HTTP status and the reply body). Http is an HTTP refusal that is neither
// repeated nor mapped to another kind. Its display text (log lines, the stored last error of
// an item set back to waiting) is `fmt_upload_stop` in runner/status/problems.hpp.
//
// A plain value; thread-safe to copy and read.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace lk::upload {

struct UploadError {
  enum class Kind : std::uint8_t {
    Revoked,
    Stopped,
    Failed,
    GaveUp,
    PlanHold,
    StorageFull,
    UpdateRequired,
    Http,
  };
  Kind kind = Kind::Failed;
  std::string text;          // the carried text; the reply body for Http; empty otherwise
  std::uint16_t status = 0;  // the HTTP status, Http only

  static UploadError revoked() { return {Kind::Revoked, {}, 0}; }
  static UploadError stopped() { return {Kind::Stopped, {}, 0}; }
  static UploadError failed(std::string t) { return {Kind::Failed, std::move(t), 0}; }
  static UploadError gave_up(std::string t) { return {Kind::GaveUp, std::move(t), 0}; }
  static UploadError plan_hold(std::string t) { return {Kind::PlanHold, std::move(t), 0}; }
  static UploadError storage_full(std::string t) { return {Kind::StorageFull, std::move(t), 0}; }
  static UploadError update_required(std::string t) { return {Kind::UpdateRequired, std::move(t), 0}; }
  static UploadError http(std::uint16_t status, std::string body) {
    return {Kind::Http, std::move(body), status};
  }
  friend bool operator==(const UploadError&, const UploadError&) = default;
};

}  // namespace lk::upload
