// The page's commands: the permission check, the dispatcher, the runner requests and the
// window's own small commands.
//
// An invoke carries the command name, its arguments (a JSON value; none when the call used a
// bytes payload) and a reply function called exactly once with either the result as JSON text
// or a sentence for the user. `handle_invoke` is what the shell's bridge calls:
// - a name outside the 38 page commands: "Command {name} not allowed by ACL" (nothing runs);
// - `dispatch_command` compares the name byte for byte with the table (so case matters) and
//   reports whether it handled the call; unhandled gives "Command {name} not found";
// - UI-thread commands (`get_boot`, `get_view`, `share_dismiss`, `share_nudge_dismiss`, ...)
//   reply before `dispatch_command` returns; task commands move into a detached task on the
//   runtime's executor and reply when it ends (the shell carries such replies to the UI
//   thread).
// Arguments are read in the table's order: a required string or boolean must be present and
// of that type, an optional string or list may be missing or null, a list holds strings only;
// the first bad one rejects with "invalid args `{key}` for command `{command}`: {reason}" and
// nothing is sent. Runner requests go through `call` (5 s, one sentence per failure).
// The folder and set-up commands are in folder_commands.hpp, `open_url`/`open_doc` in links.hpp,
// `open_program` in programs.hpp, `start_runner` in runner_start.hpp, `update_now` in
// window_update.hpp and `restart_app` in relaunch.hpp.
//
// `start_auto_pair` runs the first automatic pairing as a task: its failure goes to the page
// as a "notice".
//
// Thread-safety: `handle_invoke` runs on the UI thread; the tasks on the runtime's threads.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json/json.hpp"
#include "gui/app/shared.hpp"

namespace lk::gui {

struct Invoke {
  std::string command;
  std::optional<json::Value> args;  // none: the call used a bytes payload
};

// Resolved with JSON text, or rejected with a sentence.
using InvokeResult = std::expected<std::string, std::string>;
using ReplyFn = std::function<void(InvokeResult)>;

inline constexpr std::string_view kEnterServer = "Enter the server address, starting with https://";
inline constexpr std::int64_t kShareCardHideSecs = 2592000;

// The 38 command names in byte order: what the window's capability allows.
std::span<const std::string_view> page_commands();
bool command_allowed(std::string_view name);

// The `BootInfo` reply: {"theme":"dark"|null,"version":"0.3.12"}.
std::string boot_info_json();

bool dispatch_command(App& app, Invoke invoke, ReplyFn reply);
void handle_invoke(App& app, Invoke invoke, ReplyFn reply);

void start_auto_pair(App& app, request::PairStart req);

}  // namespace lk::gui
