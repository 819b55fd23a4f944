#include "common/async/select.hpp"

#include <exception>
#include <functional>
#include <mutex>
#include <random>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/execution_context.hpp>
#include <asio/prefer.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace lk::async {

namespace {

class WaitService;

// One sleep of one select round. It is woken by the primitives (wake), by asio cancellation
// (finish with operation_aborted), or dropped when the execution context shuts down.
class WaitOp final : public Waker, public std::enable_shared_from_this<WaitOp> {
 public:
  using Completion = std::move_only_function<void(std::error_code)>;

  void wake() override { finish({}); }

  void finish(std::error_code ec) {
    Completion done;
    WaitService* service = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (!completion_) {
        // Not armed yet (or finished already): remember the first outcome for arm().
        if (!early_ && !finished_) early_ = ec;
        return;
      }
      done = std::move(completion_);
      completion_ = nullptr;
      service = std::exchange(service_, nullptr);
      finished_ = true;
    }
    forget(service);
    done(ec);
  }

  // Takes the completion; when the op finished before, leaves it and returns the outcome.
  std::optional<std::error_code> arm(WaitService& service, Completion& done);

  // Context shutdown: the completion (and the coroutine behind it) is destroyed unrun.
  void drop() {
    Completion done;
    {
      std::lock_guard lock(mutex_);
      done = std::move(completion_);
      completion_ = nullptr;
      service_ = nullptr;
      finished_ = true;
    }
  }

 private:
  void forget(WaitService* service);

  std::mutex mutex_;
  Completion completion_;
  WaitService* service_ = nullptr;
  std::optional<std::error_code> early_;
  bool finished_ = false;
};

// Keeps the armed waits of one execution context, so that shutting the context down destroys
// the coroutines suspended in them (as asio does with its own pending operations) instead of
// leaving them to a primitive that may outlive the context.
class WaitService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit WaitService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void remember(const std::shared_ptr<WaitOp>& op) {
    std::lock_guard lock(mutex_);
    ops_.emplace(op.get(), op);
  }
  void forget(WaitOp* op) {
    std::shared_ptr<WaitOp> keep;
    std::lock_guard lock(mutex_);
    auto it = ops_.find(op);
    if (it != ops_.end()) {
      keep = std::move(it->second);
      ops_.erase(it);
    }
  }

 private:
  void shutdown() override {
    std::unordered_map<WaitOp*, std::shared_ptr<WaitOp>> ops;
    {
      std::lock_guard lock(mutex_);
      ops.swap(ops_);
    }
    for (auto& [_, op] : ops) op->drop();
  }

  std::mutex mutex_;
  std::unordered_map<WaitOp*, std::shared_ptr<WaitOp>> ops_;
};

std::optional<std::error_code> WaitOp::arm(WaitService& service, Completion& done) {
  std::lock_guard lock(mutex_);
  if (early_ || finished_) return early_.value_or(std::error_code{});
  completion_ = std::move(done);
  service_ = &service;
  service.remember(shared_from_this());
  return std::nullopt;
}

void WaitOp::forget(WaitService* service) {
  if (service) service->forget(this);
}

// Completes a wait: always through post, because a waker may fire on any thread and the
// coroutine resumes on its own executor. While it exists it counts as outstanding work of that
// executor, and it is destroyed only after the post has returned, so the context's run()
// cannot return (and the context be destroyed) while another thread is still inside the post.
// Members are destroyed in reverse order: the work goes last, after every other use of the
// context.
template <class Handler, class Executor, class Work>
struct PostCompletion {
  Work work;
  Executor ex;
  Handler handler;

  void operator()(std::error_code ec) {
    asio::post(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
  }
};

struct InitiateWait {
  std::shared_ptr<WaitOp> op;

  template <class Handler>
  void operator()(Handler handler) const {
    auto ex = asio::get_associated_executor(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<WaitOp>(op)](asio::cancellation_type) {
        if (auto o = weak.lock()) o->finish(asio::error::operation_aborted);
      });
    }
    auto& service = asio::use_service<WaitService>(asio::query(ex, asio::execution::context));
    auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    WaitOp::Completion done =
        PostCompletion<Handler, decltype(ex), decltype(work)>{std::move(work), ex, std::move(handler)};
    // Woken or cancelled between the last look and now: complete at once.
    if (auto early = op->arm(service, done)) done(*early);
  }
};

// (The initiation object is built before the co_await: g++ 12 destroys braced temporaries
// inside a co_await expression twice.)
asio::awaitable<void> wait_woken(const std::shared_ptr<WaitOp>& op) {
  InitiateWait initiation{op};
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(initiation,
                                                                                      asio::use_awaitable);
}

// Takes one round's waker out of every branch it was given to, also when the coroutine is
// destroyed while it sleeps (context shutdown).
class RoundSubscription {
 public:
  RoundSubscription(std::span<Branch* const> branches, const std::vector<bool>& disabled,
                    const std::shared_ptr<WaitOp>& op)
      : branches_(branches), disabled_(disabled), op_(op) {
    for (std::size_t i = 0; i < branches_.size(); ++i)
      if (!disabled_[i]) branches_[i]->subscribe(op_);
  }
  ~RoundSubscription() {
    for (std::size_t i = 0; i < branches_.size(); ++i)
      if (!disabled_[i]) branches_[i]->unsubscribe(op_.get());
  }
  RoundSubscription(const RoundSubscription&) = delete;
  RoundSubscription& operator=(const RoundSubscription&) = delete;

 private:
  std::span<Branch* const> branches_;
  const std::vector<bool>& disabled_;
  std::shared_ptr<WaitOp> op_;
};

}  // namespace

std::size_t random_below(std::size_t n) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

asio::awaitable<std::size_t> select_span(std::span<Branch* const> branches) {
  const std::size_t n = branches.size();
  std::vector<bool> disabled(n, false);
  for (;;) {
    auto op = std::make_shared<WaitOp>();
    RoundSubscription subscribed(branches, disabled, op);

    std::size_t winner = kAllDisabled;
    bool any_pending = false;
    const std::size_t start = n ? random_below(n) : 0;
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = (start + k) % n;
      if (disabled[i]) continue;
      const Poll p = branches[i]->poll();
      if (p == Poll::Ready) {
        winner = i;
        break;
      }
      if (p == Poll::Disabled) {
        branches[i]->unsubscribe(op.get());
        disabled[i] = true;
        continue;
      }
      any_pending = true;
    }
    if (winner != kAllDisabled || !any_pending) co_return winner;
    co_await wait_woken(op);
  }
}

asio::awaitable<std::optional<Permit>> acquire(Semaphore& sem) {
  AcquireBranch b(sem);
  co_await select(b);
  co_return b.take();
}

asio::awaitable<void> sleep_for(Clock& clock, Clock::duration d) {
  SleepBranch b(clock, d);
  co_await select(b);
}

asio::awaitable<void> sleep_until(Clock& clock, Clock::time_point deadline) {
  SleepBranch b(clock, deadline);
  co_await select(b);
}

}  // namespace lk::async
