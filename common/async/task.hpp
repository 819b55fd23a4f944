// Spawned tasks with a join handle.
//
// `spawn(executor, awaitable)` starts the coroutine as a task of its own (on its own strand
// of the executor) and returns a `JoinHandle`. The task's output arrives on a one-shot
// channel, so a select can wait for it beside other branches (`JoinBranch`). `abort()` asks
// the task to end at its next wait (asio cancellation); dropping the handle lets the task run
// on unobserved. A task that ends with an exception (including being aborted) is joined as an
// error value (`join`); the exception itself is kept for `until_stopped`, which hands it on
// unchanged.
//
// Thread-safety: a handle is used by one thread at a time; `abort` may race the task freely.
#pragma once

#include <exception>
#include <stdexcept>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "common/async/oneshot.hpp"
#include "common/async/select.hpp"
#include "common/error/error.hpp"

namespace lk::async {

// void as a value.
template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// What a task ended with: its output, or the exception it ended with.
template <class T>
struct TaskOutcome {
  std::optional<Stored<T>> value;
  std::exception_ptr error;
};

namespace detail {
struct TaskControl;
std::shared_ptr<TaskControl> start_task(const asio::any_io_executor& ex, asio::awaitable<void> body);
void abort_task(const std::shared_ptr<TaskControl>& control);
// "task was cancelled" for an aborted task, else "task failed: <what>".
Error task_error(const std::exception_ptr& e);

template <class T>
asio::awaitable<void> run_task(asio::awaitable<T> body, OneshotSender<TaskOutcome<T>> tx) {
  TaskOutcome<T> out;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      out.value.emplace();
    } else {
      out.value.emplace(co_await std::move(body));
    }
  } catch (...) {
    out.error = std::current_exception();
  }
  tx.send(std::move(out));
}
}  // namespace detail

template <class T>
class JoinHandle {
 public:
  void abort() { detail::abort_task(control_); }
  OneshotReceiver<TaskOutcome<T>>& receiver() { return rx_; }

 private:
  template <class U>
  friend JoinHandle<U> spawn(const asio::any_io_executor& ex, asio::awaitable<U> body);
  JoinHandle(std::shared_ptr<detail::TaskControl> c, OneshotReceiver<TaskOutcome<T>> rx)
      : control_(std::move(c)), rx_(std::move(rx)) {}

  std::shared_ptr<detail::TaskControl> control_;
  OneshotReceiver<TaskOutcome<T>> rx_;
};

template <class T>
JoinHandle<T> spawn(const asio::any_io_executor& ex, asio::awaitable<T> body) {
  auto [tx, rx] = oneshot_channel<TaskOutcome<T>>();
  auto control = detail::start_task(ex, detail::run_task<T>(std::move(body), std::move(tx)));
  return JoinHandle<T>(std::move(control), std::move(rx));
}

// A select branch that finishes when the task ends. `outcome()` is what it ended with (an
// error for an exception, or for a task that its executor dropped unrun); `take_raw()` keeps
// the exception itself.
template <class T>
class JoinBranch final : public Branch {
 public:
  explicit JoinBranch(JoinHandle<T>& h) : inner_(h.receiver()) {}
  Poll poll() override { return inner_.poll(); }
  void subscribe(const WakerPtr& w) override { inner_.subscribe(w); }
  void unsubscribe(const Waker* w) override { inner_.unsubscribe(w); }

  TaskOutcome<T> take_raw() {
    auto o = inner_.take();
    if (!o) return {std::nullopt, std::make_exception_ptr(std::runtime_error("task was dropped unrun"))};
    return std::move(*o);
  }
  Result<Stored<T>> outcome() {
    auto o = take_raw();
    if (o.value) return std::move(*o.value);
    return std::unexpected(detail::task_error(o.error));
  }

 private:
  OneshotBranch<TaskOutcome<T>> inner_;
};

// Waits for the task to end: its output, or how it failed.
template <class T>
asio::awaitable<Result<Stored<T>>> join(JoinHandle<T>& h) {
  JoinBranch<T> b(h);
  co_await select(b);
  co_return b.outcome();
}

}  // namespace lk::async
