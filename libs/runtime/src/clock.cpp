#include "brimvale/runtime/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace brimvale::runtime {

namespace {

asio::awaitable<void> steady_sleep_until(SteadyTime deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> steady_sleep(SteadyDuration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

SteadyTime deadline_after(SteadyTime now, SteadyDuration after) noexcept {
  if (after > SteadyTime::max() - now) return SteadyTime::max();
  return now + after;
}

SteadyDuration time_left(SteadyTime now, SteadyTime deadline) noexcept {
  return deadline > now ? deadline - now : SteadyDuration::zero();
}

Clock Clock::steady() {
  return Clock{.now = [] { return std::chrono::steady_clock::now(); }, .sleep_until = steady_sleep_until};
}

// Not a coroutine: the wait holds what sleep_until holds, not this clock.
asio::awaitable<void> Clock::sleep_for(SteadyDuration delay) const { return sleep_until(deadline_after(delay)); }

}  // namespace brimvale::runtime
