// The page's script bridge: the user script the window injects at document start, the reply
// envelope the script turns into a settled promise, and the fixed body through which events
// reach the page.
//
// The script defines `window.larkspireBridge` (read-only) with:
// - `invoke(cmd, args)`: posts the JSON text {"cmd":…,"args":…} (or {"cmd":…,"bytes":true} for
//   a binary payload) to the script-message handler "larkspire" and returns a promise that
//   resolves with the reply's value or rejects with its sentence (a plain string);
// - `listen(event, handler)`: the handler gets each payload of that event parsed from JSON (the
//   `view` event's JSON text arrives as an object); returns a promise of an unlisten function.
//   Events other than `view` that came before any listener for them (at most 32) go to the
//   first one, right after it is added.
// Events are delivered by calling the fixed `kEventBody` with `name` and `payload` as arguments
// (never by building script text).
//
// Pure functions over constant text; thread-safe.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "gui/app/commands.hpp"

namespace lk::gui {

inline constexpr std::string_view kMessageHandlerName = "larkspire";

std::string_view bridge_script();

// The body of the function that delivers one event; its arguments are `name` and `payload`.
inline constexpr std::string_view kEventBody =
    "if (typeof window.__larkspireDeliver === 'function') window.__larkspireDeliver(name, payload);";

// The invoke a message's JSON text carries, or none when it is not one.
std::optional<Invoke> read_invoke_message(std::string_view text);

// {"ok":true,"value":…} or {"ok":false,"error":"…"}.
std::string reply_envelope(const InvokeResult& r);

}  // namespace lk::gui
