/*
 * Turns JSON values from the service into lines of text. Small readers at the top look up a member
 * and check its type, giving null, no value or false on a mismatch; the two formatters build on
 * them and choose a fallback for each piece. Nothing is kept between calls.
 */
#include "runner/cli/status_text.hpp"

#include <fmt/format.h>

#include "common/json/json.hpp"

namespace lk::cli {
namespace {

using json::Value;

// The kind is checked first so that callers may pass an array, string or null and simply get no
// member.
const Value* member(const Value& object, std::string_view name) {
  if (object.kind != Value::Kind::Object) return nullptr;
  return object.find(name);
}

// A member that is null, as in "current":null, gives a null pointer too, so the caller skips the
// whole section.
const Value* object_member(const Value& object, std::string_view name) {
  const Value* m = member(object, name);
  return m && m->kind == Value::Kind::Object ? m : nullptr;
}

std::optional<std::string> string_member(const Value& object, std::string_view name) {
  const Value* m = member(object, name);
  if (!m || m->kind != Value::Kind::String) return std::nullopt;
  return m->string;
}

// Only the unsigned kind is taken: -2, 2.0 and "5" give no value, while 0 is a value and stays
// distinct from absent.
std::optional<std::uint64_t> count(const Value& object, std::string_view name) {
  const Value* m = member(object, name);
  if (!m || m->kind != Value::Kind::Unsigned) return std::nullopt;
  return m->unsigned_number;
}

// Strictly the JSON value true; a member holding 1 does not count.
bool is_true(const Value& object, std::string_view name) {
  const Value* m = member(object, name);
  return m && m->kind == Value::Kind::Bool && m->boolean;
}

}  // namespace

std::string format_rate(std::uint64_t bps) {
  // fmt's fixed form rounds the exact double value, ties to even.
  if (bps < 1'000'000) return fmt::format(" {} KB/s", bps / 1000);
  // 1,250,000 is exactly 1.25 and goes to the even digit, 1.2; 1,350,000 is stored slightly above
  // 1.35 and gives 1.4.
  return fmt::format(" {:.1f} MB/s", static_cast<double>(bps) / 1'000'000.0);
}

std::string field_text(const Value& object, std::string_view name) { return string_member(object, name).value_or("?"); }

// Appends the sections in a fixed order: current file, problem, pairing, paused. A section that is
// missing or of the wrong type adds nothing.
std::string format_status_summary(const Value& snapshot) {
  std::string out = "state: " + string_member(snapshot, "state").value_or("unknown");
  if (const Value* current = object_member(snapshot, "current")) {
    out += " - " + field_text(*current, "file");
    const auto chunk = count(*current, "chunk");
    const auto chunks = count(*current, "chunks");
    // Needs both numbers and a total above zero, so a file with no known chunks shows no "0/0".
    if (chunk && chunks && *chunks != 0) out += fmt::format(" {}/{}", *chunk, *chunks);
    if (auto rate = count(*current, "rate_bps")) out += format_rate(*rate);
    if (auto eta = count(*current, "eta_s")) out += fmt::format(", {} s left", *eta);
  }
  if (const Value* problem = object_member(snapshot, "problem")) {
    // A problem without a text message is left out whole, label included.
    if (auto message = string_member(*problem, "message")) out += " | problem: " + *message;
  }
  if (const Value* pairing = object_member(snapshot, "pairing")) {
    // The confirm code wins when both codes are present; with neither, the address alone is not
    // shown.
    if (auto code = string_member(*pairing, "confirm_code"))
      out += fmt::format(" | confirm code {} at {}", *code, field_text(*pairing, "verification_uri"));
    else if (auto user_code = string_member(*pairing, "user_code"))
      out += fmt::format(" | pairing code {} at {}", *user_code, field_text(*pairing, "verification_uri"));
  }
  if (is_true(snapshot, "paused")) out += " | paused";
  return out;
}

// Picks the text by the exact, case-sensitive value of "t". No value comes back when "t" is
// missing or not a string, or when the type has no line, so the caller can skip the event.
std::optional<std::string> format_status_event(const Value& event) {
  const auto t = string_member(event, "t");
  if (!t) return std::nullopt;
  if (*t == "state") return "state: " + field_text(event, "state");
  if (*t == "progress") {
    const auto rate = count(event, "rate_bps");
    // Unlike the summary, missing numbers show as 0 here, so a bare progress event reads "? 0/0".
    return fmt::format("{} {}/{}{}", field_text(event, "file"), count(event, "chunk").value_or(0),
                       count(event, "chunks").value_or(0), rate ? format_rate(*rate) : std::string());
  }
  if (*t == "detected") return "found " + field_text(event, "file");
  if (*t == "done") {
    std::string out = "done: " + field_text(event, "file");
    // Zero songs is still printed as "(0 songs)"; only an absent or invalid count drops the piece.
    if (auto songs = count(event, "songs")) out += fmt::format(" ({} songs)", *songs);
    if (auto url = string_member(event, "practice_url")) out += " " + *url;
    return out;
  }
  if (*t == "duplicate") return "already uploaded: " + field_text(event, "file");
  if (*t == "failed") return fmt::format("failed: {} - {}", field_text(event, "file"), field_text(event, "message"));
  if (*t == "problem") {
    // Checked before the message, so an event with both "clear" and a message reads as cleared.
    if (is_true(event, "clear")) return "problem cleared";
    return "problem: " + field_text(event, "message");
  }
  if (*t == "pairing") {
    // The order matters because an event may carry several of these members: the band name wins
    // over the confirm code, and the user code is the last resort, with "?" if it is missing as
    // well.
    if (auto band = string_member(event, "band_name")) return fmt::format("approved for {}; confirm the band", *band);
    if (auto code = string_member(event, "confirm_code"))
      return fmt::format("confirm code {} at {}", *code, field_text(event, "verification_uri"));
    return fmt::format("pairing code {} at {}", field_text(event, "user_code"), field_text(event, "verification_uri"));
  }
  if (*t == "paired") return "paired to " + field_text(event, "band_name");
  if (*t == "revoked") return "this computer was removed from the band";
  if (*t == "session") {
    // A null session and one without a text state both fall through to the line saying none is
    // waiting.
    if (const Value* session = object_member(event, "session")) {
      if (auto state = string_member(*session, "state"))
        return fmt::format("{} session {}: {}", field_text(*session, "program"), field_text(*session, "name"), *state);
    }
    return "no saved session waiting";
  }
  if (*t == "pending_joins") return fmt::format("people waiting to join: {}", count(event, "count").value_or(0));
  return std::nullopt;
}

}  // namespace lk::cli
