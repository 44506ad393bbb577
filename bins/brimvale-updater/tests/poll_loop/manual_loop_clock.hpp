#pragma once
// Virtual time for the poll loop: the host's manual clock, moved only by the test, and a way
// to wait until the loop has handled everything that is due and sleeps.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include <boost/asio/awaitable.hpp>

#include "brimvale/platform/clock.hpp"
#include "brimvale/runtime/notify.hpp"
#include "poll_loop.hpp"

namespace brimvale::updater::testing {

class ManualLoopClock final : public LoopClock {
 public:
  explicit ManualLoopClock(std::shared_ptr<platform::ManualClock> clock) : clock_(std::move(clock)) {}

  std::chrono::steady_clock::time_point now() const override { return clock_->steady_now(); }

  boost::asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point deadline) override {
    for (;;) {
      auto moved = moved_.prepare();
      if (now() >= deadline) co_return;
      const Sleeping sleeping(*this, deadline);
      co_await moved.wait();
    }
  }

  // Moves the host's clocks (steady and system) on and wakes the sleepers.
  void advance(std::chrono::steady_clock::duration by) {
    clock_->advance(by);
    moved_.notify_waiters();
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  }

  // Blocks until a waiter sleeps towards a point still ahead (everything due has been
  // handled), and returns that point; nullopt when none does within a generous real-time
  // limit (a loop that hangs or has ended).
  std::optional<std::chrono::steady_clock::time_point> settle() {
    std::unique_lock lock(mutex_);
    std::optional<std::chrono::steady_clock::time_point> ahead;
    changed_.wait_for(lock, std::chrono::seconds(20), [&] {
      ahead = first_ahead_locked();
      return ahead.has_value();
    });
    return ahead;
  }

  // The virtual time elapsed since the clock's steady epoch.
  std::chrono::steady_clock::duration elapsed() const { return now().time_since_epoch(); }

 private:
  // Registered for as long as a wait sleeps.
  class Sleeping {
   public:
    Sleeping(ManualLoopClock& owner, std::chrono::steady_clock::time_point at) : owner_(owner) {
      std::lock_guard lock(owner_.mutex_);
      at_ = owner_.sleepers_.insert(at);
      owner_.changed_.notify_all();
    }
    ~Sleeping() {
      std::lock_guard lock(owner_.mutex_);
      owner_.sleepers_.erase(at_);
      owner_.changed_.notify_all();
    }
    Sleeping(const Sleeping&) = delete;
    Sleeping& operator=(const Sleeping&) = delete;

   private:
    ManualLoopClock& owner_;
    std::multiset<std::chrono::steady_clock::time_point>::iterator at_;
  };

  std::optional<std::chrono::steady_clock::time_point> first_ahead_locked() const {
    const auto current = now();
    const auto it = sleepers_.upper_bound(current);
    if (it == sleepers_.end()) return std::nullopt;
    return *it;
  }

  std::shared_ptr<platform::ManualClock> clock_;
  runtime::Notify moved_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::multiset<std::chrono::steady_clock::time_point> sleepers_;
};

}  // namespace brimvale::updater::testing
