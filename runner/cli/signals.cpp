/*
 * Turns the first of a set of process signals into a raised stop. Both public functions go through
 * `watch`, which registers the signals, starts one asynchronous wait and hands back a
 * `SignalWatch` sharing the same state.
 */
#include "runner/cli/signals.hpp"

#include <csignal>
#include <initializer_list>
#include <mutex>

#include <asio/signal_set.hpp>
#include <spdlog/spdlog.h>

#include "common/log/log.hpp"
#include "runner/cli/logging.hpp"

namespace lk::cli {

struct SignalWatch::State {
  // An asio signal set must not be used from several threads at once, so this guards starting the
  // wait against `cancel`.
  std::mutex mu;
  asio::signal_set set;
  explicit State(const asio::any_io_executor& ex) : set(ex) {}
};

namespace {

SignalWatch watch(const asio::any_io_executor& ex, std::shared_ptr<async::StopSender> sender,
                  std::initializer_list<int> signals, bool log_it) {
  auto state = std::make_shared<SignalWatch::State>(ex);
  bool installed = true;
  for (int s : signals) {
    std::error_code ec;
    state->set.add(s, ec);
    if (ec) installed = false;
  }
  auto raise = [sender, log_it] {
    if (log_it) log::logger(kProcessTarget).info("signal received, shutting down");
    async::raise_stop(*sender);
  };
  // One signal that cannot be registered is enough to raise the stop; no wait is started then, so
  // a later `cancel` finds nothing pending.
  if (!installed) {
    raise();
    return SignalWatch(state);
  }
  std::lock_guard lock(state->mu);
  // The handler holds `state`, so the set outlives a dropped `SignalWatch` while the wait is
  // pending. The wait is not renewed after a signal.
  state->set.async_wait([state, raise](const std::error_code& ec, int) {
    // `cancel` completes the wait with this error, which must not count as a signal.
    if (ec == asio::error::operation_aborted) return;
    raise();
  });
  return SignalWatch(state);
}

}  // namespace

void SignalWatch::cancel() {
  std::lock_guard lock(state_->mu);
  std::error_code ignored;
  state_->set.cancel(ignored);
}

SignalWatch watch_ctrl_c(const asio::any_io_executor& ex, std::shared_ptr<async::StopSender> sender) {
  return watch(ex, std::move(sender), {SIGINT}, false);
}

SignalWatch watch_console_signals(const asio::any_io_executor& ex, std::shared_ptr<async::StopSender> sender) {
  return watch(ex, std::move(sender), {SIGINT, SIGTERM, SIGHUP}, true);
}

}  // namespace lk::cli
