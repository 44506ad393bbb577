#pragma once
// Awaiting an operation and catching its exception as a value, for code that must await
// again before it handles the failure (co_await is not allowed inside a catch block):
//
//   if (auto failure = co_await failure_of(send(frame))) {
//     co_await close_with(describe(failure));
//   }
//
// The operation runs on the awaiting coroutine's executor; cancelling the await cancels it,
// and the cancellation comes back as its failure like any other exception.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace brimvale::runtime {

// The exception `op` ended with, or nullptr when it ended normally (its value is dropped).
template <class T>
boost::asio::awaitable<std::exception_ptr> failure_of(boost::asio::awaitable<T> op) {
  std::exception_ptr failure;
  try {
    co_await std::move(op);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return failure;
}

// An operation's value or the exception it ended with: exactly one of them is set
// (for a void operation only `error`, which is nullptr on success).
template <class T>
struct Attempt {
  std::optional<T> value;
  std::exception_ptr error;

  explicit operator bool() const noexcept { return !error; }
};

template <>
struct Attempt<void> {
  std::exception_ptr error;

  explicit operator bool() const noexcept { return !error; }
};

// Awaits `op` and gives its value or its exception without throwing.
template <class T>
boost::asio::awaitable<Attempt<T>> attempt(boost::asio::awaitable<T> op) {
  Attempt<T> result;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
    } else {
      result.value.emplace(co_await std::move(op));
    }
  } catch (...) {
    result.error = std::current_exception();
  }
  co_return result;
}

// Takes a cancellation of the awaiting coroutine as seen, so that it can still await its own
// orderly end after it (a session's last commands, the join of its tasks); a cancellation that
// comes later stops that end in turn. Harmless without a cancellation:
//
//   const std::exception_ptr failure = co_await failure_of(serve());
//   co_await accept_cancellation();
//   co_await end();  // whatever way serve() left, its cancellation included
//   if (failure) std::rethrow_exception(failure);
//
// An operation of the awaiting coroutine itself, not a coroutine of its own: awaiting a nested
// coroutine while cancelled throws at once.
inline boost::asio::this_coro::reset_cancellation_state_0_t accept_cancellation() noexcept {
  return boost::asio::this_coro::reset_cancellation_state();
}

}  // namespace brimvale::runtime
