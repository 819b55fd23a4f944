// The pipe's command handler: one request line in, exactly one reply value out.
//
// A request is one JSON object with "cmd" (matched exactly) and an optional "id" (any JSON
// value, null meaning none) that comes back unchanged in the reply. The handler answers from
// the status hub, raises its signals, queues requests on its queues, runs the settings
// commands on the blocking pool, or forwards the pairing commands to the service core
// (forward.hpp). Arguments are checked in a fixed order and the first failing check answers,
// with nothing changed; the preconditions on the snapshot (a program link, a Bitwig record, a
// sound check) come before the arguments. A line that is not JSON (including one nested deeper
// than the strict reader's 128 levels) or not an object answers bad_request without "id". No
// request closes the connection.
//
// Settings commands hold the settings lock for their whole change (state/settings.hpp), so two
// changes sent at once on two connections never lose one; a change of the watched folders sets
// the hub's watch list and raises its Reload signal. A settings job that cannot be run to its
// end answers busy "The runner could not finish that. Try again.".
//
// Thread-safety: one call per connection at a time; calls of different connections run
// side by side. The handler holds no lock while it waits.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "common/async/broadcast.hpp"
#include "common/async/clock.hpp"
#include "runner/ipc/forward.hpp"
#include "runner/status/status.hpp"

namespace lk::ipc {

// What every connection shares: the hub, the path of runner.toml, the service-command sender
// and the clock of the 10 s forwarding limit.
struct PipeContext {
  std::shared_ptr<status::StatusHub> hub;
  std::filesystem::path config_path;
  ServiceSender commands;
  async::Clock* clock = &async::system_clock();
};

// The connection's event feed: empty until `subscribe`, then the receiver of the hub's events.
using Subscription = std::optional<async::BroadcastReceiver<status::Event>>;

asio::awaitable<nlohmann::json> handle_socket_command(std::string line, PipeContext& ctx, Subscription& subscription);

// The hub's snapshot as a JSON object (null when it cannot be written) plus the id.
nlohmann::json snapshot_reply(const RequestId& id, const status::StatusHub& hub);

}  // namespace lk::ipc
