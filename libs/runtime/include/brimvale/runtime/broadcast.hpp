#pragma once
// A broadcast channel of fixed capacity: every receiver sees every item sent after it
// subscribed, unless it falls more than `capacity` items behind, in which case the
// oldest ones are overwritten and it is told how many it lost (Lagged).
//
// Handles share the channel. Every handle may be used from any thread; one receiver is
// not for use by two tasks at once. Items are copied to each receiver (the last reader
// of an item gets it moved); an item is freed once every receiver has read or lost it.

#include "brimvale/runtime/channel_status.hpp"
#include "brimvale/runtime/detail/waiter.hpp"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include "brimvale/base/error.hpp"
#include <utility>
#include <variant>
#include <vector>

namespace brimvale::runtime {

template <class T>
class BroadcastSender;
template <class T>
class BroadcastReceiver;

// What recv gives: the next item, how many were lost, or the end of the channel.
template <class T>
using BroadcastRecv = std::variant<T, Lagged, Closed>;
// What try_recv gives: as BroadcastRecv, or Empty when nothing is ready.
template <class T>
using BroadcastTryRecv = std::variant<T, Lagged, Closed, Empty>;

namespace detail {
template <class T>
struct BroadcastState {
  struct Slot {
    std::optional<T> value;
    std::uint64_t seq = 0;
    std::size_t unread = 0;  // receivers that have neither read nor lost it
  };
  explicit BroadcastState(std::size_t capacity) : ring(capacity) {}

  std::mutex mutex;
  std::vector<Slot> ring;
  std::uint64_t tail = 0;  // sequence number of the next item sent
  std::size_t senders = 1;
  std::size_t receivers = 1;
  WaitList waiters;

  std::uint64_t oldest() const { return tail > ring.size() ? tail - ring.size() : 0; }

  // One step of a receiver whose next item is `next`.
  BroadcastTryRecv<T> take_locked(std::uint64_t& next) {
    if (next == tail) {
      if (senders == 0) return Closed{};
      return Empty{};
    }
    if (next < oldest()) {
      Lagged lagged{oldest() - next};
      next = oldest();
      return lagged;
    }
    Slot& slot = ring[next % ring.size()];
    assert(slot.seq == next && slot.value);
    ++next;
    if (--slot.unread == 0) {
      BroadcastTryRecv<T> out(std::in_place_index<0>, std::move(*slot.value));
      slot.value.reset();
      return out;
    }
    return BroadcastTryRecv<T>(std::in_place_index<0>, *slot.value);
  }

  // A receiver leaves: it will read none of the items still held for it.
  void release_locked(std::uint64_t next) {
    for (auto seq = std::max(next, oldest()); seq < tail; ++seq) {
      Slot& slot = ring[seq % ring.size()];
      if (--slot.unread == 0) slot.value.reset();
    }
    --receivers;
  }
};
}  // namespace detail

// A new channel holding up to `capacity` items (at least 1; throws Error for 0).
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel(std::size_t capacity);

// The sending side. Copyable; the channel closes for receivers when the last copy goes.
template <class T>
class BroadcastSender {
 public:
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  BroadcastSender(BroadcastSender&& other) noexcept = default;
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BroadcastSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->waiters.wake_all();
  }

  // Never waits: stores the item (overwriting the oldest when full) and wakes the
  // receivers. Returns the number of receivers; with none the item is discarded (0).
  std::size_t send(T value) {
    std::lock_guard lock(state_->mutex);
    auto& s = *state_;
    if (s.receivers == 0) return 0;
    auto& slot = s.ring[s.tail % s.ring.size()];
    slot.value = std::move(value);
    slot.seq = s.tail;
    slot.unread = s.receivers;
    ++s.tail;
    s.waiters.wake_all();
    return s.receivers;
  }
  // A new receiver that sees only items sent from now on.
  BroadcastReceiver<T> subscribe() const {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    return BroadcastReceiver<T>(state_, state_->tail);
  }
  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }
  // How many items at least one receiver has neither read nor lost yet: how far the slowest
  // receiver is behind (at most the capacity). A snapshot; a short lock, no wait.
  std::size_t backlog() const {
    std::lock_guard lock(state_->mutex);
    const auto& s = *state_;
    std::size_t count = 0;
    for (auto seq = s.oldest(); seq < s.tail; ++seq) {
      if (s.ring[seq % s.ring.size()].unread > 0) ++count;
    }
    return count;
  }

 private:
  friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel<T>(std::size_t);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state)
      : state_(std::move(state)) {}
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

// The receiving side. Move-only (use BroadcastSender::subscribe for another).
template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    BroadcastReceiver gone(std::move(*this));
    state_ = std::move(other.state_);
    next_ = other.next_;
    return *this;
  }
  ~BroadcastReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->release_locked(next_);
  }

  // The next item; Lagged{n} when n items were lost (the next call gives the oldest
  // item still held); Closed once every sender is gone and everything was read.
  // Cancellable; a cancelled wait takes nothing.
  boost::asio::awaitable<BroadcastRecv<T>> recv() {
    for (;;) {
      std::shared_ptr<detail::Waiter> w;
      {
        std::lock_guard lock(state_->mutex);
        auto r = state_->take_locked(next_);
        if (auto* item = std::get_if<0>(&r)) co_return BroadcastRecv<T>(std::in_place_index<0>, std::move(*item));
        if (auto* lagged = std::get_if<Lagged>(&r)) co_return *lagged;
        if (std::holds_alternative<Closed>(r)) co_return Closed{};
        w = state_->waiters.add();
      }
      co_await detail::wait_registered(state_->mutex, state_->waiters, std::move(w));
    }
  }
  // As recv without waiting: Empty when nothing is ready yet.
  BroadcastTryRecv<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    return state_->take_locked(next_);
  }

 private:
  friend class BroadcastSender<T>;
  friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel<T>(std::size_t);
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t next)
      : state_(std::move(state)), next_(next) {}
  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
};

template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel(std::size_t capacity) {
  if (capacity == 0) throw Error("broadcast capacity must be at least 1");
  auto state = std::make_shared<detail::BroadcastState<T>>(capacity);
  return {BroadcastSender<T>(state), BroadcastReceiver<T>(state, 0)};
}

}  // namespace brimvale::runtime
