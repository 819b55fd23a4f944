/*
 * Turns one request line from the pipe into one JSON reply. The line is parsed strictly and its id
 * taken out before the command name is checked, so that later refusals can echo it; a chain of
 * comparisons then picks the command. Many commands only read or signal the shared status hub.
 * Changes to the configuration run as blocking jobs that the coroutine awaits, and pairing
 * commands are checked here, then forwarded to the service core. Subscribing also hands an event
 * stream back through the caller's subscription.
 */
#include "runner/ipc/handler.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "common/async/blocking.hpp"
#include "common/json/json.hpp"
#include "common/text/utf8.hpp"
#include "runner/status/snapshot.hpp"

namespace lk::ipc {
namespace {

using json::Value;
using nlohmann::json;
using Kind = Value::Kind;

constexpr std::string_view kBadRequest = "bad_request";
// For a blocking job that gave no result at all; a job that ran and failed brings its own code and
// message.
constexpr std::string_view kCouldNotFinish = "The runner could not finish that. Try again.";

// The strict reader's value as the writer's, for echoing an id unchanged. The reader refuses
// nesting deeper than 128 levels, so the recursion is bounded.
json to_writer_value(const Value& v) {
  switch (v.kind) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return v.boolean;
    // Whole numbers do not pass through a double, which would turn an id of 9007199254740993 into
    // 9007199254740992.
    case Kind::Unsigned: return v.unsigned_number;
    case Kind::Negative: return v.negative_number;
    case Kind::Float: return v.float_number;
    case Kind::String: return v.string;
    case Kind::Array: {
      // Made an array explicitly: a default json is null, so an empty array would otherwise be
      // echoed as null.
      json out = json::array();
      for (const Value& item : v.items) out.push_back(to_writer_value(item));
      return out;
    }
    case Kind::Object: {
      json out = json::object();
      for (const auto& [key, member] : v.members) out[key] = to_writer_value(member);
      return out;
    }
  }
  return nullptr;
}

// Treats an explicit null like a missing key, so a client may send null for an optional field.
const Value* present(const Value& request, std::string_view key) {
  const Value* v = request.find(key);
  return v && !v->is_null() ? v : nullptr;
}

// Accepts a null pointer, so the result of a lookup can be passed in unchecked.
bool is_text(const Value* v) { return v && v->kind == Kind::String; }
bool not_blank(std::string_view s) { return !text::trim_white_space(s).empty(); }

// Binds the request's id to each reply. It holds a reference, so the id must outlive it; here both
// live in the coroutine frame of handle_socket_command, which stays alive while the helpers it
// awaits run.
struct Reply {
  const RequestId& id;
  json ok() const { return ok_reply(id); }
  json error(std::string_view code, std::string_view message) const { return error_reply(id, code, message); }
  json bad(std::string_view message) const { return error_reply(id, kBadRequest, message); }
};

// Returns false and leaves `out` untouched for a name that is not in the table, which lets the
// caller go on to its other commands.
bool link_command_code(std::string_view cmd, status::LinkCommand& out) {
  using status::LinkCommand;
  static constexpr std::pair<std::string_view, LinkCommand> table[] = {
      {"link_recheck", LinkCommand::Recheck},          {"session_start", LinkCommand::SessionStart},
      {"session_end", LinkCommand::SessionEnd},        {"session_takeover", LinkCommand::SessionTakeover},
      {"session_handback", LinkCommand::SessionHandback}, {"take_toggle", LinkCommand::TakeToggle},
  };
  for (const auto& [name, code] : table)
    if (cmd == name) {
      out = code;
      return true;
    }
  return false;
}

// "keys": an array gives its texts in order (other elements dropped); absent or null, none.
std::optional<std::optional<std::vector<std::string>>> older_keys(const Value& request) {
  const Value* v = present(request, "keys");
  // The two optionals differ: the outer one is empty for a malformed value, the inner one when no
  // keys were given. So "a" is refused, null means no keys were named, [] is an empty list, and
  // ["a", 3, "b"] gives a and b.
  if (!v) return std::optional<std::vector<std::string>>();
  if (v->kind != Kind::Array) return std::nullopt;
  std::vector<std::string> keys;
  for (const Value& item : v->items)
    if (item.kind == Kind::String) keys.push_back(item.string);
  return std::optional<std::vector<std::string>>(std::move(keys));
}

json older_decision(const Value& request, bool send, status::StatusHub& hub, const Reply& reply) {
  auto keys = older_keys(request);
  if (!keys) return reply.bad("\"keys\" must be a list of session keys.");
  // Checked after the arguments, so malformed keys are reported even when nothing is waiting.
  auto note = hub.session_note();
  if (!note || (note->state != "firstrun" && note->state != "older"))
    return reply.error("nothing_to_decide", "There are no older sessions waiting for an answer.");
  status::OlderDecision d;
  d.kind = send ? status::OlderDecision::Kind::Send : status::OlderDecision::Kind::Skip;
  d.keys = std::move(*keys);
  if (send) {
    const Value* skip_rest = request.find("skip_rest");
    // Anything but a literal true counts as false; unlike "keys", a wrong type is not refused. A
    // skip decision does not read this field.
    d.skip_rest = skip_rest && skip_rest->kind == Kind::Bool && skip_rest->boolean;
  }
  hub.queue_older_decision(std::move(d));
  return reply.ok();
}

asio::awaitable<json> watch_change(const Value& request, bool add, PipeContext& ctx, const Reply& reply) {
  const Value* path = present(request, "path");
  // Blankness is only tested; the path goes on exactly as sent, with any surrounding spaces.
  if (!is_text(path) || !not_blank(path->string))
    co_return reply.bad("That needs a \"path\" (the full path of a folder).");
  // The kind used when the request names none.
  std::string kind(state::kDawprojectKind);
  if (const Value* k = present(request, "kind")) {
    if (k->kind != Kind::String) co_return reply.bad("\"kind\" must be a string.");
    kind = k->string;
  }
  bool create = false;
  if (const Value* c = present(request, "create")) {
    if (c->kind != Kind::Bool) co_return reply.bad("\"create\" must be true or false.");
    create = c->boolean;
  }
  // Captures the hub pointer itself rather than a reference to ctx, because the callback travels
  // into the blocking job. The list is stored before the signal is raised, so whoever wakes on
  // Reload finds the new list.
  state::WatchListChanged on_changed = [hub = ctx.hub](const std::vector<state::Watch>& watched) {
    hub->set_watch_list(watched);
    hub->raise_signal(status::WakeSignal::Reload);
  };
  // Captures values, not references into the request, so the job does not depend on this
  // coroutine's frame.
  auto job = [folder = path->string, config = ctx.config_path, kind = std::move(kind), add, create,
              on_changed = std::move(on_changed)] {
    return state::run_watch_request(folder, config, kind, add ? state::WatchAction::kAdd : state::WatchAction::kRemove,
                                    create, on_changed);
  };
  auto done = co_await async::run_blocking(std::move(job));
  // Two layers of failure: the outer result says whether the job finished, the inner one whether
  // the change was accepted.
  if (!done) co_return reply.error("busy", kCouldNotFinish);
  if (!*done) co_return reply.error(done->error().code, done->error().message);
  co_return reply.ok();
}

asio::awaitable<json> setup_choose(const Value& request, PipeContext& ctx, const Reply& reply) {
  std::optional<std::string> recipe;
  if (const Value* r = present(request, "recipe")) {
    if (r->kind != Kind::String) co_return reply.bad("\"recipe\" must be a recipe id or null.");
    // An unknown id is refused before the job starts. A null or absent recipe skips this test and
    // is passed on as an empty choice.
    if (!ctx.hub->has_setup_recipe(r->string)) co_return reply.bad("The runner doesn't know that recording program.");
    recipe = r->string;
  }
  // Copies the recipe, as it is needed again after the job.
  auto job = [config = ctx.config_path, recipe] { return state::run_daw_choice_request(config, recipe); };
  auto done = co_await async::run_blocking(std::move(job));
  if (!done) co_return reply.error("busy", kCouldNotFinish);
  if (!*done) co_return reply.error(done->error().code, done->error().message);
  // Only reached when the job succeeded, so a failed one leaves the hub's choice as it was.
  ctx.hub->set_setup_choice(std::move(recipe));
  co_return reply.ok();
}

// pair_start's arguments, or the refusal.
std::variant<PairStart, json> pair_start_command(const Value& request, const Reply& reply) {
  PairStart cmd;
  const Value* server = present(request, "server");
  if (!is_text(server) || !not_blank(server->string)) return reply.bad("pair_start needs a \"server\" address.");
  cmd.server = std::string(text::trim_white_space(server->string));
  if (const Value* name = present(request, "device_name")) {
    // Trimming serves only the test here: " Room " is stored with its spaces, while a name of
    // spaces alone is refused.
    if (!is_text(name) || !not_blank(name->string)) return reply.bad("\"device_name\" must be a non-empty string.");
    cmd.device_name = name->string;
  }
  if (const Value* file = present(request, "token_file")) {
    // An absolute path on this system begins with "/".
    if (!is_text(file) || !file->string.starts_with('/')) return reply.bad("\"token_file\" must be an absolute file path.");
    cmd.token_file = std::filesystem::path(file->string);
  }
  if (const Value* consume = present(request, "consume_token_file")) {
    if (consume->kind != Kind::Bool) return reply.bad("\"consume_token_file\" must be true or false.");
    cmd.consume_token_file = consume->boolean;
  }
  // Tested once both fields are read, so their order in the request does not matter. A false flag
  // without a file is accepted.
  if (cmd.consume_token_file && !cmd.token_file) return reply.bad("\"consume_token_file\" needs a \"token_file\".");
  return cmd;
}

}  // namespace

