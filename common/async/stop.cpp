/*
 * Builds the stop signal and the waits on it from a watch channel and select; raising sends true,
 * which StopBranch looks for at each poll.
 */
#include "common/async/stop.hpp"


namespace lk::async {

StopSignal make_stop_signal() {
  auto [tx, rx] = watch_channel(false);
  return StopSignal{std::make_shared<StopSender>(std::move(tx)), std::move(rx)};
}

void raise_stop(StopSender& sender) { sender.send(true); }

asio::awaitable<void> wait_for_stop(StopReceiver& stop) {
  StopBranch b(stop);
  co_await select(b);
}

asio::awaitable<SleepEnd> until_stopped(Clock& clock, Clock::duration d, StopReceiver& stop) {
  SleepBranch sleep(clock, d);
  StopBranch stopped(stop);
  const std::size_t won = co_await select(sleep, stopped);
  // StopBranch never reports Disabled, so kAllDisabled cannot arrive here.
  co_return won == 0 ? SleepEnd::Elapsed : SleepEnd::Stopped;
}

ExitCodeCell make_exit_code_cell() { return std::make_shared<std::atomic<std::uint32_t>>(0); }

// The cell and the sender are held by value, so they live through the pause; the clock is only
// borrowed.
asio::awaitable<void> end_with_code(ExitCodeCell cell, std::uint32_t code, std::shared_ptr<StopSender> stop,
                                    Clock& clock) {
  cell->exchange(code);
  co_await sleep_for(clock, kStopPause);
  raise_stop(*stop);
}

}  // namespace lk::async
