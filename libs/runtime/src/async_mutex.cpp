#include "brimvale/runtime/async_mutex.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace brimvale::runtime {

// The wake-up of one waiting task: a one-slot channel, written by whoever hands the lock
// over (any thread), read by the waiting task on its own executor.
struct AsyncMutex::Waiter {
  explicit Waiter(const boost::asio::any_io_executor& ex) : channel(ex, 1) {}
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
  bool granted = false;  // guarded by AsyncMutex::mutex_
};

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto executor = co_await boost::asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard guard(mutex_);
    if (!locked_) {
      locked_ = true;
    } else {
      waiter = std::make_shared<Waiter>(executor);
      waiters_.push_back(waiter);
    }
  }
  if (waiter) {
    try {
      co_await waiter->channel.async_receive(boost::asio::use_awaitable);
    } catch (...) {
      std::lock_guard guard(mutex_);
      if (waiter->granted) {
        hand_over_locked();  // it came to us as we gave up: pass it on
      } else {
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), waiter));
      }
      throw;
    }
  }
  co_return Guard(this);
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard guard(mutex_);
  return waiters_.size();
}

void AsyncMutex::unlock() noexcept {
  std::lock_guard guard(mutex_);
  hand_over_locked();
}

void AsyncMutex::hand_over_locked() noexcept {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  std::shared_ptr<Waiter> next = std::move(waiters_.front());
  waiters_.pop_front();
  next->granted = true;
  next->channel.try_send(boost::system::error_code());
}

}  // namespace brimvale::runtime
