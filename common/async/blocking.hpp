// Blocking work from coroutines: `co_await run_blocking(f)`.
//
// `run_blocking(f)` runs `f()` on the process's blocking pool (a fixed set of threads apart
// from the async runtime) and resumes the caller with its outcome as a value: a `Result<X>`
// that `f` returns is handed back as it is, any other return value `R` as `Result<R>`, and an
// exception thrown by `f` becomes an error ("blocking work failed: <what>"); nothing is thrown
// into the caller. `run_blocking_dedicated(f)` runs `f` on a thread of its own, for steps that
// can block for minutes and must not starve the pool. `start_blocking(f)` starts `f` at once
// and is waited for later (below). `spawn_blocking(job)` hands a job to the pool and returns at
// once, for work nobody waits for. The same calls taking a `BlockingLane` run `f` on that
// lane's thread instead of the pool.
//
// The caller always waits until `f` has finished, even when its own task is cancelled
// meanwhile (the cancellation then takes effect at the caller's next wait), so `f` may safely
// use what the caller owns.
//
// g++ 12: name the function object before the co_await (`auto work = [..] {..};
// co_await run_blocking(std::move(work));`). A lambda with captures written inside the co_await
// expression itself is destroyed twice by that compiler.
//
// Thread-safety: `f` runs on another thread; whatever it shares must be safe for that. A lane
// may be posted to from any thread.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include "common/async/oneshot.hpp"
#include "common/async/wake.hpp"
#include "common/error/error.hpp"

namespace lk::async {

template <class R>
struct BlockingResultOf {
  using type = Result<R>;
};
template <class X>
struct BlockingResultOf<Result<X>> {
  using type = Result<X>;
};
template <class F>
using BlockingResult = typename BlockingResultOf<std::invoke_result_t<F&>>::type;

// A thread of its own that runs blocking work one job at a time, in the order handed over:
// for a run of steps that should stay on one thread. Requests on one connection are the case
// in point: sent from whichever pool thread is free, each one wakes the peer and lands the
// socket's work on another core, which cost a large transfer up to a fifth of its speed.
// The thread starts with the first job. Dropping the lane does not wait: its thread runs the
// jobs already handed over, then ends. Nothing joins that thread, so a job on it hands work to
// nothing the process tears down at exit, such as the blocking pool (post from the thread that
// drops the lane instead).
class BlockingLane {
 public:
  BlockingLane();
  ~BlockingLane();
  BlockingLane(const BlockingLane&) = delete;
  BlockingLane& operator=(const BlockingLane&) = delete;

  void post(std::move_only_function<void()> job);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

namespace detail {
void post_blocking(std::move_only_function<void()> job, bool dedicated);
template <class F>
BlockingResult<F> invoke_caught(F& f) noexcept {
  using R = std::invoke_result_t<F&>;
  try {
    if constexpr (std::is_void_v<R>) {
      f();
      return {};
    } else {
      return f();
    }
  } catch (const std::exception& e) {
    return fail(std::string("blocking work failed: ") + e.what());
  } catch (...) {
    return fail("blocking work failed with an unknown exception");
  }
}
}  // namespace detail

// Waits for one branch and does not let an asio cancellation of the calling task cut the
// wait short. The caller turns asio's throw-if-cancelled off around it (a cancelled
// coroutine throws on entering any awaitable); once it is back on, the caller's next wait
// throws as usual.
asio::awaitable<void> await_uncancellable(Branch& branch);

// Blocking work started now and waited for later, so that it runs while the caller waits for
// something else: `auto job = start_blocking(f);` ... `auto out = co_await job.wait();` gives
// what `run_blocking(f)` would. The work runs to its end even when the job is dropped without
// a wait (its outcome is then discarded), so `f` must own or share what it uses. One wait per
// job; the job must outlive it.
template <class T>
class BlockingJob {
 public:
  explicit BlockingJob(OneshotReceiver<T> rx) : rx_(std::move(rx)) {}

  asio::awaitable<T> wait() {
    const bool throw_before = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    OneshotBranch<T> b(rx_);
    co_await await_uncancellable(b);
    co_await asio::this_coro::throw_if_cancelled(throw_before);
    auto out = b.take();
    if (!out) co_return fail("the blocking pool stopped before the work ran");
    co_return std::move(*out);
  }

 private:
  OneshotReceiver<T> rx_;
};

namespace detail {
// `f` wrapped to hand its outcome to the returned job; `post` runs the wrapper somewhere.
template <class F, class Post>
BlockingJob<BlockingResult<F>> start_with(F f, Post post) {
  auto [tx, rx] = oneshot_channel<BlockingResult<F>>();
  post([f = std::move(f), tx = std::move(tx)]() mutable { tx.send(detail::invoke_caught(f)); });
  return BlockingJob<BlockingResult<F>>(std::move(rx));
}
}  // namespace detail

template <class F>
BlockingJob<BlockingResult<F>> start_blocking_on(F f, bool dedicated) {
  return detail::start_with(std::move(f), [dedicated](std::move_only_function<void()> job) {
    detail::post_blocking(std::move(job), dedicated);
  });
}

template <class F>
BlockingJob<BlockingResult<F>> start_blocking(BlockingLane& lane, F f) {
  return detail::start_with(std::move(f), [&lane](std::move_only_function<void()> job) { lane.post(std::move(job)); });
}

template <class F>
asio::awaitable<BlockingResult<F>> run_blocking(BlockingLane& lane, F f) {
  auto job = start_blocking(lane, std::move(f));
  auto out = co_await job.wait();
  co_return out;
}

template <class F>
BlockingJob<BlockingResult<F>> start_blocking(F f) {
  return start_blocking_on(std::move(f), false);
}

template <class F>
asio::awaitable<BlockingResult<F>> run_blocking_on(F f, bool dedicated) {
  auto job = start_blocking_on(std::move(f), dedicated);
  auto out = co_await job.wait();
  co_return out;
}

// Runs `job` on the blocking pool and returns at once, without waiting for it or its outcome.
inline void spawn_blocking(std::move_only_function<void()> job) { detail::post_blocking(std::move(job), false); }

template <class F>
asio::awaitable<BlockingResult<F>> run_blocking(F f) {
  return run_blocking_on(std::move(f), false);
}

template <class F>
asio::awaitable<BlockingResult<F>> run_blocking_dedicated(F f) {
  return run_blocking_on(std::move(f), true);
}

}  // namespace lk::async
