#pragma once
// An asynchronous lock for load-change-save sequences of state.json: a task that waits
// for it suspends instead of blocking its thread. Waiters get the lock in arrival order.

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>

namespace brimvale::host_service {

class AsyncLock {
 public:
  // Holding the lock; releases it on destruction. Move-only.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (lock_ != nullptr) lock_->unlock();
    }

   private:
    friend class AsyncLock;
    explicit Guard(AsyncLock* lock) : lock_(lock) {}
    AsyncLock* lock_;
  };

  AsyncLock() = default;
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  // Completes holding the lock. Cancellable: a cancelled wait throws
  // system_error(operation_aborted) and holds nothing. Any executor, any thread.
  boost::asio::awaitable<Guard> lock();

 private:
  struct Waiter;
  void unlock() noexcept;
  void hand_over_locked() noexcept;

  std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace brimvale::host_service
