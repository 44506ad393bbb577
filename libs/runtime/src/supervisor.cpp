#include "brimvale/runtime/supervisor.hpp"

#include "brimvale/runtime/failure_of.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>

namespace asio = boost::asio;

namespace brimvale::runtime {

bool shutdown_requested(const WatchReceiver<bool>& shutdown) {
  return shutdown.borrow() || shutdown.is_closed();
}

namespace detail {

void throw_if_stopped(const asio::cancellation_state& state) {
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

asio::awaitable<RaceWinner> race(asio::awaitable<void> op, asio::awaitable<void> stop) {
  const auto ex = co_await asio::this_coro::executor;
  // Unlike `||`, the group waits for the loser's end and gives every branch's result, so a
  // value the operation took as the stop won is kept (in the caller's frame), not dropped.
  auto [order, op_error, stop_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                       asio::co_spawn(ex, std::move(stop), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)op_error;  // the operation keeps its own failure
  (void)stop_error;
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return RaceWinner::Cancelled;
  co_return order[0] == 0 ? RaceWinner::Operation : RaceWinner::Stop;
}

}  // namespace detail

bool is_cancellation(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (const asio::multiple_exceptions& e) {
    return is_cancellation(e.first_exception());
  } catch (...) {
    return false;
  }
}

bool TaskEnd::cancelled() const { return is_cancellation(error); }

namespace {

// Runs one watched task and reports how it ended.
asio::awaitable<void> report_end(std::string name, std::uint64_t generation, asio::awaitable<void> body,
                                 MpscSender<TaskEnd> ends) {
  std::exception_ptr error = co_await failure_of(std::move(body));
  (void)ends.try_send(TaskEnd{std::move(name), generation, std::move(error)});
}

}  // namespace

asio::awaitable<bool> joined_by(JoinHandle<void>& task, SteadyTime deadline, const Clock& clock) {
  if (task.is_finished()) co_return true;
  try {
    co_return co_await until(clock.sleep_until(deadline), task.join());
  } catch (...) {
    co_return true;  // it ended, with an error or a stop
  }
}

asio::awaitable<bool> joined_by(JoinHandle<void>& task, SteadyTime deadline) {
  const Clock steady = Clock::steady();
  co_return co_await joined_by(task, deadline, steady);
}

Supervisor::Supervisor(asio::any_io_executor ex, Clock clock)
    : Supervisor(std::move(ex), std::move(clock), unbounded_channel<TaskEnd>()) {}

Supervisor::Supervisor(asio::any_io_executor ex, Clock clock, std::pair<MpscSender<TaskEnd>, MpscReceiver<TaskEnd>> ends)
    : executor_(std::move(ex)), clock_(std::move(clock)), ends_tx_(std::move(ends.first)), ends_rx_(std::move(ends.second)) {}

Supervisor::~Supervisor() { stop_all(); }

std::uint64_t Supervisor::next_generation(std::string_view name) {
  auto it = generations_.find(name);
  if (it == generations_.end()) it = generations_.emplace(std::string(name), 0).first;
  return ++it->second;
}

std::uint64_t Supervisor::start(std::string_view name, asio::awaitable<void> body) {
  const OneCallAtATime::Call call(calls_);
  remove(name, true);
  const std::uint64_t generation = next_generation(name);
  entries_.push_back(Entry{std::string(name), generation,
                           spawn(executor_, report_end(std::string(name), generation, std::move(body), ends_tx_)),
                           true});
  return generation;
}

void Supervisor::start_unwatched(std::string_view name, asio::awaitable<void> body) {
  const OneCallAtATime::Call call(calls_);
  remove(name, true);
  // Unwatched tasks leave the set only when stopped: the ended ones go as others come.
  std::erase_if(entries_, [](const Entry& e) { return !e.watched && e.task && e.task->is_finished(); });
  const std::uint64_t generation = next_generation(name);
  entries_.push_back(Entry{std::string(name), generation, spawn(executor_, std::move(body)), false});
}

std::function<void(std::exception_ptr)> Supervisor::reporter(std::string_view name) {
  const OneCallAtATime::Call call(calls_);
  remove(name, false);
  const std::uint64_t generation = next_generation(name);
  entries_.push_back(Entry{std::string(name), generation, std::nullopt, true});
  return [ends = ends_tx_, name = std::string(name), generation](std::exception_ptr error) mutable {
    (void)ends.try_send(TaskEnd{name, generation, std::move(error)});
  };
}

void Supervisor::remove(std::string_view name, bool abort) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.name == name; });
  if (it == entries_.end()) return;
  if (abort && it->task) {
    it->task->abort();
    std::erase_if(stopped_, [](const JoinHandle<void>& task) { return task.is_finished(); });
    stopped_.push_back(std::move(*it->task));
  }
  entries_.erase(it);
}

