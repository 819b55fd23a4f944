// The wait of the service's pairing gate.
//
// `select_pairing_gate_event` is the gate's one wait: it races the stop (the async kit's stop
// signal, common/async/stop.hpp), the gate's tick, the next forwarded command and the end of
// the running pairing task, starting at a random one of the four on every poll:
// - stop: finishes once the stop signal is true; a closed stop channel never does;
// - tick: the gate's interval; disabled while the tick may not be reported (the gate says so
//   while a pairing task runs);
// - command: the next command; once every sender is gone the branch is disabled for this
//   select and the others are still awaited;
// - pairing: the pairing task's result; never ready when no task runs.
// When every branch is disabled the select fails with "all branches are disabled and there is
// no else branch"; the stop branch never is, so the service does not get there.
//
// Thread-safety: the receivers are the gate's own; co_await at once, the arguments are borrowed.
#pragma once

#include <optional>

#include <asio/awaitable.hpp>

#include "common/async/clock.hpp"
#include "common/async/mpsc.hpp"
#include "common/async/select.hpp"
#include "common/async/stop.hpp"
#include "common/async/task.hpp"
#include "common/error/error.hpp"

namespace lk::daemon {

template <class Cmd, class PairingOutput>
struct GateEvent {
  enum class Kind { Stop, Tick, Command, Pairing };
  Kind kind = Kind::Stop;
  std::optional<Cmd> command;  // with Command
  std::optional<Result<async::Stored<PairingOutput>>> pairing;  // with Pairing: its output, or how it failed
};

template <class Command, class PairingOutput>
asio::awaitable<Result<GateEvent<Command, PairingOutput>>> select_pairing_gate_event(
    async::StopReceiver& stop, async::Interval& tick, async::MpscReceiver<Command>& commands,
    async::JoinHandle<PairingOutput>* pairing, bool tick_allowed) {
  using Event = GateEvent<Command, PairingOutput>;
  async::StopBranch stop_branch(stop);
  async::TickBranch tick_inner(tick);
  async::MaybeBranch tick_branch(tick_inner, tick_allowed);
  async::RecvBranch<Command> command_branch(commands, /*disable_when_closed=*/true);
  async::NeverBranch no_task;
  std::optional<async::JoinBranch<PairingOutput>> task_branch;
  if (pairing) task_branch.emplace(*pairing);
  async::Branch& pairing_branch = task_branch ? static_cast<async::Branch&>(*task_branch) : no_task;

  const std::size_t won = co_await async::select(stop_branch, tick_branch, command_branch, pairing_branch);
  Event ev;
  switch (won) {
    case 0: ev.kind = Event::Kind::Stop; break;
    case 1: ev.kind = Event::Kind::Tick; break;
    case 2:
      ev.kind = Event::Kind::Command;
      ev.command = command_branch.take();
      break;
    case 3:
      ev.kind = Event::Kind::Pairing;
      ev.pairing = task_branch->outcome();
      break;
    default: co_return fail("all branches are disabled and there is no else branch");
  }
  co_return ev;
}

}  // namespace lk::daemon
