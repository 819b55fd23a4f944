#include "common/async/blocking.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>

#include "common/async/select.hpp"

namespace lk::async {

struct BlockingLane::State {
  std::mutex mu;
  std::condition_variable wake;
  std::deque<std::move_only_function<void()>> jobs;
  bool started = false;
  bool closed = false;

  // The lane's thread: every job handed over, then the end once the lane is dropped.
  static void run(std::shared_ptr<State> s) {
    std::unique_lock lock(s->mu);
    for (;;) {
      s->wake.wait(lock, [&] { return s->closed || !s->jobs.empty(); });
      if (s->jobs.empty()) return;
      auto job = std::move(s->jobs.front());
      s->jobs.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // what the job held goes before the next wait
      lock.lock();
    }
  }
};

BlockingLane::BlockingLane() : state_(std::make_shared<State>()) {}

BlockingLane::~BlockingLane() {
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  state_->wake.notify_one();
}

void BlockingLane::post(std::move_only_function<void()> job) {
  std::lock_guard lock(state_->mu);
  state_->jobs.push_back(std::move(job));
  if (!state_->started) {
    state_->started = true;
    std::thread(&State::run, state_).detach();
  }
  state_->wake.notify_one();
}

namespace detail {

void post_blocking(std::move_only_function<void()> job, bool dedicated) {
  if (dedicated) {
    std::thread([job = std::move(job)]() mutable { job(); }).detach();
    return;
  }
  static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  // asio handlers must be copyable in this version: keep the job behind a shared pointer.
  auto shared = std::make_shared<std::move_only_function<void()>>(std::move(job));
  asio::post(pool, [shared] { (*shared)(); });
}

}  // namespace detail

asio::awaitable<void> await_uncancellable(Branch& branch) {
  for (;;) {
    try {
      co_await select(branch);
      co_return;
    } catch (const std::system_error& e) {
      if (e.code() != asio::error::operation_aborted) throw;
    }
  }
}

}  // namespace lk::async
