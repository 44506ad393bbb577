#pragma once
// An asynchronous mutex: a task that waits for it suspends instead of blocking its thread
// (state files' load-change-save sequences hold one). Waiters get it in arrival order.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace brimvale::runtime {

class AsyncMutex {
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
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* lock) : lock_(lock) {}
    AsyncMutex* lock_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Completes holding the lock. Cancellable: a cancelled wait throws
  // system_error(operation_aborted) and holds nothing. Any executor, any thread.
  boost::asio::awaitable<Guard> lock();
  // Tasks waiting for it now (for tests and diagnostics).
  std::size_t waiting() const;

 private:
  struct Waiter;
  void unlock() noexcept;
  void hand_over_locked() noexcept;

  mutable std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace brimvale::runtime
