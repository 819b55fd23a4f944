// Incoming lines: what each line from the runner does to the connection, and how the window
// learns the runner's snapshot.
//
// `handle_line` reads one complete line (message.hpp) and acts on the connection's state:
// - unreadable lines, "hello", and replies whose id is missing or not pending change nothing;
// - "ok"/"error" answer the pending caller (an empty "message" becomes the sentence for the
//   error code, see `error_sentence`) and remove its entry;
// - "snapshot" replaces the cached snapshot and publishes a copy;
// - an event patches the cached snapshot, when there is one, and publishes a copy; every event
//   but "progress" then asks for a fresh snapshot (`LineAction::AskSnapshot`), whether or not a
//   snapshot is cached. The caller (the connection task) writes that request; a failed write
//   drops the connection.
//
// `publish_snapshot` stores a full copy in the window's snapshot slot under its lock, releases
// it, then runs the view's refresh; with the application-handle cell empty it does nothing.
//
// Thread-safety: `handle_line` runs on the connection task only; `publish_snapshot` from any
// thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/async/oneshot.hpp"
#include "gui/client/app_handle.hpp"
#include "gui/client/records.hpp"
#include "gui/client/request.hpp"

namespace lk::gui {

// The part of one connection that lines act on.
struct LineState {
  std::optional<Snapshot> cached;                              // none until the first snapshot line
  std::map<std::string, async::OneshotSender<Reply>> pending;  // request id -> reply slot
  const AppHandleCell* app = nullptr;
};

enum class LineAction { None, AskSnapshot };

LineAction handle_line(std::string_view line, LineState& state);

// The caller's sentence for an "error" reply with an empty message.
std::string error_sentence(std::string_view code);

void publish_snapshot(const AppHandleCell& app, std::optional<Snapshot> value);

}  // namespace lk::gui
