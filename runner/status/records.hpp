// The small records of the runner's status: the one-word state, the upload phase, the device,
// the watched folders, the current and last upload, the problem, the pairing in progress, the
// update record and the feature notes (share link, session note, take key).
//
// Plain values: copyable, comparable field by field (texts by content, lists element by
// element, optionals by presence and content), safe to move between threads. Their JSON form
// is written by snapshot.hpp; fields that are fixed words hold exactly the word written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lk::status {

// What the runner is doing, sent by its word ("unpaired" … "error").
enum class RunnerState : std::uint8_t {
  Unpaired,
  Pairing,
  AwaitingBandConfirm,
  Idle,
  Detected,
  Uploading,
  Verifying,
  Ingesting,
  WaitingNetwork,
  Paused,
  Revoked,
  Error,
};
std::string_view state_word(RunnerState s);

// Phase of the current upload ("settle", "hash", "upload", "verify", "ingest").
enum class UploadPhase : std::uint8_t { Settle, Hash, Upload, Verify, Ingest };
std::string_view phase_word(UploadPhase p);
// The state a phase implies: settle -> detected, hash/upload -> uploading, verify ->
// verifying, ingest -> ingesting.
RunnerState phase_state(UploadPhase p);

// Unix seconds as RFC 3339 UTC text: "1970-01-01T00:00:00Z"; the year has at least four
// digits, every other field two; times before 1970 count backwards (-1 is 23:59:59 of
// 1969-12-31).
std::string timestamp_text(std::int64_t unix_seconds);

struct Device {
  std::string name;
  std::string server;
  bool paired = false;
  bool band_confirmed = false;
  bool revoked = false;
  std::string band_name;
  std::optional<std::string> key_fingerprint;
  friend bool operator==(const Device&, const Device&) = default;
};

// One watched folder as clients see it (the settings' stems switch is not shown).
struct WatchEntry {
  std::string path;
  std::string kind;
  friend bool operator==(const WatchEntry&, const WatchEntry&) = default;
};

// The item being sent, or the file that settles before it is queued.
struct Current {
  std::string file;
  std::uint64_t size = 0;
  UploadPhase phase = UploadPhase::Settle;
  std::uint64_t chunk = 0;
  std::uint64_t chunks = 0;
  std::uint64_t bytes_sent = 0;
  std::optional<std::uint64_t> rate_bps;
  std::optional<std::uint64_t> eta_s;
  std::optional<std::string> upload_id;
  std::optional<std::uint32_t> tracks;
  std::optional<std::string> program;
  friend bool operator==(const Current&, const Current&) = default;
};

// The result of the last finished item.
struct Last {
  std::string file;
  std::optional<std::uint32_t> tracks;
  std::string outcome;  // "done", "duplicate" or "failed"
  std::optional<std::string> session_id;
  std::optional<std::uint32_t> songs;
  std::optional<std::string> title;
  std::optional<std::string> practice_url;
  std::string finished_at;  // timestamp_text
  std::optional<std::string> program;
  std::optional<std::uint32_t> count;
  std::optional<std::string> message;
  friend bool operator==(const Last&, const Last&) = default;
};

// The one user-facing problem; kind and action are fixed words.
struct Problem {
  std::string kind;
  std::string message;
  std::optional<std::string> retry_at;  // timestamp_text
  std::optional<std::string> action;
  friend bool operator==(const Problem&, const Problem&) = default;
};

struct PairingInfo {
  std::string user_code;
  std::string verification_uri;
  std::string expires_at;  // timestamp_text
  std::optional<std::string> band_name;
  std::optional<std::string> confirm_code;
  std::optional<std::string> notice;
  friend bool operator==(const PairingInfo&, const PairingInfo&) = default;
};

struct UpdateInfo {
  std::string status;  // "up_to_date", "unknown", "available", "required" or "updating"
  std::optional<std::string> latest_version;
  std::optional<std::string> min_version;
  std::optional<std::string> server_version;
  std::optional<std::string> notes;
  bool can_self_update = false;
  std::optional<std::string> managed_reason;
  std::optional<std::string> package_manager;  // "apt" or "dnf"
  std::optional<std::string> managed_by;       // "nix", "package", "snap", "flatpak" or "other"
  std::optional<std::string> error;
  bool needs_parts = false;
  std::uint64_t checks = 0;
  bool check_ok = true;
  friend bool operator==(const UpdateInfo&, const UpdateInfo&) = default;
};

struct ShareInfo {
  std::string url;
  std::string text;
  friend bool operator==(const ShareInfo&, const ShareInfo&) = default;
};

// One older unsent session of the session note.
struct OlderItem {
  std::string key;
  std::string program;
  std::string name;
  std::int64_t saved_at = 0;
  std::optional<std::uint64_t> seconds;
  friend bool operator==(const OlderItem&, const OlderItem&) = default;
};

// The note of the native-session detector.
struct SessionNote {
  std::string program;
  std::string name;
  std::string state;  // "firstrun", "older", "unsupported" or "found"
  std::optional<std::int64_t> send_at;
  std::optional<std::string> message;
  std::string key;
  std::vector<OlderItem> items;
  friend bool operator==(const SessionNote&, const SessionNote&) = default;
};

struct TakeKey {
  std::string key;
  std::string how;  // "file", "xfce" or "none"
  friend bool operator==(const TakeKey&, const TakeKey&) = default;
};

}  // namespace lk::status
