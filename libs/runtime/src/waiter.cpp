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

#include <algorithm>
#include <utility>

namespace asio = boost::asio;
using boost::system::error_code;

namespace brimvale::runtime::detail {

// A wait in progress: its completion handler and the executor it resumes on. The
// executor tracks outstanding work, so a context does not run out of work while a
// coroutine waits here (as with Asio's own operations).
struct Waiter::Pending {
  asio::any_completion_handler<void(error_code)> handler;
  asio::any_io_executor executor;

  static void complete(std::unique_ptr<Pending> p, error_code ec) {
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
  if (pending) Pending::complete(std::move(pending), {});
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
  if (pending) Pending::complete(std::move(pending), asio::error::operation_aborted);
}

asio::awaitable<void> Waiter::wait() {
  if (reason() != 0) co_return;
  auto ex = co_await asio::this_coro::executor;
  auto self = shared_from_this();
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
      [self, ex](auto handler) {
        auto pending = std::make_unique<Pending>(
            Pending{asio::any_completion_handler<void(error_code)>(std::move(handler)),
                    asio::prefer(ex, asio::execution::outstanding_work.tracked)});
        // The type-erased handler has a cancellation slot of its own (forwarding from the
        // original one). The slot is only touched here and by its emitter, both on the
        // waiting coroutine's executor; the handler holds only a weak reference.
        auto slot = asio::get_associated_cancellation_slot(pending->handler);
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<Waiter>(self)](asio::cancellation_type) {
            if (auto s = weak.lock()) s->cancel_wait();
          });
        }
        {
          std::lock_guard lock(self->mutex_);
          if (self->reason_ == 0) {
            self->pending_ = std::move(pending);
            return;
          }
        }
        Pending::complete(std::move(pending), {});
      },
      asio::use_awaitable);
}

asio::awaitable<bool> Waiter::wait_for(std::chrono::steady_clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  if (reason() != 0) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto self = shared_from_this();
  auto first = co_await (self->wait() || timer.async_wait(asio::use_awaitable));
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