json snapshot_reply(const RequestId& id, const status::StatusHub& hub) {
  json snap;
  try {
    // Taking and serializing the snapshot are both inside the try, so a standard exception from
    // either gives null in place of the snapshot and does not reach the caller.
    snap = status::serialize_snapshot(hub.get_snapshot());
  } catch (const std::exception&) {
    snap = nullptr;
  }
  return add_request_id(std::move(snap), id);
}

// Takes the line by value so the coroutine owns its text across suspensions. Each path ends in
// exactly one reply, and the checks run from the outside in: valid JSON, an object, a text
// command, then that command's own arguments.
asio::awaitable<json> handle_socket_command(std::string line, PipeContext& ctx, Subscription& subscription) {
  // Used for the two refusals that come before an id can be read.
  const RequestId no_id;
  auto parsed = lk::json::parse_strict(line);
  if (!parsed) co_return error_reply(no_id, kBadRequest, "That was not valid JSON.");
  const Value& request = *parsed;
  if (request.kind != Kind::Object) co_return error_reply(no_id, kBadRequest, "Each line must be a JSON object.");
  RequestId id;
  // Any JSON value may serve as an id and is echoed as it came; null counts as no id.
  if (const Value* v = present(request, "id")) id = to_writer_value(*v);
  const Reply reply{id};
  const Value* cmd_value = request.find("cmd");
  if (!is_text(cmd_value)) co_return reply.bad("Missing \"cmd\".");
  // A view into the parsed request, which stays in this frame until the reply is returned.
  const std::string_view cmd = cmd_value->string;
  status::StatusHub& hub = *ctx.hub;

  if (cmd == "hello") {
    json hello{{"t", "hello"}, {"v", 1}, {"runner_version", status::runner_version()}};
    co_return add_request_id(std::move(hello), id);
  }
  if (cmd == "snapshot") co_return snapshot_reply(id, hub);
  if (cmd == "subscribe") {
    // Snapshot and stream come from one call; with two calls a change could fall between them and
    // be missed.
    auto [snap, events] = hub.subscribe_events();
    // Handed over before serializing, so the caller gets the events even when the snapshot turns
    // into null.
    subscription.emplace(std::move(events));
    json out;
    try {
      out = status::serialize_snapshot(snap);
    } catch (const std::exception&) {
      out = nullptr;
    }
    co_return add_request_id(std::move(out), id);
  }
  if (cmd == "pause" || cmd == "resume") {
    hub.set_paused(cmd == "pause");
    co_return reply.ok();
  }
  if (cmd == "rescan") {
    hub.raise_signal(status::WakeSignal::Rescan);
    co_return reply.ok();
  }
  if (cmd == "check_updates") {
    hub.raise_signal(status::WakeSignal::CheckUpdates);
    co_return reply.ok();
  }
  if (cmd == "retry_now") {
    // The hub decides whether there is anything to retry; a false result becomes the refusal.
    if (!hub.request_retry()) co_return reply.error("nothing_to_retry", "Nothing is waiting to be retried.");
    co_return reply.ok();
  }
  if (cmd == "session_skip") {
    if (!hub.request_session_skip())
      co_return reply.error("nothing_to_skip", "There is no saved session waiting to be sent.");
    co_return reply.ok();
  }
  if (cmd == "older_send" || cmd == "older_skip") co_return older_decision(request, cmd == "older_send", hub, reply);
  if (cmd == "update_now") {
    auto started = hub.request_update_now();
    if (!started) co_return reply.error(started.error().code, started.error().message);
    co_return reply.ok();
  }

  constexpr std::string_view kNoLink = "Larkspire has not found Bitwig on this computer.";
  status::LinkCommand link{};
  if (link_command_code(cmd, link)) {
    // The name was recognised first, so a known link command without a link gets this refusal and
    // not unknown_cmd.
    if (!hub.get_snapshot().program_link) co_return reply.error("no_program_link", kNoLink);
    hub.queue_link_command(link);
    co_return reply.ok();
  }
  if (cmd == "bitwig_trial" || cmd == "bitwig_export") {
    // Tests a different part of the snapshot from the link commands above, though the refusal is
    // the same.
    if (!hub.get_snapshot().bitwig) co_return reply.error("no_program_link", kNoLink);
    if (cmd == "bitwig_trial") {
      const Value* yes = request.find("yes");
      if (!yes || yes->kind != Kind::Bool) co_return reply.bad("bitwig_trial needs \"yes\": true or false.");
      hub.queue_bitwig_request(status::TrialAnswer{yes->boolean});
    } else {
      const Value* name = request.find("name");
      // The limit counts bytes, not characters: 100 two-byte letters fit, 101 do not.
      if (!is_text(name) || name->string.empty() || name->string.size() > 200)
        co_return reply.bad("bitwig_export needs the project's \"name\".");
      hub.queue_bitwig_request(status::ExportName{name->string});
    }
    co_return reply.ok();
  }
  if (cmd == "soundcheck_confirm" || cmd == "soundcheck_skip" || cmd == "soundcheck_retry") {
    if (!hub.get_snapshot().sound_check) co_return reply.error("no_sound_check", "There is no sound check going on.");
    // Confirm is the default, so soundcheck_confirm needs no branch below. Confirm and retry both
    // leave the track at 0.
    std::uint32_t kind = status::SoundCommand::Confirm;
    std::uint32_t track = 0;
    if (cmd == "soundcheck_skip") {
      const Value* t = request.find("track");
      // Allows 0 to 4095, so the narrowing cast below loses nothing. A track of -1 is refused by
      // its kind, 4096 by the limit.
      if (!t || t->kind != Kind::Unsigned || t->unsigned_number > 4095)
        co_return reply.bad("soundcheck_skip needs a track number.");
      kind = status::SoundCommand::Skip;
      track = static_cast<std::uint32_t>(t->unsigned_number);
    } else if (cmd == "soundcheck_retry") {
      kind = status::SoundCommand::Retry;
    }
    hub.queue_sound_check_command(kind, track);
    co_return reply.ok();
  }
  if (cmd == "watch_add" || cmd == "watch_remove") {
    json out = co_await watch_change(request, cmd == "watch_add", ctx, reply);
    co_return out;
  }
  if (cmd == "setup_choose") {
    json out = co_await setup_choose(request, ctx, reply);
    co_return out;
  }
  if (cmd == "pair_start" || cmd == "pair_cancel" || cmd == "confirm_band") {
    // Already the whole command for pair_cancel, which takes no arguments; the other two replace
    // it below.
    ServiceCommand command = PairCancel{};
    if (cmd == "pair_start") {
      auto checked = pair_start_command(request, reply);
      // The variant holds either a finished refusal, returned as it is, or the checked command.
      if (auto* refused = std::get_if<json>(&checked)) co_return std::move(*refused);
      command = std::move(std::get<PairStart>(checked));
    } else if (cmd == "confirm_band") {
      const Value* yes = request.find("yes");
      if (!yes || yes->kind != Kind::Bool) co_return reply.bad("confirm_band needs \"yes\": true or false.");
      command = ConfirmBand{yes->boolean};
    }
    // Suspends until the service core answers, drops the slot or the time limit passes; a closed
    // channel returns at once.
    json out = co_await forward_service_command(std::move(command), ctx.commands, id, *ctx.clock);
    co_return out;
  }
  // Reached only when no comparison above matched; the refusal still carries the request's id.
  co_return reply.error("unknown_cmd", "The runner does not know that command.");
}

}  // namespace lk::ipc
