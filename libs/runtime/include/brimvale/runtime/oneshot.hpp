#pragma once
// A one-shot channel: one value, sent once. The receiver learns whether it came or the
// sender went away without sending; the sender can see that the receiver is gone.
//
// Both handles are move-only and may be used from any thread.

#include "brimvale/runtime/channel_status.hpp"
#include "brimvale/runtime/detail/waiter.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace brimvale::runtime {

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;

// What try_recv gives: the value, Empty (not sent yet), or Closed (never will be, or
// already taken).
template <class T>
using OneshotTryRecv = std::variant<T, Empty, Closed>;

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_done = false;     // sent, or dropped without sending
  bool receiver_done = false;   // dropped or closed
  WaitList receiver;
  WaitList sender;
};
}  // namespace detail

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot_channel();

// The sending side. Dropping it without sending tells the receiver so.
template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&& other) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    OneshotSender gone(std::move(*this));
    state_ = std::move(other.state_);
    return *this;
  }
  ~OneshotSender() { finish(std::nullopt); }

  // Hands `value` to the receiver and uses up this sender. False when the receiver is
  // gone or closed (the value is dropped). Calling it again returns false.
  bool send(T value) { return finish(std::optional<T>(std::move(value))); }
  // True once the receiver is gone or closed (also after this sender is used up).
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_done;
  }
  // Completes once the receiver is gone or closed.
  boost::asio::awaitable<void> closed() const {
    if (!state_) co_return;
    for (;;) {
      std::shared_ptr<detail::Waiter> w;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->receiver_done) co_return;
        w = state_->sender.add();
      }
      co_await detail::wait_registered(state_->mutex, state_->sender, std::move(w));
    }
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot_channel<T>();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  bool finish(std::optional<T> value) {
    if (!state_) return false;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->sender_done = true;
    bool delivered = value.has_value() && !state->receiver_done;
    if (delivered) state->value = std::move(value);
    state->receiver.wake_all();
    return delivered;
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

// The receiving side. Dropping it (or close) tells the sender so.
template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&& other) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    OneshotReceiver gone(std::move(*this));
    state_ = std::move(other.state_);
    return *this;
  }
  ~OneshotReceiver() {
    if (state_) close();
  }

  // Waits for the value; nullopt when the sender went away without sending (or the
  // value was already taken). Cancellable; a cancelled wait takes nothing.
  boost::asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      std::shared_ptr<detail::Waiter> w;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->value) {
          std::optional<T> out(std::move(state_->value));
          state_->value.reset();
          co_return out;
        }
        if (state_->sender_done) co_return std::nullopt;
        w = state_->receiver.add();
      }
      co_await detail::wait_registered(state_->mutex, state_->receiver, std::move(w));
    }
  }
  // As recv without waiting.
  OneshotTryRecv<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (state_->value) {
      OneshotTryRecv<T> out(std::in_place_index<0>, std::move(*state_->value));
      state_->value.reset();
      return out;
    }
    if (state_->sender_done) return Closed{};
    return Empty{};
  }
  // Refuses the value from now on; one already sent can still be received.
  void close() {
    std::lock_guard lock(state_->mutex);
    state_->receiver_done = true;
    state_->sender.wake_all();
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot_channel<T>();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot_channel() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace brimvale::runtime
