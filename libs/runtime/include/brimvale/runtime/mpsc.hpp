#pragma once
// A multi-producer, single-consumer queue. Bounded: senders wait for room (or try and
// learn Full); unbounded: sending never waits. Items are received in the order their
// sends completed; waiting senders are not ordered among themselves.
//
// Handles share the queue. Every handle may be used from any thread; one handle is not
// for use by two tasks at once (copy a sender instead).

#include "brimvale/base/error.hpp"
#include "brimvale/runtime/channel_status.hpp"
#include "brimvale/runtime/detail/waiter.hpp"

#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace brimvale::runtime {

template <class T>
class MpscSender;
template <class T>
class MpscReceiver;

// What try_recv gives: an item, Empty (senders remain), or Closed (no sender and no item).
template <class T>
using MpscTryRecv = std::variant<T, Empty, Closed>;

namespace detail {
template <class T>
struct MpscState {
  explicit MpscState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 1;
  bool closed = false;  // the receiver closed or went away
  WaitList receiver;    // the receiver waiting for an item or the last sender's end
  WaitList room;        // senders waiting for room or for the receiver's end
  WaitList closing;     // senders waiting for the receiver's end

  void close_locked() {
    closed = true;
    room.wake_all();
    closing.wake_all();
  }
};
}  // namespace detail

// A queue holding up to `capacity` items (at least 1; throws Error for 0).
template <class T>
std::pair<MpscSender<T>, MpscReceiver<T>> mpsc_channel(std::size_t capacity);
// A queue without a bound: sends never find it full (memory is the limit).
template <class T>
std::pair<MpscSender<T>, MpscReceiver<T>> unbounded_channel();

// The sending side. Copyable; the receiver sees the end when the last copy goes.
template <class T>
class MpscSender {
 public:
  MpscSender(const MpscSender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  MpscSender(MpscSender&& other) noexcept = default;
  MpscSender& operator=(MpscSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~MpscSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->receiver.wake_all();
  }

  // Queues `value` if there is room now. Never waits. On Full or Closed the value is dropped.
  TrySend try_send(T value) {
    std::lock_guard lock(state_->mutex);
    auto& s = *state_;
    if (s.closed) return TrySend::Closed;
    if (s.queue.size() >= s.capacity) return TrySend::Full;
    s.queue.push_back(std::move(value));
    s.receiver.wake_all();
    return TrySend::Sent;
  }
  // Waits for room and queues `value`: true. False when the receiver is gone or closed
  // (the value is dropped). Cancellable; a cancelled send queues nothing.
  boost::asio::awaitable<bool> send(T value) {
    for (;;) {
      std::shared_ptr<detail::Waiter> w;
      {
        std::lock_guard lock(state_->mutex);
        auto& s = *state_;
        if (s.closed) co_return false;
        if (s.queue.size() < s.capacity) {
          s.queue.push_back(std::move(value));
          s.receiver.wake_all();
          co_return true;
        }
        w = s.room.add();
      }
      co_await detail::wait_registered(state_->mutex, state_->room, std::move(w));
    }
  }
  // True once the receiver is gone or closed: every later send fails.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }
  // Completes once the receiver is gone or closed.
  boost::asio::awaitable<void> closed() const {
    for (;;) {
      std::shared_ptr<detail::Waiter> w;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) co_return;
        w = state_->closing.add();
      }
      co_await detail::wait_registered(state_->mutex, state_->closing, std::move(w));
    }
  }

 private:
  friend std::pair<MpscSender<T>, MpscReceiver<T>> mpsc_channel<T>(std::size_t);
  explicit MpscSender(std::shared_ptr<detail::MpscState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::MpscState<T>> state_;
};

// The receiving side. Move-only; dropping it closes the queue and drops queued items.
template <class T>
class MpscReceiver {
 public:
  MpscReceiver(MpscReceiver&& other) noexcept = default;
  MpscReceiver& operator=(MpscReceiver&& other) noexcept {
    MpscReceiver gone(std::move(*this));
    state_ = std::move(other.state_);
    return *this;
  }
  ~MpscReceiver() {
    if (!state_) return;
    std::deque<T> dropped;  // destroyed after the lock is released
    std::lock_guard lock(state_->mutex);
    state_->close_locked();
    dropped.swap(state_->queue);
  }

  // The next item; nullopt once the queue is empty and every sender is gone (or the
  // receiver was closed). Cancellable; a cancelled wait takes nothing.
  boost::asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      std::shared_ptr<detail::Waiter> w;
      {
        std::lock_guard lock(state_->mutex);
        auto& s = *state_;
        if (!s.queue.empty()) {
          std::optional<T> item(std::move(s.queue.front()));
          s.queue.pop_front();
          s.room.wake_all();
          co_return item;
        }
        if (s.senders == 0 || s.closed) co_return std::nullopt;
        w = s.receiver.add();
      }
      co_await detail::wait_registered(state_->mutex, state_->receiver, std::move(w));
    }
  }
  // As recv without waiting.
  MpscTryRecv<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    auto& s = *state_;
    if (!s.queue.empty()) {
      MpscTryRecv<T> item(std::in_place_index<0>, std::move(s.queue.front()));
      s.queue.pop_front();
      s.room.wake_all();
      return item;
    }
    if (s.senders == 0 || s.closed) return Closed{};
    return Empty{};
  }
  // How many items wait now (senders may change it at once: a snapshot, for waits and tests).
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }
  // Refuses further sends; items already queued can still be received.
  void close() {
    std::lock_guard lock(state_->mutex);
    state_->close_locked();
  }

 private:
  friend std::pair<MpscSender<T>, MpscReceiver<T>> mpsc_channel<T>(std::size_t);
  explicit MpscReceiver(std::shared_ptr<detail::MpscState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::MpscState<T>> state_;
};

template <class T>
std::pair<MpscSender<T>, MpscReceiver<T>> mpsc_channel(std::size_t capacity) {
  if (capacity == 0) throw Error("queue capacity must be at least 1");
  auto state = std::make_shared<detail::MpscState<T>>(capacity);
  return {MpscSender<T>(state), MpscReceiver<T>(state)};
}

template <class T>
std::pair<MpscSender<T>, MpscReceiver<T>> unbounded_channel() {
  return mpsc_channel<T>(std::numeric_limits<std::size_t>::max());
}

}  // namespace brimvale::runtime
