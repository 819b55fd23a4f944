/*
 * Takes a named command from the page, checks its arguments and answers through a reply callback
 * with JSON text or an error sentence. handle_invoke tests the name against the list, then
 * dispatch_command tries one group of commands after another. Quick commands are answered before
 * dispatch_command returns; the others become coroutines handed to spawn along with the reply,
 * which they call once their work ends. Commands for the runner become a RunnerRequest sent
 * through the shared state's request sender. Arguments are read before a task is spawned, so a bad
 * one is refused at once.
 */
#include "gui/app/commands.hpp"

#include <algorithm>
#include <cstdlib>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "common/text/utf8.hpp"
#include "common/url/url.hpp"
#include "gui/app/folder_commands.hpp"
#include "gui/app/links.hpp"
#include "gui/app/programs.hpp"
#include "gui/app/refresh.hpp"
#include "gui/app/relaunch.hpp"
#include "gui/app/runner_start.hpp"
#include "gui/app/spawn.hpp"
#include "gui/app/ui_state.hpp"
#include "gui/app/window_update.hpp"
#include "gui/view/view_text.hpp"

namespace lk::gui {

namespace {

// Both the permission check and dispatch_command consult this list, so a command missing here is
// refused even if a branch handles it. The names are kept sorted.
constexpr std::string_view kCommands[] = {
    "ardour_note_dismiss", "bitwig_export",      "bitwig_trial",     "celebrate_continue", "check_updates",
    "choose_folder",       "confirm_band",       "get_boot",         "get_view",           "link_recheck",
    "older_send",          "older_skip",         "open_doc",         "open_program",       "open_url",
    "pair_cancel",         "pair_start",         "pause",            "rescan",             "restart_app",
    "resume",              "retry_now",          "session_end",      "session_handback",   "session_skip",
    "session_start",       "session_takeover",   "setup_card_dismiss", "setup_close",      "setup_open",
    "setup_select",        "setup_watch",        "share_dismiss",    "share_nudge_dismiss", "soundcheck_confirm",
    "soundcheck_retry",    "start_runner",       "update_now"};
static_assert(std::size(kCommands) == 38);

bool in(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// ---- reading arguments ----

std::string describe(const json::Value& v) {
  // Numbers, booleans and strings are worded with their value, arrays and objects by kind alone.
  switch (v.kind) {
    case json::Value::Kind::Null: return "null";
    case json::Value::Kind::Bool: return std::string("boolean `") + (v.boolean ? "true" : "false") + "`";
    case json::Value::Kind::Unsigned: return "integer `" + std::to_string(v.unsigned_number) + "`";
    case json::Value::Kind::Negative: return "integer `" + std::to_string(v.negative_number) + "`";
    case json::Value::Kind::Float: return "floating point `" + json::format_double(v.float_number) + "`";
    case json::Value::Kind::String: return "string " + json::quote(v.string);
    case json::Value::Kind::Array: return "sequence";
    case json::Value::Kind::Object: return "map";
  }
  // Reached only if kind holds a value outside the cases above.
  return "value";
}

// Reads typed arguments out of one Invoke. Each getter returns either the value or the complete
// sentence to refuse the command with, so callers pass the error on unchanged.
class Args {
 public:
  explicit Args(const Invoke& inv) : inv_(inv) {}

  // A lookup that fails with the whole sentence.
  std::expected<const json::Value*, std::string> find(std::string_view key) const {
    if (!inv_.args) {
      return std::unexpected(invalid(key, "command " + inv_.command + " expected a value for key " + std::string(key) +
                                              " but the IPC call used a bytes payload"));
    }
    // Args that are not an object hold no keys: the null pointer makes a required key missing and
    // an optional one empty.
    if (inv_.args->kind != json::Value::Kind::Object) return nullptr;
    return inv_.args->find(key);
  }
  std::expected<std::string, std::string> required_text(std::string_view key) const {
    auto v = find(key);
    if (!v) return std::unexpected(v.error());
    // An explicit JSON null counts as a missing key here, while the optional getters take it as no
    // value.
    if (!*v || (*v)->is_null()) return std::unexpected(missing(key));
    if ((*v)->kind != json::Value::Kind::String) return std::unexpected(wrong(key, **v, "a string"));
    return (*v)->string;
  }
  std::expected<bool, std::string> required_bool(std::string_view key) const {
    auto v = find(key);
    if (!v) return std::unexpected(v.error());
    if (!*v || (*v)->is_null()) return std::unexpected(missing(key));
    if ((*v)->kind != json::Value::Kind::Bool) return std::unexpected(wrong(key, **v, "a boolean"));
    return (*v)->boolean;
  }
  std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const {
    auto v = find(key);
    if (!v) return std::unexpected(v.error());
    if (!*v || (*v)->is_null()) return std::optional<std::string>();
    if ((*v)->kind != json::Value::Kind::String) return std::unexpected(wrong(key, **v, "a string"));
    return std::optional((*v)->string);
  }
  std::expected<std::optional<std::vector<std::string>>, std::string> optional_texts(std::string_view key) const {
    auto v = find(key);
    if (!v) return std::unexpected(v.error());
    if (!*v || (*v)->is_null()) return std::optional<std::vector<std::string>>();
    if ((*v)->kind != json::Value::Kind::Array) return std::unexpected(wrong(key, **v, "a sequence"));
    std::vector<std::string> out;
    for (const json::Value& item : (*v)->items) {
      // One item that is not a string refuses the whole list, and the sentence describes that
      // item, not the array.
      if (item.kind != json::Value::Kind::String) return std::unexpected(wrong(key, item, "a string"));
      out.push_back(item.string);
    }
    return std::optional(std::move(out));
  }

 private:
  std::string invalid(std::string_view key, const std::string& reason) const {
    return "invalid args `" + std::string(key) + "` for command `" + inv_.command + "`: " + reason;
  }
  std::string missing(std::string_view key) const {
    return invalid(key, "command " + inv_.command + " missing required key " + std::string(key));
  }
  std::string wrong(std::string_view key, const json::Value& v, std::string_view expected) const {
    // For confirm_band with {"yes":1} the full sentence is: invalid args `yes` for command
    // `confirm_band`: invalid type: integer `1`, expected a boolean.
    return invalid(key, "invalid type: " + describe(v) + ", expected " + std::string(expected));
  }
  // A reference, so the Invoke must outlive this reader; the functions here use it as a local and
  // return copies of the values.
  const Invoke& inv_;
};

// ---- tasks ----

void settle(const ReplyFn& reply, const Reply& r) {
  // A runner reply carries no value for the page, so success is always the JSON text null.
  if (r) reply(std::string("null"));
  else reply(std::unexpected(r.error()));
}

// The request and the reply are taken by value because the coroutine runs on after the command
// that spawned it has returned. The App is held by pointer and must outlive the task.
asio::awaitable<void> request_task(App* app, RunnerRequest req, ReplyFn reply) {
  // Held in the coroutine's own frame, so a later change of request_sender does not affect a call
  // already waiting.
  RequestSender sender = app->sh.request_sender;
  Reply r = co_await call(sender, std::move(req), app->clock);
  settle(reply, r);
}

// Joins a folder or set-up task to the page's reply. An asio awaitable does not start until it is
// awaited, so the work begins here and not where it was created.
asio::awaitable<void> reply_task(asio::awaitable<Reply> work, ReplyFn reply) {
  Reply r = co_await std::move(work);
  settle(reply, r);
}

asio::awaitable<void> check_updates_task(App* app, ReplyFn reply) {
  Shared& sh = app->sh;
  // A check is already pending, so this command succeeds without sending a second request.
  if (sh.update_check.load()) {
    reply(std::string("null"));
    co_return;
  }
  // Notes how many checks the runner had counted before this one, or 0 without a snapshot or
  // update data. With a count of 4, the pending check is stored with 4, and a later snapshot with
  // a higher count can be told apart from the present one.
  std::uint64_t before = 0;
  if (auto snap = sh.snapshot->load(); snap && snap->update) before = snap->update->checks;
  // The pending mark is set and the old failure cleared before refresh, so the refresh sees the
  // new state while the request is still under way.
  sh.update_check.store(PendingCheck{before, app->clock.now()});
  sh.check_failed_at.store(std::nullopt);
  refresh(*app);
  RequestSender sender = sh.request_sender;
  Reply r = co_await call(sender, request::CheckUpdates{}, app->clock);
  // Only a failed request clears the mark here. After a success it stays set, because the reply
  // does not itself carry the outcome of the check.
  if (!r) {
    sh.update_check.store(std::nullopt);
    refresh(*app);
  }
  settle(reply, r);
}

asio::awaitable<void> auto_pair_task(App* app, RequestSender sender, request::PairStart req) {
  Reply r = co_await call(sender, std::move(req), app->clock);
  // No page command waits for this pairing, so a failure is sent as a "notice" event, with the
  // sentence quoted as JSON. Success emits nothing here.
  if (!r) app->shell.emit("notice", json::quote(r.error()));
}

// The runner request of an argument-free command, or none.
std::optional<RunnerRequest> plain_request(std::string_view name) {
  // Each name maps to a request without fields. Arguments the page sends along with these commands
  // are not looked at.
  if (name == "retry_now") return request::RetryNow{};
  if (name == "pause") return request::Pause{};
  if (name == "resume") return request::Resume{};
  if (name == "rescan") return request::Rescan{};
  if (name == "session_skip") return request::SessionSkip{};
  if (name == "link_recheck") return request::LinkRecheck{};
  if (name == "session_start") return request::SessionStart{};
  if (name == "session_end") return request::SessionEnd{};
  if (name == "session_takeover") return request::SessionTakeover{};
  if (name == "session_handback") return request::SessionHandback{};
  if (name == "soundcheck_confirm") return request::SoundcheckConfirm{};
  if (name == "soundcheck_retry") return request::SoundcheckRetry{};
  if (name == "older_skip") return request::OlderSkip{};
  if (name == "pair_cancel") return request::PairCancel{};
  return std::nullopt;
}

// The request of a command with arguments, or the sentence that rejects it.
std::expected<RunnerRequest, std::string> request_with_args(const Invoke& inv) {
  const Args args(inv);
  const std::string& name = inv.command;
  if (name == "confirm_band" || name == "bitwig_trial") {
    // Both commands take the same required boolean and differ only in the request built from it.
    auto yes = args.required_bool("yes");
    if (!yes) return std::unexpected(yes.error());
    if (name == "confirm_band") return request::ConfirmBand{*yes};
    return request::BitwigTrial{*yes};
  }
  if (name == "bitwig_export") {
    auto n = args.required_text("name");
    if (!n) return std::unexpected(n.error());
    return request::BitwigExport{std::move(*n)};
  }
  if (name == "older_send") {
    auto keys = args.optional_texts("keys");
    if (!keys) return std::unexpected(keys.error());
    request::OlderSend r;
    // Being given a list is what counts, not its length: an empty list sets skip_rest with no
    // keys, while an absent or null "keys" leaves it false.
    r.skip_rest = keys->has_value();
    r.keys = std::move(*keys);
    return r;
  }
  // pair_start
  auto server = args.required_text("server");
  // No name is tested from here on: whatever the branches above do not match is read as
  // pair_start. A new command therefore needs its own branch here or earlier in dispatch_command.
  if (!server) return std::unexpected(server.error());
  // Both arguments are read before the address is examined, so a device name of the wrong type is
  // reported ahead of an unusable server.
  auto device = args.optional_text("deviceName");
  if (!device) return std::unexpected(device.error());
  const std::string trimmed(text::trim_white_space(*server));
  // The address must parse, use http or https and name a host. The parsed form serves just for
  // this check; the request carries the trimmed text as typed.
  auto parsed = url::parse_url(trimmed);
  if (!parsed || (parsed->scheme != "https" && parsed->scheme != "http") || !parsed->host || parsed->host->empty())
    return std::unexpected(std::string(kEnterServer));
  request::PairStart r;
  r.server = trimmed;
  // A name of nothing but white space is treated like an absent one: it trims to empty and
  // device_name is left as constructed.
  if (*device) {
    std::string d(text::trim_white_space(**device));
    if (!d.empty()) r.device_name = std::move(d);
  }
  return r;
}

// The window-side commands that run on the UI thread and cannot fail; none for other names.
std::optional<InvokeResult> window_command(App& app, std::string_view name) {
  // Calling this function both looks up the name and does the work, so dispatch_command must call
  // it once per command.
  if (name == "setup_open") open_setup_panel(app);
  else if (name == "setup_close") setup_close(app);
  else if (name == "setup_card_dismiss") setup_card_dismiss(app);
  else if (name == "ardour_note_dismiss") ardour_note_dismiss(app);
  else if (name == "celebrate_continue") celebrate_continue(app);
  else return std::nullopt;
  return std::string("null");
}

// `open_url`, `open_doc` and `open_program`, which run on the UI thread; none for other names.
std::optional<InvokeResult> open_command(App& app, const Invoke& inv) {
  // The three commands share one path; they differ in the key they read, "id" for a program and
  // "url" for the other two, and in the function called.
  const bool program = inv.command == "open_program";
  if (!program && inv.command != "open_url" && inv.command != "open_doc") return std::nullopt;
  auto arg = Args(inv).required_text(program ? "id" : "url");
  if (!arg) return std::unexpected(std::move(arg.error()));
  Reply r = program ? open_program(app, *arg) : inv.command == "open_url" ? open_url(app, *arg) : open_doc(app, *arg);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::string("null");
}

// The folder and set-up tasks with their arguments read, the sentence of a bad argument, or
// none for other names.
std::optional<std::expected<asio::awaitable<Reply>, std::string>> folder_task(App& app, const Invoke& inv) {
  // The result has three states: an empty optional means the name belongs elsewhere, an error is
  // the refusal sentence, and a value is a task that has not started yet.
  const Args args(inv);
  if (inv.command == "choose_folder") {
    // With several bad arguments the first one read decides the sentence, here "replace" before
    // "recipe".
    auto replace = args.required_bool("replace");
    if (!replace) return std::unexpected(replace.error());
    auto recipe = args.optional_text("recipe");
    if (!recipe) return std::unexpected(recipe.error());
    return choose_folder(app, *replace, std::move(*recipe));
  }
  if (inv.command == "setup_select") {
    auto sel = args.required_text("sel");
    if (!sel) return std::unexpected(sel.error());
    return setup_select(app, std::move(*sel));
  }
  if (inv.command == "setup_watch") {
    auto recipe = args.required_text("recipe");
    if (!recipe) return std::unexpected(recipe.error());
    return setup_watch(app, std::move(*recipe));
  }
  return std::nullopt;
}

}  // namespace

std::span<const std::string_view> page_commands() { return kCommands; }

bool command_allowed(std::string_view name) { return in(kCommands, name); }

std::string boot_info_json() {
  const char* theme = std::getenv("LARKSPIRE_GUI_THEME");
  // The match is exact, so "Dark" or "dark " gives null just as an unset variable does.
  const bool dark = theme && std::string_view(theme) == "dark";
  return std::string("{\"theme\":") + (dark ? "\"dark\"" : "null") + ",\"version\":" + json::quote(window_version()) +
         "}";
}

bool dispatch_command(App& app, Invoke invoke, ReplyFn reply) {
  // This refers into invoke, so invoke must not be moved from while the branches below still
  // compare names.
  const std::string& name = invoke.command;
  // Returns false without having called reply, which leaves the answer to the caller.
  if (!in(kCommands, name)) return false;
  if (name == "get_boot") {
    reply(boot_info_json());
  } else if (name == "get_view") {
    // Before a view has been stored the page gets null.
    auto view = app.sh.last_view.load();
    reply(view ? view_json(*view) : std::string("null"));
  } else if (name == "share_dismiss") {
    // The end time is worked out once, outside the update, from the app's own clock function.
    const std::int64_t until = app.unix_now() + kShareCardHideSecs;
    update_share_state(app, [&](ShareState& ui) { ui.card_hidden_until = until; });
    reply(std::string("null"));
  } else if (name == "share_nudge_dismiss") {
    // Stores which nudge was dismissed by copying nudge_last, not by setting a flag.
    update_share_state(app, [](ShareState& ui) { ui.nudge_dismissed = ui.nudge_last; });
    reply(std::string("null"));
  } else if (auto done = window_command(app, name)) {
    reply(*done);
  } else if (auto opened = open_command(app, invoke)) {
    reply(std::move(*opened));
  } else if (auto task = folder_task(app, invoke)) {
    // The outer optional says the name matched and the inner expected says whether the arguments
    // were good. Only a good result is spawned, and the reply moves into that task.
    if (!*task) reply(std::unexpected(std::move(task->error())));
    else spawn(app, reply_task(std::move(**task), std::move(reply)));
  } else if (name == "check_updates") {
    spawn(app, check_updates_task(&app, std::move(reply)));
  } else if (name == "start_runner") {
    spawn(app, start_runner_command(&app, runner_starter(app), std::move(reply)));
  } else if (name == "update_now") {
    spawn(app, update_now(&app, std::move(reply)));
  } else if (name == "restart_app") {
    spawn(app, restart_app(&app, std::move(reply)));
  } else if (auto plain = plain_request(name)) {
    // The reply goes with the request, so it is called when the runner's answer or a failure comes
    // back.
    spawn(app, request_task(&app, std::move(*plain), std::move(reply)));
  } else {
    // The four commands with arguments read them in the task, as the shell hands them over.
    auto req = request_with_args(invoke);
    if (!req) {
      reply(std::unexpected(std::move(req.error())));
    } else {
      spawn(app, request_task(&app, std::move(*req), std::move(reply)));
    }
  }
  // True means the reply was called above or now belongs to a spawned task, so the caller must not
  // answer again.
  return true;
}

void handle_invoke(App& app, Invoke invoke, ReplyFn reply) {
  // The name is checked before anything else, so a refused command has no effect beyond its error
  // reply.
  if (!command_allowed(invoke.command)) {
    reply(std::unexpected("Command " + invoke.command + " not allowed by ACL"));
    return;
  }
  // A copy, because invoke is moved into the call below and the last line still needs the name.
  const std::string name = invoke.command;
  // The reply is shared so that it can still be called here after the wrapper passed to
  // dispatch_command is gone. Just one of the two uses it, since a false result means the wrapper
  // was not called.
  auto shared_reply = std::make_shared<ReplyFn>(std::move(reply));
  if (!dispatch_command(app, std::move(invoke), [shared_reply](InvokeResult r) { (*shared_reply)(std::move(r)); }))
    (*shared_reply)(std::unexpected("Command " + name + " not found"));
}

void start_auto_pair(App& app, request::PairStart req) {
  // Returns at once; the sender is read now, at the call, and travels with the request into the
  // task.
  spawn(app, auto_pair_task(&app, app.sh.request_sender, std::move(req)));
}

}  // namespace lk::gui
