#pragma once
// A watch cell: one current value with a version. Senders replace or modify the value;
// each receiver remembers the version it has seen and can wait for a newer one. Two
// sends before a receiver looks are one change to it, and it sees the latest value.
//
// Handles share the cell (the last handle frees it). Every handle may be used from any
// thread; one handle is not for use by two tasks at once (copy it instead). The value
// is copied out under the cell's lock, never held across a wait.

#include "brimvale/runtime/detail/waiter.hpp"

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace brimvale::runtime {

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  std::size_t senders = 1;
  std::size_t receivers = 1;
  WaitList changed;  // receivers waiting for a new version or for the last sender's end
  WaitList closed;   // senders waiting for the last receiver's end
};
}  // namespace detail

// A new cell holding `initial`; the receiver has seen it.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial);

// The writing side. Copyable: the cell is closed for receivers when the last copy goes.
template <class T>
class WatchSender {
 public:
  WatchSender(const WatchSender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  WatchSender(WatchSender&& other) noexcept = default;
  WatchSender& operator=(WatchSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~WatchSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->changed.wake_all();
  }

  // Stores `value` as a new version and wakes every waiting receiver. The value is kept
  // even when no receiver is alive (a later subscriber reads it). True when one is alive.
  bool send(T value) {
    send_replace(std::move(value));
    return has_receivers();
  }
  // As send, returning the value it replaced.
  T send_replace(T value) {
    std::lock_guard lock(state_->mutex);
    std::swap(state_->value, value);
    bump_locked();
    return value;
  }
  // Calls f(T&) under the cell's lock and always bumps the version (f must not block).
  template <class F>
  void send_modify(F&& f) {
    std::lock_guard lock(state_->mutex);
    std::forward<F>(f)(state_->value);
    bump_locked();
  }
  // Calls f(T&) -> bool under the cell's lock; bumps only when f returns true. Returns that.
  template <class F>
  bool send_if_modified(F&& f) {
    std::lock_guard lock(state_->mutex);
    if (!std::forward<F>(f)(state_->value)) return false;
    bump_locked();
    return true;
  }

  // A copy of the current value.
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  bool has_receivers() const { return receiver_count() > 0; }
  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }
  // A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() const {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    return WatchReceiver<T>(state_, state_->version);
  }
  // Completes once no receiver is alive (at once when none is).
  boost::asio::awaitable<void> closed() const {
    for (;;) {
      std::shared_ptr<detail::Waiter> w;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->receivers == 0) co_return;
        w = state_->closed.add();
      }
      co_await detail::wait_registered(state_->mutex, state_->closed, std::move(w));
    }
  }

 private:
  friend std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel<T>(T);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
  void bump_locked() {
    ++state_->version;
    state_->changed.wake_all();
  }
  std::shared_ptr<detail::WatchState<T>> state_;
};

// The reading side. Copyable: a copy starts at the same seen version.
template <class T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }
  WatchReceiver(WatchReceiver&& other) noexcept = default;
  WatchReceiver& operator=(WatchReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->receivers == 0) state_->closed.wake_all();
  }

  // A copy of the current value; does not mark it seen.
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  // A copy of the current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }
  // True when a version this receiver has not seen exists.
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }
  // True when every sender is gone (the value can no longer change).
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0;
  }

  // Waits for a version not yet seen and marks it seen: true. False once every sender is
  // gone and no unseen version is left. Cancellable; a cancelled wait marks nothing.
  boost::asio::awaitable<bool> changed() {
    for (;;) {
      std::shared_ptr<detail::Waiter> w;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->version != seen_) {
          seen_ = state_->version;
          co_return true;
        }
        if (state_->senders == 0) co_return false;
        w = state_->changed.add();
      }
      co_await detail::wait_registered(state_->mutex, state_->changed, std::move(w));
    }
  }

  // Waits until pred(const T&) holds for the current value (tested at once, then on each
  // change) and returns that value, marked seen. Nullopt once every sender is gone and the
  // last value fails pred. pred runs under the cell's lock and must not block.
  template <class Pred>
  boost::asio::awaitable<std::optional<T>> wait_for(Pred pred) {
    for (;;) {
      std::shared_ptr<detail::Waiter> w;
      {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        if (pred(static_cast<const T&>(state_->value))) co_return state_->value;
        if (state_->senders == 0) co_return std::nullopt;
        w = state_->changed.add();
      }
      co_await detail::wait_registered(state_->mutex, state_->changed, std::move(w));
    }
  }

 private:
  friend class WatchSender<T>;
  friend std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel<T>(T);
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(state), WatchReceiver<T>(state, 0)};
}

// The shutdown signal of a long-lived task: completes once `rx` reads true or every
// sender of it is gone. Select-friendly (`co_await (work() || wait_shutdown(rx))`).
boost::asio::awaitable<void> wait_shutdown(WatchReceiver<bool>& rx);

}  // namespace brimvale::runtime
