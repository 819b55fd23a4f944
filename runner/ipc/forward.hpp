// Pairing commands forwarded from the pipe to the service core.
//
// The pairing state belongs to the service core (its pairing gate, later its main loop), so the
// pipe only checks a pairing command's arguments and sends it as a `ServiceMessage` (the
// command and the sending end of a one-shot reply slot) on the service-command channel, an
// unbounded queue whose one receiver is the service core. `forward_service_command` turns the
// answer into the reply line:
// - success: ok; a `WatchError`: an error reply with its code and message;
// - no answer within 10 s of the send (on the given clock), or the slot dropped unanswered:
//   busy "The runner did not answer in time." (a late answer is discarded; what the core does
//   with the command is not undone);
// - the receiver gone (the service is ending): busy "The runner is shutting down." at once.
// Every reply carries the request's id. `reply_already_paired` is the main loop's answer once
// the device is paired and its band confirmed.
//
// Thread-safety: senders may be copied to any task; the receiver is the service core's.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "common/async/clock.hpp"
#include "common/async/mpsc.hpp"
#include "common/async/oneshot.hpp"
#include "runner/ipc/replies.hpp"
#include "runner/state/settings.hpp"

namespace lk::ipc {

// pair_start: server trimmed and not blank; device_name not blank, as sent; token_file an
// absolute path; consume_token_file only together with a token file.
struct PairStart {
  std::string server;
  std::optional<std::string> device_name;
  std::optional<std::filesystem::path> token_file;
  bool consume_token_file = false;
  friend bool operator==(const PairStart&, const PairStart&) = default;
};
struct PairCancel {
  friend bool operator==(const PairCancel&, const PairCancel&) = default;
};
struct ConfirmBand {
  bool yes = false;
  friend bool operator==(const ConfirmBand&, const ConfirmBand&) = default;
};
using ServiceCommand = std::variant<PairStart, PairCancel, ConfirmBand>;

using ServiceAnswer = state::WatchResult<>;

struct ServiceMessage {
  ServiceCommand command;
  async::OneshotSender<ServiceAnswer> reply;
};
using ServiceSender = async::MpscSender<ServiceMessage>;
using ServiceReceiver = async::MpscReceiver<ServiceMessage>;

inline constexpr async::Clock::duration kForwardTimeout = std::chrono::seconds(10);

asio::awaitable<nlohmann::json> forward_service_command(ServiceCommand command, ServiceSender& commands,
                                                        RequestId id, async::Clock& clock);

// PairStart: already_paired "This computer is already paired. Unpair it first."; PairCancel:
// success; ConfirmBand: bad_request "There is no pairing waiting to be confirmed.". An answer
// nobody waits for any more is dropped.
void reply_already_paired(ServiceMessage message);

}  // namespace lk::ipc
