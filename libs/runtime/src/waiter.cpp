#include "brimvale/runtime/detail/waiter.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

namespace asio = boost::asio;
using boost::system::error_code;

namespace brimvale::runtime::detail {

// The waits in progress whose coroutines resume on one execution context. When the
// context shuts down (a Runtime going away), their handlers, and with them the suspended
// coroutines, are destroyed as Asio destroys its own pending operations; a later wake
// then finds nothing to resume and never touches the dead context.
class WaiterService : public asio::execution_context::service {
 public:
  using key_type = WaiterService;
  static inline asio::execution_context::id id;

  explicit WaiterService(asio::execution_context& ctx) : service(ctx) {}

  // False once the context is shutting down: the wait must not be kept.
  bool add(const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mutex_);
    if (shut_) return false;
    waiting_.emplace(waiter.get(), waiter);
    return true;
  }
  void remove(const Waiter* waiter) noexcept {
    std::lock_guard lock(mutex_);
    waiting_.erase(waiter);
  }

 private:
  void shutdown() override {
    std::unordered_map<const Waiter*, std::weak_ptr<Waiter>> waiting;
    {
      std::lock_guard lock(mutex_);
      shut_ = true;
      waiting.swap(waiting_);
    }
    // Destroying a coroutine may wake or end other waits: no lock is held meanwhile.
    for (auto& [raw, weak] : waiting) {
      if (auto waiter = weak.lock()) waiter->abandon_wait();
    }
  }

  std::mutex mutex_;
  bool shut_ = false;
  std::unordered_map<const Waiter*, std::weak_ptr<Waiter>> waiting_;
};

// A wait in progress: its completion handler and the executor it resumes on. The
// executor tracks outstanding work, so a context does not run out of work while a
// coroutine waits here (as with Asio's own operations).
struct Waiter::Pending {
  asio::any_completion_handler<void(error_code)> handler;
  asio::any_io_executor executor;
  WaiterService* service = nullptr;

  static void complete(const Waiter* waiter, std::unique_ptr<Pending> p, error_code ec) {
    p->service->remove(waiter);
    auto ex = p->executor;
    asio::post(ex, [h = std::move(p->handler), ec]() mutable { std::move(h)(ec); });
  }
};

Waiter::Waiter() = default;
Waiter::~Waiter() = default;

void Waiter::wake(unsigned reason) noexcept {
  std::unique_ptr<Pending> pending;
  {
    std::lock_guard lock(mutex_);
    if (reason_ != 0) return;
    reason_ = reason == 0 ? 1 : reason;
    pending = std::move(pending_);
  }
  if (pending) Pending::complete(this, std::move(pending), {});
}

unsigned Waiter::reason() const noexcept {
  std::lock_guard lock(mutex_);
  return reason_;
}

void Waiter::cancel_wait() noexcept {
  std::unique_ptr<Pending> pending;
  {
    std::lock_guard lock(mutex_);
    pending = std::move(pending_);
  }
  if (pending) Pending::complete(this, std::move(pending), asio::error::operation_aborted);
}

void Waiter::abandon_wait() noexcept {
  std::unique_ptr<Pending> pending;
  {
    std::lock_guard lock(mutex_);
    pending = std::move(pending_);
  }
  // Destroyed here, without running: the suspended coroutine goes with it.
}

void Waiter::start_wait(asio::any_completion_handler<void(error_code)> handler,
                        const asio::any_io_executor& ex) {
  auto& service = asio::use_service<WaiterService>(asio::query(ex, asio::execution::context));
  auto pending = std::make_unique<Pending>(
      Pending{std::move(handler), asio::prefer(ex, asio::execution::outstanding_work.tracked),
              &service});
  // The type-erased handler has a cancellation slot of its own (fed by the original one).
  // The slot is only touched here and by its emitter, both on the waiting coroutine's
  // executor; what it holds keeps only a weak reference.
  auto slot = asio::get_associated_cancellation_slot(pending->handler);
  if (slot.is_connected()) {
    slot.assign([weak = weak_from_this()](asio::cancellation_type) {
      if (auto s = weak.lock()) s->cancel_wait();
    });
  }
  {
    std::lock_guard lock(mutex_);
    if (reason_ == 0 && service.add(shared_from_this())) {
      pending_ = std::move(pending);
      return;
    }
  }
  // Woken already: resume. Or the context is shutting down and takes no new wait: the
  // handler is handed to it (never destroyed here, inside the coroutine it would end),
  // and it goes with the context's queue.
  const bool woken = reason() != 0;
  auto ex_copy = pending->executor;
  asio::post(ex_copy, [h = std::move(pending->handler), woken]() mutable {
    if (woken) std::move(h)(error_code{});
  });
}

asio::awaitable<void> Waiter::wait() {
  if (reason() != 0) co_return;
  auto self = shared_from_this();  // alive while suspended
  auto ex = co_await asio::this_coro::executor;
  // The initiation holds raw pointers only and is built in a statement of its own (see runtime.hpp).
  auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
      [waiter = self.get(), executor = &ex](auto handler) {
        waiter->start_wait(asio::any_completion_handler<void(error_code)>(std::move(handler)),
                           *executor);
      },
      asio::use_awaitable);
  co_await std::move(op);
}

asio::awaitable<bool> Waiter::wait_for(std::chrono::steady_clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  if (reason() != 0) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto self = shared_from_this();
  auto either = self->wait() || timer.async_wait(asio::use_awaitable);
  auto first = co_await std::move(either);
  co_return first.index() == 0;
}

std::shared_ptr<Waiter> WaitList::add() {
  return waiters_.emplace_back(std::make_shared<Waiter>());
}

void WaitList::remove(const std::shared_ptr<Waiter>& waiter) noexcept {
  auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
  if (it != waiters_.end()) waiters_.erase(it);
}

void WaitList::wake_all(unsigned reason) noexcept {
  for (auto& w : waiters_) w->wake(reason);
  waiters_.clear();
}

bool WaitList::wake_one(unsigned reason) noexcept {
  if (waiters_.empty()) return false;
  waiters_.front()->wake(reason);
  waiters_.erase(waiters_.begin());
  return true;
}

namespace {
// Takes the registration out of its list when the wait ends, by any path.
struct Unregister {
  std::mutex& mutex;
  WaitList& list;
  const std::shared_ptr<Waiter>& waiter;
  ~Unregister() {
    std::lock_guard lock(mutex);
    list.remove(waiter);
  }
};
}  // namespace

asio::awaitable<void> wait_registered(std::mutex& mutex, WaitList& list,
                                      std::shared_ptr<Waiter> waiter) {
  Unregister guard{mutex, list, waiter};
  co_await waiter->wait();
}

asio::awaitable<bool> wait_registered_for(std::mutex& mutex, WaitList& list,
                                          std::shared_ptr<Waiter> waiter,
                                          std::chrono::steady_clock::duration timeout) {
  Unregister guard{mutex, list, waiter};
  co_return co_await waiter->wait_for(timeout);
}

}  // namespace brimvale::runtime::detail
