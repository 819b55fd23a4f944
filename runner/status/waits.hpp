// The waits that let the upload pipeline obey the user's pause and retry requests while it
// stays stoppable.
//
// - `wait_retry_or_timeout`: the back-off wait between two attempts; ends early when the
//   user asks to retry (a raise of the hub's retry signal after the wait began) or the stop
//   signal comes.
// - `wait_while_paused`: while uploads are paused, shows the state "paused" and holds the
//   caller until the user resumes (then the state goes back to what the upload is doing) or
//   the stop comes (true; the state stays "paused").
// - `select_stop_or_change`: the next change of a watch signal, its close, or the stop.
//
// Every race polls its branches from a random start on each round, so none is favoured.
// Each call makes its own receivers and drops them when it returns or is abandoned; nothing
// is remembered between calls. None of the waits fails.
//
// Thread-safety: run on any task of the async runtime; arguments are borrowed for the wait,
// so co_await the call at once.
#pragma once

// A standard header before asio's: asio picks its frame allocator from a libstdc++ macro it
// reads before including any standard header itself.
#include <cstddef>

#include <asio/awaitable.hpp>

#include "common/async/clock.hpp"
#include "common/async/select.hpp"
#include "common/async/stop.hpp"
#include "common/async/watch.hpp"
#include "runner/status/status.hpp"

namespace lk::status {

enum class RetryWaitEnd {
  Elapsed,         // the whole wait passed
  RetryRequested,  // the retry signal was raised after the wait began, or its sender is gone
  StopRequested,   // the stop signal turned true
};

enum class ChangeOrStop {
  Changed,        // the watched signal got a value this receiver had not seen
  Closed,         // every sender of the watched signal is gone
  StopRequested,  // the stop signal turned true
};

asio::awaitable<RetryWaitEnd> wait_retry_or_timeout(async::Clock::duration wait, StatusHub& hub,
                                                    async::StopReceiver& stop, async::Clock& clock);

// False at once when not paused; else holds until resumed (false) or stopped (true).
asio::awaitable<bool> wait_while_paused(StatusHub& hub, async::StopReceiver& stop);

template <class T>
asio::awaitable<ChangeOrStop> select_stop_or_change(async::WatchReceiver<T>& change,
                                                    async::StopReceiver& stop) {
  async::ChangedBranch<T> changed(change);
  async::StopBranch stopped(stop);
  const std::size_t won = co_await async::select(changed, stopped);
  if (won == 0) co_return changed.closed() ? ChangeOrStop::Closed : ChangeOrStop::Changed;
  co_return ChangeOrStop::StopRequested;
}

}  // namespace lk::status
