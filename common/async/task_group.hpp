// The tasks of one run, ended in one place.
//
// Each task joins the group with how the end of the run treats it:
// - `End::Abort`: aborted by `abort_all` and never waited for (it ends at its next wait);
// - `End::AbortAndJoin`: aborted by `abort_all`, and `join_all` waits for it, so a step it has
//   under way finishes before the group's owner goes on;
// - `End::Join`: never aborted; it ends on its own once what feeds it is closed, and
//   `join_all` waits for it.
// `abort_all` asks the tasks in the order they joined; `join_all` waits for them in that order
// and drops their outcomes (an aborted task's cancellation is its expected end). The owner
// closes what the `Join` tasks read between the two calls. A group dropped without them leaves
// its tasks running on, as a dropped `JoinHandle` does.
//
// Thread-safety: one owner at a time, like the handles it holds.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "common/async/task.hpp"

namespace lk::async {

class TaskGroup {
 public:
  enum class End { Abort, AbortAndJoin, Join };

  void add(JoinHandle<void> task, End end);
  // Starts `body` as a task of its own (`async::spawn`) and adds it.
  void spawn(const asio::any_io_executor& ex, asio::awaitable<void> body, End end);

  void abort_all();
  asio::awaitable<void> join_all();

  std::size_t size() const { return tasks_.size(); }

 private:
  struct Member {
    JoinHandle<void> task;
    End end;
  };
  std::vector<Member> tasks_;
};

}  // namespace lk::async
