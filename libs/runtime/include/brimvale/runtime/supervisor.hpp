#pragma once
// Supervision of a group of tasks: a set of named tasks whose first end is reported, a fair
// wait for "the first of shutdown or that end", and one teardown for all of them.
//
//   enum class Pump { RelayReader, AgentWriter };
//   std::string_view task_name(Pump pump);  // "relay reader", "agent writer": the log's names
//
//   Supervisor tasks(ex);
//   tasks.start(Pump::RelayReader, relay_reader(...));
//   tasks.start(Pump::AgentWriter, agent_writer(...));
//   while (std::optional<TaskEnd> end = co_await tasks.next_end(shutdown)) {
//     if (end->is(Pump::AgentWriter)) break;   // what to do when a given task ends
//   }
//   co_await tasks.stop_all_within(grace);     // the end: every task stopped and waited for
//
// until_shutdown is the select under next_end, for any other operation raced against the
// shutdown watch. Neither drops a result: an operation that completes at the same moment as
// the shutdown keeps its value (the next call reports the shutdown), so a consuming operation
// (a queue's recv, a stream's read) never loses what it took, unlike a branch that loses an
// `||` select.

#include "brimvale/base/thread_check.hpp"
#include "brimvale/runtime/clock.hpp"
#include "brimvale/runtime/mpsc.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "brimvale/runtime/watch.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

#include <concepts>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace brimvale::runtime {

// True once `shutdown` reads true or every sender of it is gone.
bool shutdown_requested(const WatchReceiver<bool>& shutdown);

namespace detail {
enum class RaceWinner { Operation, Stop, Cancelled };
// Throws system_error(operation_aborted) when `state` was cancelled.
void throw_if_stopped(const boost::asio::cancellation_state& state);
// Runs `op` (which keeps its own result and never throws) against `stop`, both on the caller's
// executor. Whichever ends first cancels the other, and both ends are waited for, so a result
// `op` had already taken is still stored. Cancelled: the caller's own wait was cancelled.
boost::asio::awaitable<RaceWinner> race(boost::asio::awaitable<void> op, boost::asio::awaitable<void> stop);

template <class T>
boost::asio::awaitable<void> keep_result(boost::asio::awaitable<T> op, std::optional<TaskValue<T>>& value,
                                         std::exception_ptr& error) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      value.emplace();
    } else {
      value.emplace(co_await std::move(op));
    }
  } catch (...) {
    error = std::current_exception();
  }
}
}  // namespace detail

// The outcome of until and until_shutdown: the operation's value (true for a void one), or
// nullopt (false) when the stop came first.
template <class T>
using Until = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

// `op` until `stop` ends (however it ends). Once `op` has a value it is returned, even when
// `stop` ended at the same moment, so nothing `op` took (an item received, a message read) is
// lost; nullopt when `stop` ended first and `op` had nothing. `op` failing first rethrows its
// exception; its failure after the stop (its cancellation) is the stop. Both run on the
// caller's executor. Cancelling the wait cancels both and rethrows `op`'s end (or keeps its value).
// `op` must end by throwing when it is cancelled, as the runtime's channels and Asio's own
// operations do: one that swallows its cancellation and returns would look like one that
// finished (use `||` for such an operation, whose result then no one needs).
template <class T>
boost::asio::awaitable<Until<T>> until(boost::asio::awaitable<void> stop, boost::asio::awaitable<T> op) {
  std::optional<detail::TaskValue<T>> value;
  std::exception_ptr error;
  const detail::RaceWinner winner =
      co_await detail::race(detail::keep_result<T>(std::move(op), value, error), std::move(stop));
  if (value) {
    if constexpr (std::is_void_v<T>) {
      co_return true;
    } else {
      co_return std::move(*value);
    }
  }
  if (winner == detail::RaceWinner::Stop) co_return Until<T>{};
  if (error) std::rethrow_exception(error);
  throw Error("until: the operation ended without a result");  // keep_result stores one or the other
}

// `op` made fit for until and until_shutdown when it ends quietly once stopped (it catches its
// own cancellation, as an attempt does, or waits with a redirected error): a stop that reached it
// is thrown after it ends, so that what it returned then does not pass for a result.
template <class T>
boost::asio::awaitable<T> throw_when_stopped(boost::asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    detail::throw_if_stopped(co_await boost::asio::this_coro::cancellation_state);
  } else {
    T value = co_await std::move(op);
    detail::throw_if_stopped(co_await boost::asio::this_coro::cancellation_state);
    co_return value;
  }
}

// `op` until shutdown (`shutdown` reads true or its senders are gone): the fair select of a
// task against its shutdown watch. A shutdown already requested wins without starting `op`;
// otherwise as `until`, so an `op` that completes as the shutdown comes keeps its value and the
// next call sees the shutdown: neither side starves and nothing is lost. `shutdown` itself is
// not marked seen.
template <class T>
boost::asio::awaitable<Until<T>> until_shutdown(WatchReceiver<bool>& shutdown, boost::asio::awaitable<T> op) {
  if (shutdown_requested(shutdown)) co_return Until<T>{};
  WatchReceiver<bool> watched = shutdown;  // lives in this frame across the wait
  co_return co_await until<T>(wait_shutdown(watched), std::move(op));
}

// Tasks named by an enum: `task_name(task)`, declared beside the enum, gives each its name, the
// one the log shows. A set's tasks are then told apart by their enum, never by their text.
template <class Task>
concept NamedTask = std::is_enum_v<Task> && requires(Task task) {
  { task_name(task) } -> std::convertible_to<std::string_view>;
};

