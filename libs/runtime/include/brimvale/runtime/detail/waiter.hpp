#pragma once
// The wake-up shared by every primitive of this library: a registration that a
// coroutine awaits and that any thread may wake. Internal to the library.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace brimvale::runtime::detail {

class WaiterService;

// One registration. Owned by shared_ptr (the waiting coroutine and the list it sits in).
// Thread-safe. Woken at most once; a wake before the wait starts is kept. When the
// waiting coroutine's execution context shuts down, the wait is dropped with it.
class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  Waiter();
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Wakes the wait in progress, or the next one. Only the first wake counts (reason != 0).
  // Any thread; the waiting coroutine resumes on its own executor, never inside this call.
  void wake(unsigned reason = 1) noexcept;
  // 0 while not woken, else the reason given to the first wake.
  unsigned reason() const noexcept;

  // Completes once woken. Cancellation through the awaiting operation's slot ends it
  // with system_error(operation_aborted). One wait at a time.
  boost::asio::awaitable<void> wait();
  // As wait(), giving up after `timeout`: true when woken, false when the time ran out.
  boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration timeout);

 private:
  struct Pending;
  void start_wait(boost::asio::any_completion_handler<void(boost::system::error_code)> handler,
                  const boost::asio::any_io_executor& ex);
  void cancel_wait() noexcept;
  void abandon_wait() noexcept;
  friend class WaiterService;

  mutable std::mutex mutex_;
  unsigned reason_ = 0;
  std::unique_ptr<Pending> pending_;
};

// The registrations of one primitive. Not locked itself: guarded by its owner's mutex.
// Waking under that mutex is fine (Waiter never calls back into its owner).
class WaitList {
 public:
  // A new registration at the back.
  std::shared_ptr<Waiter> add();
  // Takes a registration out (no-op when absent).
  void remove(const std::shared_ptr<Waiter>& waiter) noexcept;
  // Wakes and takes out every registration.
  void wake_all(unsigned reason = 1) noexcept;
  // Wakes and takes out the oldest registration; false when there is none.
  bool wake_one(unsigned reason = 1) noexcept;
  bool empty() const noexcept { return waiters_.empty(); }

 private:
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

// Awaits `waiter`, then (however the wait ends, cancellation included) takes it out of
// `list` under `mutex`. The owner of mutex and list must outlive the call.
boost::asio::awaitable<void> wait_registered(std::mutex& mutex, WaitList& list,
                                             std::shared_ptr<Waiter> waiter);
// As wait_registered, giving up after `timeout`: true when woken, false when the time ran out.
boost::asio::awaitable<bool> wait_registered_for(std::mutex& mutex, WaitList& list,
                                                 std::shared_ptr<Waiter> waiter,
                                                 std::chrono::steady_clock::duration timeout);

}  // namespace brimvale::runtime::detail
