#include "common/async/blocking.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>

#include "common/async/select.hpp"

namespace lk::async {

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