// Waits for `task` until `deadline` of `clock`: true when it has ended by then, however it ended
// (returned, threw, was stopped). A task that overruns is left running (abort it to stop it). The
// one bounded join: a task's result is its own to report, so it is dropped here.
boost::asio::awaitable<bool> joined_by(JoinHandle<void>& task, SteadyTime deadline, const Clock& clock);
boost::asio::awaitable<bool> joined_by(JoinHandle<void>& task, SteadyTime deadline);  // the steady clock

// How a supervised task ended.
struct TaskEnd {
  std::string name;
  std::uint64_t generation = 0;  // which start of the name (1 for the first)
  std::exception_ptr error;      // nullptr: it returned

  // Whether it is the end of `task` (a task of an enum's set).
  template <NamedTask Task>
  bool is(Task task) const {
    return name == task_name(task);
  }

  // True when it ended by a cancellation (operation_aborted, plain or inside a select's
  // multiple_exceptions): something stopped it rather than its own work failing.
  bool cancelled() const;
};

// True when `error` is a cancellation (see TaskEnd::cancelled).
bool is_cancellation(const std::exception_ptr& error);

// A set of named tasks on one executor. Owned by one coroutine: its members are called from
// that coroutine only, so never two at once (a debug build checks it; tasks report their ends
// through a queue, from their own strands). Each task runs on a strand of its own, as spawn
// does. Its orderly end is stop_all_within, which waits for the tasks; destroying the set only
// stops those still in it (it does not wait for them).
class Supervisor {
 public:
  // `clock` measures the bound of stop_all_within.
  explicit Supervisor(boost::asio::any_io_executor ex, Clock clock = Clock::steady());
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;
  ~Supervisor();

  // Starts `body` as the task `name`, whose end next_end reports. A task of that name still in
  // the set is replaced: stopped, its end never reported (stop_all_within still waits for it).
  // Returns the new generation.
  std::uint64_t start(std::string_view name, boost::asio::awaitable<void> body);
  // Starts `body` as a task stopped with the set whose end is not reported (it leaves the set once
  // ended, when another unwatched one is started).
  void start_unwatched(std::string_view name, boost::asio::awaitable<void> body);
  // A new generation of `name` for work that is not a task here (a thread): call the returned
  // function once, from any thread, with how it ended. Stopping that work is the caller's.
  std::function<void(std::exception_ptr)> reporter(std::string_view name);

  // Stops `name` (no effect when absent); its end is not reported, but stop_all_within waits for it.
  void stop(std::string_view name);
  // Stops every task (in the order they were started) but `kept`; as stop.
  void stop_all_except(std::string_view kept);
  void stop_all() { stop_all_except({}); }
  // Takes `name` out of the set with its handle: it is no longer stopped with the set and its end
  // is not reported. Nullopt when absent (or for a reporter).
  std::optional<JoinHandle<void>> release(std::string_view name);

  // The next end of a task of the set, in the order they ended, or nullopt once shutdown is
  // requested (see until_shutdown: a shutdown already requested wins, and an end taken at the
  // same moment stays for the next call). Ends of stopped, released or replaced tasks are
  // skipped. An ended task leaves the set.
  boost::asio::awaitable<std::optional<TaskEnd>> next_end(WatchReceiver<bool>& shutdown);
  // As next_end without waiting: an end already reported, or nullopt.
  std::optional<TaskEnd> try_next_end();
  // How many tasks (and reporters) the set holds: started and not yet reported ended,
  // stopped or released.
  std::size_t size() const { return entries_.size(); }

  // The bounded teardown: stops every task and waits up to `grace`, in all, for them and for the
  // tasks stopped before to end. False when some had not ended by then (they are left to end on
  // their own).
  boost::asio::awaitable<bool> stop_all_within(SteadyDuration grace);
  // The same until `deadline` of the set's clock.
  boost::asio::awaitable<bool> stop_all_by(SteadyTime deadline);

  // The same for the tasks of an enum (see NamedTask).
  template <NamedTask Task>
  std::uint64_t start(Task task, boost::asio::awaitable<void> body) {
    return start(task_name(task), std::move(body));
  }
  template <NamedTask Task>
  void start_unwatched(Task task, boost::asio::awaitable<void> body) {
    start_unwatched(task_name(task), std::move(body));
  }
  template <NamedTask Task>
  std::function<void(std::exception_ptr)> reporter(Task task) {
    return reporter(task_name(task));
  }
  template <NamedTask Task>
  void stop(Task task) {
    stop(task_name(task));
  }
  template <NamedTask Task>
  void stop_all_except(Task kept) {
    stop_all_except(task_name(kept));
  }
  template <NamedTask Task>
  std::optional<JoinHandle<void>> release(Task task) {
    return release(task_name(task));
  }

 private:
  struct Entry {
    std::string name;
    std::uint64_t generation = 0;
    std::optional<JoinHandle<void>> task;  // none: a reporter
    bool watched = true;
  };
  Supervisor(boost::asio::any_io_executor ex, Clock clock, std::pair<MpscSender<TaskEnd>, MpscReceiver<TaskEnd>> ends);
  std::uint64_t next_generation(std::string_view name);
  void remove(std::string_view name, bool abort);
  bool is_current(const TaskEnd& end) const;
  boost::asio::awaitable<TaskEnd> next_current_end();

  boost::asio::any_io_executor executor_;
  Clock clock_;
  MpscSender<TaskEnd> ends_tx_;
  MpscReceiver<TaskEnd> ends_rx_;
  std::vector<Entry> entries_;  // in the order they were started
  std::vector<JoinHandle<void>> stopped_;  // stopped and not yet seen ended
  std::map<std::string, std::uint64_t, std::less<>> generations_;
  OneCallAtATime calls_;
};

}  // namespace brimvale::runtime
