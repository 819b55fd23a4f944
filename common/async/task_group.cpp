/*
 * Keeps tasks in one list that aborting and joining both walk, each skipping one End.
 */
#include "common/async/task_group.hpp"

namespace lk::async {

void TaskGroup::add(JoinHandle<void> task, End end) { tasks_.push_back(Member{std::move(task), end}); }

void TaskGroup::spawn(const asio::any_io_executor& ex, asio::awaitable<void> body, End end) {
  add(async::spawn(ex, std::move(body)), end);
}

void TaskGroup::abort_all() {
  for (Member& m : tasks_)
    if (m.end != End::Join) m.task.abort();
}

asio::awaitable<void> TaskGroup::join_all() {
  // Add no task during this wait: growing tasks_ would invalidate the loop's iterators.
  for (Member& m : tasks_)
    if (m.end != End::Abort) (void)co_await join(m.task);
}

}  // namespace lk::async
