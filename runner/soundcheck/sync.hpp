// The soundcheck's conversation with the web service, on a locked engine: the body of POST
// /api/v1/soundcheck/sync, the reading of its reply, and the outcome of a template backup.
//
// Sync body (compact JSON, keys in byte order at every level): "link" always; "check_id" while
// a check is active; "session" {"live":true,"recording"} while live; "interface" and
// "levels_ok" when the engine knows its interface; "tracks" [{"i","name"}] and "wizard"
// {"all_done","confirmed","current","tracks"} while a wizard exists; "levels" while levels are
// relayed and some are waiting. The level list is moved into the body: it is empty afterwards,
// whatever becomes of the request.
//
// Reply: every key optional, a value of another JSON type counts as absent. "poll_ms" (clamped
// to 100..30000, else 5000), "want_levels" (else false), "take_key", "active" with "check_id"
// (a new, changed or vanished id starts the engine over; "active" not true ends the check,
// keeping the upload stages), "assign" [{"i","rename_to"}] and "commands" [{"cmd","track"}]
// ("confirm", "skip"; anything else is ignored).
//
// Backup outcome: an error text, or a reply whose "ok" is false (its "error" string, else "the
// server refused it"), fails the upload; any other reply is the upload accepted with
// "version" (else 0) and "unchanged" (else false).
//
// Every function works on an engine whose lock the caller holds; pure apart from it.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "common/json/json.hpp"
#include "runner/soundcheck/engine.hpp"

namespace lk::soundcheck {

inline constexpr std::string_view kRefusedText = "the server refused it";

std::string build_soundcheck_report(SoundcheckEngine& e);
void apply_soundcheck_reply(SoundcheckEngine& e, const json::Value& reply);
void apply_backup_result(SoundcheckEngine& e, const std::expected<json::Value, std::string>& result);

// How long after the last sync the next one is due: poll_ms, but at most 200 ms while
// relaying and 5 s otherwise.
std::chrono::milliseconds sync_period(const SoundcheckEngine& e, bool relaying);
// The task's sleep between two passes: 100 ms while a check is active or levels are wanted
// from a live session, else 500 ms.
std::chrono::milliseconds pass_wait(const SoundcheckEngine& e);

}  // namespace lk::soundcheck
