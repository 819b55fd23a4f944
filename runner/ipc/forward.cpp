/*
 * Sends one command to the service core and turns its answer, or the lack of one within the time
 * limit, into a JSON reply. Each message carries its own one-shot slot, so answers to commands
 * waiting side by side cannot be mixed up. A second function answers a message at once from its
 * command type alone.
 */
#include "runner/ipc/forward.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "common/async/select.hpp"

namespace lk::ipc {

asio::awaitable<nlohmann::json> forward_service_command(ServiceCommand command, ServiceSender& commands,
                                                        RequestId id, async::Clock& clock) {
  auto [tx, rx] = async::oneshot_channel<ServiceAnswer>();
  ServiceMessage message{std::move(command), std::move(tx)};
  // Returns before the timer is created, so a closed channel costs no wait.
  if (!commands.send(std::move(message))) co_return error_reply(id, "busy", "The runner is shutting down.");
  async::OneshotBranch<ServiceAnswer> answer(rx);
  async::SleepBranch limit(clock, kForwardTimeout);
  const std::size_t won = co_await async::select(answer, limit);
  std::optional<ServiceAnswer> got;
  if (won == 0) got = answer.take();
  // Empty in two cases: the limit won, or the slot was dropped and there was nothing to take.
  if (!got) co_return error_reply(id, "busy", "The runner did not answer in time.");
  if (!*got) co_return error_reply(id, got->error().code, got->error().message);
  co_return ok_reply(id);
}

void reply_already_paired(ServiceMessage message) {
  ServiceAnswer answer = std::visit(
      [](const auto& c) -> ServiceAnswer {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, PairStart>) {
          return std::unexpected(state::WatchError{"already_paired", "This computer is already paired. Unpair it first."});
        } else if constexpr (std::is_same_v<C, PairCancel>) {
          return {};
        } else {
          // ConfirmBand, whether yes or no.
          return std::unexpected(
              state::WatchError{std::string(state::kBadRequest), "There is no pairing waiting to be confirmed."});
        }
      },
      message.command);
  message.reply.send(std::move(answer));
}

}  // namespace lk::ipc
