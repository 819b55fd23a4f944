/*
 * Starts, cancels and reports tasks for the templates in the header, which hand over a body that
 * already sends its own outcome. The handle and the running task share one TaskControl, which
 * lives until both let go.
 */
#include "common/async/task.hpp"

#include <stdexcept>
#include <system_error>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/strand.hpp>

namespace lk::async::detail {

// The task's own strand and its cancellation signal. Emitting the signal and the task's own
// steps both run on the strand, as asio's cancellation slots require.
struct TaskControl {
  explicit TaskControl(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
};

std::shared_ptr<TaskControl> start_task(const asio::any_io_executor& ex, asio::awaitable<void> body) {
  auto control = std::make_shared<TaskControl>(ex);
  // The handler's copy of control keeps the signal alive after the handle is dropped. It ignores
  // the exception because run_task has caught the body's own and sent it on.
  asio::co_spawn(control->strand, std::move(body),
                 asio::bind_cancellation_slot(control->signal.slot(), [control](std::exception_ptr) {}));
  return control;
}

void abort_task(const std::shared_ptr<TaskControl>& control) {
  // Terminal is the cancellation type that a co_spawned coroutine accepts by default.
  asio::dispatch(control->strand, [control] { control->signal.emit(asio::cancellation_type::terminal); });
}

Error task_error(const std::exception_ptr& e) {
  try {
    // A null pointer skips the rethrow and ends as plain "task failed".
    if (e) std::rethrow_exception(e);
  } catch (const std::system_error& err) {
    if (err.code() == asio::error::operation_aborted) return Error("task was cancelled");
    return Error(std::string("task failed: ") + err.what());
  } catch (const std::exception& err) {
    return Error(std::string("task failed: ") + err.what());
  } catch (...) {
  }
  return Error("task failed");
}

}  // namespace lk::async::detail