void Supervisor::stop(std::string_view name) {
  const OneCallAtATime::Call call(calls_);
  remove(name, true);
}

void Supervisor::stop_all_except(std::string_view kept) {
  const OneCallAtATime::Call call(calls_);
  std::vector<Entry> still;
  for (Entry& entry : entries_) {
    if (!kept.empty() && entry.name == kept) {
      still.push_back(std::move(entry));
    } else if (entry.task) {
      entry.task->abort();
      stopped_.push_back(std::move(*entry.task));
    }
  }
  std::erase_if(stopped_, [](const JoinHandle<void>& task) { return task.is_finished(); });
  entries_ = std::move(still);
}

std::optional<JoinHandle<void>> Supervisor::release(std::string_view name) {
  const OneCallAtATime::Call call(calls_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.name == name; });
  if (it == entries_.end()) return std::nullopt;
  std::optional<JoinHandle<void>> task = std::move(it->task);
  entries_.erase(it);
  return task;
}

bool Supervisor::is_current(const TaskEnd& end) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.watched && e.name == end.name && e.generation == end.generation;
  });
}

asio::awaitable<TaskEnd> Supervisor::next_current_end() {
  for (;;) {
    // The set holds a sender of its own: the queue never closes under it. A cancelled
    // receive takes nothing, and an end it took is never dropped by until_shutdown.
    std::optional<TaskEnd> end = co_await ends_rx_.recv();
    if (!end) throw Error("supervisor: task ends closed");
    if (is_current(*end)) co_return std::move(*end);
  }
}

asio::awaitable<std::optional<TaskEnd>> Supervisor::next_end(WatchReceiver<bool>& shutdown) {
  std::optional<TaskEnd> end = co_await until_shutdown(shutdown, next_current_end());
  if (end) {
    const OneCallAtATime::Call call(calls_);
    remove(end->name, false);
  }
  co_return end;
}

std::optional<TaskEnd> Supervisor::try_next_end() {
  const OneCallAtATime::Call call(calls_);
  for (;;) {
    MpscTryRecv<TaskEnd> polled = ends_rx_.try_recv();
    auto* end = std::get_if<TaskEnd>(&polled);
    if (end == nullptr) return std::nullopt;
    if (!is_current(*end)) continue;
    remove(end->name, false);
    return std::move(*end);
  }
}

asio::awaitable<bool> Supervisor::stop_all_within(SteadyDuration grace) {
  co_return co_await stop_all_by(clock_.deadline_after(grace));
}

asio::awaitable<bool> Supervisor::stop_all_by(SteadyTime deadline) {
  std::vector<JoinHandle<void>> stopping;
  {
    const OneCallAtATime::Call call(calls_);
    stopping.swap(stopped_);
    for (Entry& entry : entries_) {
      if (!entry.task) continue;
      entry.task->abort();
      stopping.push_back(std::move(*entry.task));
    }
    entries_.clear();
  }
  bool all_ended = true;
  for (JoinHandle<void>& task : stopping) {
    if (!co_await joined_by(task, deadline, clock_)) all_ended = false;
  }
  co_return all_ended;
}

}  // namespace brimvale::runtime
