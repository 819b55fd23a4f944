#include "runner/status/waits.hpp"

namespace lk::status {

asio::awaitable<RetryWaitEnd> wait_retry_or_timeout(async::Clock::duration wait, StatusHub& hub,
                                                    async::StopReceiver& stop, async::Clock& clock) {
  // A new receiver has seen the current value: only a raise from now on cuts the wait short.
  auto retry = hub.watch_signal(WakeSignal::Retry);
  async::StopReceiver stop_copy = stop;
  const async::WakeEnd end = co_await async::wait_stop_wake_or_timer(stop_copy, retry, clock, wait);
  switch (end) {
    case async::WakeEnd::Elapsed:
      co_return RetryWaitEnd::Elapsed;
    case async::WakeEnd::Woken:
    case async::WakeEnd::WakeClosed:
      co_return RetryWaitEnd::RetryRequested;
    case async::WakeEnd::Stopped:
      break;
  }
  co_return RetryWaitEnd::StopRequested;
}

asio::awaitable<bool> wait_while_paused(StatusHub& hub, async::StopReceiver& stop) {
  if (!hub.paused_signal().get()) co_return false;
  hub.set_state(RunnerState::Paused);
  auto paused = hub.paused_signal();
  async::StopReceiver stop_copy = stop;
  for (;;) {
    if (!paused.get_and_mark_seen()) break;
    const ChangeOrStop end = co_await select_stop_or_change(paused, stop_copy);
    if (end == ChangeOrStop::StopRequested) co_return true;
    if (end == ChangeOrStop::Closed) break;
  }
  // Resumed: set_paused(false) has normally restored the state already, then this does nothing.
  hub.leave_paused_state();
  co_return false;
}

}  // namespace lk::status
