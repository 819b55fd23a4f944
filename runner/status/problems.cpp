/*
 * Turns failures into what the user reads: request, file and database trouble become a `Problem`,
 * and refusal bodies and stop reasons become text. File failures are classed by searching their
 * lower-cased text for known phrases, while refusal bodies are parsed as JSON and give way to a
 * fixed sentence when they hold nothing usable. plan_problem and storage_problem take a finished
 * sentence, which plan_hold_message and storage_full_message can supply from a body.
 */
#include "runner/status/problems.hpp"

#include <fmt/format.h>

#include <array>

#include "common/json/json.hpp"
#include "common/text/utf8.hpp"

namespace lk::status {
namespace {

constexpr std::string_view kNetworkMessage = "Can't reach the server. Check the internet connection.";
constexpr std::string_view kServerMessage =
    "The Larkspire website had a problem. Larkspire will try again by itself.";
constexpr std::string_view kDiskFullMessage =
    "This computer is out of space. Free some space, then press Try again.";
constexpr std::string_view kRecordsMessage =
    "Larkspire can't save its upload records on this computer: the disk is read-only or not working. Your "
    "recordings are safe and are sent once the disk works again.";
constexpr std::string_view kPlanHoldDefault =
    "Uploads are on hold for this band's plan. Your exports stay on this computer and upload once "
    "it is sorted out.";
constexpr std::string_view kStorageFullDefault =
    "Your band's storage is full. Remove a session or an original to make room; this session will "
    "be sent by itself after that.";
// Matched with its exact case and only at the start of the trimmed text. The closing space is part
// of it, so what is left begins with the message's own first letter, ready to be raised.
constexpr std::string_view kRejectedPrefix = "server rejected the upload: ";
constexpr std::size_t kMessageScalars = 200;

// Texts that say the disk is full, then texts that say access was refused, each tested in
// this order. System errors end in "(os error N)" with Linux's numbers (28 ENOSPC, 122 EDQUOT,
// 13 EACCES, 1 EPERM); "os error 1)" keeps its closing parenthesis so that other numbers
// starting with 1 do not match. The word texts also cover other systems' wording.
constexpr std::array<std::string_view, 6> kDiskFullTexts{
    "no space left", "os error 28", "disk quota", "os error 122", "not enough space", "disk full"};
constexpr std::array<std::string_view, 5> kPermissionTexts{
    "permission denied", "os error 13", "access is denied", "os error 1)", "operation not permitted"};

// Changes only the bytes A to Z, so multi-byte UTF-8 passes through intact and the result does not
// depend on the locale.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Plain substring search with no case folding: the needles must be lower case, because
// file_problem lowers the failure text first.
template <std::size_t N>
bool contains_any(std::string_view haystack, const std::array<std::string_view, N>& needles) {
  for (auto n : needles)
    if (haystack.find(n) != std::string_view::npos) return true;
  return false;
}

// The member `key` of a JSON object body when it is a string, trimmed; nothing when the body
// is not a JSON object, the member is missing or not a string, or the trimmed text is empty.
std::optional<std::string> trimmed_member(const std::optional<lk::json::Value>& body, std::string_view key) {
  if (!body || body->kind != lk::json::Value::Kind::Object) return std::nullopt;
  const lk::json::Value* v = body->find(key);
  if (!v || v->kind != lk::json::Value::Kind::String) return std::nullopt;
  auto t = text::trim_white_space(v->string);
  if (t.empty()) return std::nullopt;
  // Returned as a copy, so it outlives the parsed body; storage_full_message relies on this when
  // it passes a temporary.
  return std::string(t);
}

// Drops the reason of a parse failure, so callers treat malformed text like a body without the
// wanted member.
std::optional<lk::json::Value> parse_body(std::string_view body) {
  auto v = lk::json::parse_strict(body);
  if (!v) return std::nullopt;
  return std::move(*v);
}

}  // namespace

Problem problem_for_kind(std::string_view kind, std::optional<std::int64_t> unix_seconds) {
  Problem p;
  p.kind = std::string(kind);
  p.message = std::string(kind == "network" ? kNetworkMessage : kServerMessage);
  // Without a time retry_at stays empty; 1700000000 gives "2023-11-14T22:13:20Z".
  if (unix_seconds) p.retry_at = timestamp_text(*unix_seconds);
  p.action = "retry";
  return p;
}

Problem file_problem(std::string_view failure, std::string_view name,
                     std::optional<std::string_view> folder) {
  const std::string lower = ascii_lower(failure);
  Problem p;
  p.action = "check_folder";
  // Tested before the permission texts, so a failure that mentions both "permission denied" and
  // "no space left" counts as a full disk. The item's name and folder play no part in that
  // message.
  if (contains_any(lower, kDiskFullTexts)) {
    p.kind = "disk_full";
    p.message = std::string(kDiskFullMessage);
    return p;
  }
  p.kind = "file";
  // A refusal concerns the place, so this message names the folder and ignores `name`, even when
  // one is given.
  if (contains_any(lower, kPermissionTexts)) {
    const std::string place = folder ? fmt::format("the folder '{}'", *folder) : std::string("that folder");
    p.message = fmt::format(
        "Larkspire isn't allowed to open {}. Allow access to it in your file manager, or save the "
        "session in your Practice folder instead, then press Try again.",
        place);
  } else if (!name.empty()) {
    p.message = fmt::format(
        "Larkspire couldn't read '{}'. Make sure your music program has finished saving it and it "
        "is still where you saved it, then press Try again.",
        name);
  } else {
    p.message =
        "Larkspire couldn't read that session. Make sure your music program has finished saving it "
        "and it is still where you saved it, then press Try again.";
  }
  return p;
}

Problem records_problem(bool disk_full) {
  Problem p;
  // Shares the out-of-space text and kind with file_problem; only the action differs, "retry"
  // instead of "check_folder".
  p.kind = disk_full ? "disk_full" : "file";
  p.message = std::string(disk_full ? kDiskFullMessage : kRecordsMessage);
  p.action = "retry";
  return p;
}

Problem plan_problem(std::string message) {
  // Filled by position as kind, message, retry_at, action, so this builder and the next depend on
  // the member order of `Problem`.
  return {"plan", std::move(message), std::nullopt, std::nullopt};
}

Problem storage_problem(std::string message) {
  return {"storage", std::move(message), std::nullopt, "open_band"};
}

bool is_quota_exceeded(std::string_view body) {
  auto v = parse_body(body);
  if (!v || v->kind != lk::json::Value::Kind::Object) return false;
  const lk::json::Value* e = v->find("error");
  // Unlike the message members, this word is not trimmed: " quota_exceeded" with a leading space
  // does not match.
  return e && e->kind == lk::json::Value::Kind::String && e->string == "quota_exceeded";
}

std::string plan_hold_message(std::string_view body) {
  auto v = parse_body(body);
  auto message = trimmed_member(v, "message");
  auto hint = trimmed_member(v, "upgrade_hint");
  // Both parts are already trimmed, so one space is enough; no punctuation is added between them.
  if (message && hint) return *message + " " + *hint;
  if (message) return *message;
  if (hint) return *hint;
  return std::string(kPlanHoldDefault);
}

std::string storage_full_message(std::string_view body) {
  auto message = trimmed_member(parse_body(body), "message");
  return message ? *message : std::string(kStorageFullDefault);
}

std::string server_message_text(std::string_view text) {
  // Trimming comes first, since leading blanks would otherwise hide the prefix from starts_with.
  std::string_view t = text::trim_white_space(text);
  if (t.starts_with(kRejectedPrefix)) t.remove_prefix(kRejectedPrefix.size());
  // Cut after 200 scalar values, never inside one.
  std::size_t end = 0;
  // Each call moves `end` past one whole scalar, and the size test stops shorter texts at their
  // end. With 250 two-byte letters the loop stops at n = 200 with `end` at byte 400.
  for (std::size_t n = 0; n < kMessageScalars && end < t.size(); ++n) text::next_scalar(t, end);
  std::string out(t.substr(0, end));
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  // Added after the cut, so a shortened text can reach 201 scalars; an empty message becomes a
  // lone ".".
  if (!out.ends_with('.')) out.push_back('.');
  return out;
}

std::string fmt_upload_stop(const upload::UploadError& e) {
  using K = upload::UploadError::Kind;
  // There is no default label, so a compiler that checks switches over enums can point out a kind
  // added later without a text.
  switch (e.kind) {
    case K::Revoked:
      return "device revoked or key replaced - this device may be compromised; re-pair";
    case K::Stopped:
      return "shutting down";
    case K::Failed:
      return "upload aborted: " + e.text;
    case K::GaveUp:
      return "temporary failure: " + e.text;
    case K::PlanHold:
      return "uploads on hold: " + e.text;
    case K::StorageFull:
      return "band storage full: " + e.text;
    case K::UpdateRequired:
      return "update required: " + e.text;
    case K::Http:
      return fmt::format("HTTP {}: {}", e.status, e.text);
  }
  // Reached only by a value that has no case above; the result is then an empty text.
  return {};
}

}  // namespace lk::status
