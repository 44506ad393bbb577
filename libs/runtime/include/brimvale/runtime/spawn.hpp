#pragma once
// Tasks: a coroutine started on an executor, with a handle to wait for its end (with or
// without a time-out) and to ask it to stop.
//
// Every task runs on a strand of its own, so its operations, its selects (`||`) and a
// cancellation never run at the same time on a multi-thread context, while tasks run in
// parallel with each other. Code inside a task may use any thread-safe object.

#include "brimvale/base/error.hpp"
#include "brimvale/runtime/detail/waiter.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace brimvale::runtime {

namespace detail {
// A new strand on `ex` (on the executor beneath, when `ex` is a strand).
boost::asio::any_io_executor task_strand(const boost::asio::any_io_executor& ex);

// Counts a task from its spawn until its end is reported, or until its context drops it unrun.
class LiveTaskToken {
 public:
  LiveTaskToken();
  LiveTaskToken(LiveTaskToken&& other) noexcept : counted_(std::exchange(other.counted_, false)) {}
  LiveTaskToken(const LiveTaskToken&) = delete;
  LiveTaskToken& operator=(const LiveTaskToken&) = delete;
  LiveTaskToken& operator=(LiveTaskToken&&) = delete;
  ~LiveTaskToken();

 private:
  bool counted_ = true;
};

template <class T>
using TaskValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// The task's result travels as an optional so that T needs no default constructor.
template <class T>
boost::asio::awaitable<std::optional<TaskValue<T>>> run_task(boost::asio::awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(task);
  }
}

template <class T>
struct JoinState {
  explicit JoinState(boost::asio::any_io_executor ex) : executor(std::move(ex)) {}
  std::mutex mutex;
  bool finished = false;
  bool taken = false;
  std::optional<TaskValue<T>> value;
  std::exception_ptr error;
  WaitList joiners;
  boost::asio::cancellation_signal cancel;  // touched only on `executor`
  boost::asio::any_io_executor executor;    // the task's strand

  // Runs on the task's strand when the coroutine has ended.
  // Once finished, abort no longer emits on `cancel`.
  void finish(std::exception_ptr e, std::optional<TaskValue<T>> v) {
    std::lock_guard lock(mutex);
    finished = true;
    error = std::move(e);
    value = std::move(v);
    joiners.wake_all();
  }
};
}  // namespace detail

// The outcome of join_for: the result (or, for a void task, true), or nullopt/false
// when the time ran out.
template <class T>
using JoinFor = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

// The handle of a spawned task. Move-only. Dropping it detaches the task (it runs on).
// Usable from any thread.
template <class T>
class JoinHandle {
 public:
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;

  // True once the task has ended (returned, thrown or been cancelled).
  bool is_finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->finished;
  }

  // Asks the task to stop: its current or next wait ends with
  // system_error(operation_aborted) (a select `||` throws Asio's multiple_exceptions
  // holding it), and a join then rethrows what the task let out. No effect on an ended
  // task. Any thread; does not wait.
  void abort() const {
    boost::asio::post(state_->executor, [state = state_] {
      {
        std::lock_guard lock(state->mutex);
        if (state->finished) return;
      }
      state->cancel.emit(boost::asio::cancellation_type::terminal);
    });
  }

  // Waits for the task's end; returns its result or rethrows its exception. A value is
  // handed out once: a later join throws Error (a void task may be joined again, by
  // several tasks too). Cancelling the join leaves the task running.
  boost::asio::awaitable<T> join() {
    for (;;) {
      std::shared_ptr<detail::Waiter> w;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->finished) break;
        w = state_->joiners.add();
      }
      co_await detail::wait_registered(state_->mutex, state_->joiners, std::move(w));
    }
    co_return take();
  }

  // As join, for at most `timeout`. When the time runs out first the task is abandoned:
  // it runs on (call abort to stop it) and the result is nullopt (false for a void task).
  boost::asio::awaitable<JoinFor<T>> join_for(std::chrono::steady_clock::duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::shared_ptr<detail::Waiter> w;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->finished) break;
        w = state_->joiners.add();
      }
      const auto left = deadline - std::chrono::steady_clock::now();
      if (!co_await detail::wait_registered_for(state_->mutex, state_->joiners, std::move(w),
                                                left)) {
        std::lock_guard lock(state_->mutex);
        if (!state_->finished) co_return JoinFor<T>{};
      }
    }
    if constexpr (std::is_void_v<T>) {
      take();
      co_return true;
    } else {
      co_return take();
    }
  }

 private:
  template <class U>
  friend JoinHandle<U> spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<U> task);
  explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> state) : state_(std::move(state)) {}

  // The exception is rethrown to every join; a value is handed out once.
  T take() {
    std::lock_guard lock(state_->mutex);
    if (state_->error) std::rethrow_exception(state_->error);
    if constexpr (!std::is_void_v<T>) {
      if (state_->taken) throw Error("task result already taken");
      state_->taken = true;
      return std::move(*state_->value);
    }
  }

  std::shared_ptr<detail::JoinState<T>> state_;
};

// A task whose handle stops it when the handle goes, without waiting: for a task that its
// starter joins on every way out but its own cancellation, which then must not leave it running.
template <class T>
class ScopedTask {
 public:
  explicit ScopedTask(JoinHandle<T> handle) : handle_(std::move(handle)) {}
  ScopedTask(const ScopedTask&) = delete;
  ScopedTask& operator=(const ScopedTask&) = delete;
  ~ScopedTask() { handle_.abort(); }

  JoinHandle<T>& handle() { return handle_; }
  boost::asio::awaitable<T> join() { return handle_.join(); }
  void abort() const { handle_.abort(); }

 private:
  JoinHandle<T> handle_;
};

// How many tasks of the process have been spawned and have not ended yet (a task its context
// drops unrun counts as ended). For leak checks: a component whose users have all gone should
// leave this where it found it.
std::size_t live_task_count();

// Starts `task` on a new strand of `ex` (of the executor beneath it when `ex` is a strand,
// as `co_await this_coro::executor` inside a task is) and returns its handle. The task starts later, never
// inside this call. Exceptions leaving the task are kept for the joiner.
template <class T>
JoinHandle<T> spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> task) {
  auto strand = detail::task_strand(ex);
  auto state = std::make_shared<detail::JoinState<T>>(strand);
  // co_spawn would run the task inline up to its first wait when called on a thread of
  // the context (a strand dispatches); posting first keeps the caller going instead.
  boost::asio::post(strand, [state, task = std::move(task), live = detail::LiveTaskToken()]() mutable {
    boost::asio::co_spawn(
        state->executor, detail::run_task<T>(std::move(task)),
        boost::asio::bind_cancellation_slot(
            state->cancel.slot(),
            [state, live = std::move(live)](std::exception_ptr e, std::optional<detail::TaskValue<T>> v) {
              state->finish(std::move(e), std::move(v));
            }));
  });
  return JoinHandle<T>(std::move(state));
}

}  // namespace brimvale::runtime
