// Builders of the user-facing `Problem` record, the helpers that turn the server's refusal
// bodies into sentences, and the display text of an upload's stop reason.
//
// Kind words: "network", "server", "file", "disk_full", "config", "plan", "storage",
// "update", "revoked", "pair_declined", "pair_expired", "pair_removed", "pair_network".
// Action words: "retry", "check_folder", "open_band", "update_now", "pair_again",
// "add_folder". Every kind and action is a constant of this program, never built from input.
//
// All functions are pure: they read only their arguments, touch no shared state, never fail
// (unreadable bodies fall back to the default texts) and may run on any thread. Storing a
// problem is the status hub's business (`StatusHub::set_problem`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runner/status/records.hpp"
#include "runner/status/upload_error.hpp"

namespace lk::status {

// A request that will be repeated: "network" gets the connection text, every other kind
// the website text; action "retry"; retry_at from `unix_seconds` when given.
Problem problem_for_kind(std::string_view kind, std::optional<std::int64_t> unix_seconds);

// An item that could not be read: "disk_full" when the failure text speaks of a full disk,
// else "file" with the not-allowed or could-not-read message. `name` is the item's display
// name (may be empty), `folder` the last component of its path. Action "check_folder".
Problem file_problem(std::string_view failure, std::string_view name,
                     std::optional<std::string_view> folder);

// The upload records on this computer (the state database) cannot be kept: `disk_full` gives
// kind "disk_full" with the out-of-space text, otherwise (a database that cannot be written,
// a failing disk) kind "file" with the records text. Action "retry": nothing was sent without
// its record, and the worker looks again by itself.
Problem records_problem(bool disk_full);

// The band's plan holds uploads: kind "plan", no action.
Problem plan_problem(std::string message);
// The band's storage is full: kind "storage", action "open_band".
Problem storage_problem(std::string message);

// True only for a JSON object whose member "error" is exactly the string "quota_exceeded".
bool is_quota_exceeded(std::string_view body);
// The body's trimmed "message" and "upgrade_hint" joined by a space (either alone when the
// other is missing), else the default plan-hold text.
std::string plan_hold_message(std::string_view body);
// The body's trimmed "message", else the default storage-full text.
std::string storage_full_message(std::string_view body);
// A server or pipeline message as a sentence: trimmed, without "server rejected the upload: ",
// at most 200 Unicode scalar values, a lower-case ASCII first letter raised, a final ".".
std::string server_message_text(std::string_view text);

// The display text of an upload's stop reason ("shutting down", "HTTP 404: Not found", ...).
std::string fmt_upload_stop(const upload::UploadError& e);

}  // namespace lk::status
