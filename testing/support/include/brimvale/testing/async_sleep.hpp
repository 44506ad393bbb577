#pragma once
// A pause inside a coroutine, for tests that already run on Asio.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace brimvale::testing {

// Sleeps for `d` on the awaiting coroutine's executor; cancelling the await ends it early
// with the timer's error.
inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace brimvale::testing
