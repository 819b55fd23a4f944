// The console-signal listeners that raise a stop signal.
//
// `watch_ctrl_c` listens for SIGINT (the commands that stop on Ctrl-C alone: `pair`, the race of
// `status --watch`); `watch_console_signals` for SIGINT, SIGTERM and SIGHUP (`run`), and logs
// "signal received, shutting down" under "larkspire" before it raises the stop. Each installs
// its listener at once, before it returns, so a signal that comes right after is not missed;
// a listener that cannot be installed raises the stop at once. Sending true is one-way; the
// listener task is otherwise left to the process's end. `SignalWatch::cancel` drops the
// listener early (so a test's runtime can run dry).
//
// Thread-safety: the listener runs on the executor given; cancel may be called from any thread.
#pragma once

#include <memory>

#include <asio/any_io_executor.hpp>

#include "common/async/stop.hpp"

namespace lk::cli {

class SignalWatch {
 public:
  struct State;
  explicit SignalWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void cancel();

 private:
  std::shared_ptr<State> state_;
};

SignalWatch watch_ctrl_c(const asio::any_io_executor& ex, std::shared_ptr<async::StopSender> sender);

SignalWatch watch_console_signals(const asio::any_io_executor& ex, std::shared_ptr<async::StopSender> sender);

}  // namespace lk::cli
