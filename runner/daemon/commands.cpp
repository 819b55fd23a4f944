/*
 * Answers pairing commands that arrive once pairing is done: a start or a confirmation gets an
 * error, while any other command gets the default-constructed answer, which counts as success.
 */
#include "runner/daemon/commands.hpp"

namespace lk::daemon {

void reply_already_paired(ServiceMessage message) {
  CommandReply answer;
  if (std::holds_alternative<PairStart>(message.command)) {
    answer = std::unexpected(state::WatchError{"already_paired", "This computer is already paired. Unpair it first."});
  } else if (std::holds_alternative<ConfirmBand>(message.command)) {
    answer = std::unexpected(state::WatchError{std::string(state::kBadRequest),
                                               "There is no pairing waiting to be confirmed."});
  }
  message.reply.send(std::move(answer));
}

}  // namespace lk::daemon
