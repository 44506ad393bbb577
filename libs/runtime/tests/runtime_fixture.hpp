#pragma once
// A two-worker runtime for the tests, as the service runs.

#include "brimvale/runtime/runtime.hpp"
#include "brimvale/testing/async_sleep.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <utility>

namespace brimvale::runtime::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Long enough never to expire on a loaded machine; only bounds a hung test.
inline constexpr auto kHangGuard = std::chrono::seconds(20);

class RuntimeTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kWorkerThreads = 2;
  static constexpr std::size_t kBlockingThreads = 4;

  template <class T>
  T run(asio::awaitable<T> main) {
    return rt_.block_on(std::move(main));
  }
  asio::any_io_executor executor() const { return rt_.executor(); }

  Runtime rt_{kWorkerThreads, kBlockingThreads};
};

using ::brimvale::testing::sleep_for;

}  // namespace brimvale::runtime::testing
