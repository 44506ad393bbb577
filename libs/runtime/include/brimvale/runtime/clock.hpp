#pragma once
// The time of the runtime's tasks, handed to them rather than read where they need it, so that
// a test drives it: now on the monotonic clock, and waits measured on it. The machine's are the
// steady clock and Asio's steady timers (steady_sleep, Clock::steady()); a test gives time that
// moves only when it says (brimvale::testing::VirtualClock).
//
// Every wait runs on the awaiting coroutine's executor and is cancellable: a cancelled wait
// throws system_error(operation_aborted), as Asio's own operations do.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>

namespace brimvale::runtime {

using SteadyTime = std::chrono::steady_clock::time_point;
using SteadyDuration = std::chrono::steady_clock::duration;

// Waits `delay` from when it begins, then completes.
using SleepFor = std::function<boost::asio::awaitable<void>(SteadyDuration delay)>;

// The machine's SleepFor: a steady timer.
boost::asio::awaitable<void> steady_sleep(SteadyDuration delay);

// `after` from `now`; a point beyond the clock's range is its far end (a wait for it then never
// ends by itself).
SteadyTime deadline_after(SteadyTime now, SteadyDuration after) noexcept;

// How long from `now` until `deadline`: zero once it has passed.
SteadyDuration time_left(SteadyTime now, SteadyTime deadline) noexcept;

// Now, and waits until a point of the same time. Copyable; copies share the time.
struct Clock {
  std::function<SteadyTime()> now;
  std::function<boost::asio::awaitable<void>(SteadyTime deadline)> sleep_until;

  // The machine's: steady_clock::now and steady timers.
  static Clock steady();

  SteadyTime deadline_after(SteadyDuration after) const { return runtime::deadline_after(now(), after); }
  SteadyDuration time_left(SteadyTime deadline) const { return runtime::time_left(now(), deadline); }
  // Waits `delay` from now on this clock (the wait may outlive this copy of it).
  boost::asio::awaitable<void> sleep_for(SteadyDuration delay) const;
};

}  // namespace brimvale::runtime
