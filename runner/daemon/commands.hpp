// The service-command channel as the service core reads it: pairing commands forwarded from
// the pipe, each with a one-shot reply slot for success or a `WatchError`.
//
// The pairing gate takes messages from the receiver until the band is confirmed, then the
// main loop, which answers every one with `reply_already_paired`. Each message is answered at
// most once; a slot dropped unanswered is the pipe's "did not answer in time" reply.
//
// NOTE: these are the shapes the pipe's forwarding defines; this header stands in for it until
// the pipe lands and then only re-exports the pipe's names.
//
// Thread-safety: senders from any thread; the receiver belongs to the service's own task.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "common/async/mpsc.hpp"
#include "common/async/oneshot.hpp"
#include "runner/state/settings.hpp"

namespace lk::daemon {

struct PairStart {
  std::string server;                       // trimmed, not blank
  std::optional<std::string> device_name;   // not blank when given
  std::optional<std::filesystem::path> token_file;  // absolute
  bool consume_token_file = false;          // only with a token file
};
struct PairCancel {};
struct ConfirmBand {
  bool yes = false;
};
using ServiceCommand = std::variant<PairStart, PairCancel, ConfirmBand>;

using CommandReply = state::WatchResult<>;
struct ServiceMessage {
  ServiceCommand command;
  async::OneshotSender<CommandReply> reply;
};

using CommandSender = async::MpscSender<ServiceMessage>;
using CommandReceiver = async::MpscReceiver<ServiceMessage>;

// The main loop's answer: PairStart already_paired, PairCancel success, ConfirmBand
// bad_request "There is no pairing waiting to be confirmed.".
void reply_already_paired(ServiceMessage message);

}  // namespace lk::daemon
