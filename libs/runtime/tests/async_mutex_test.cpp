#include "brimvale/runtime/async_mutex.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "runtime_fixture.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include <optional>
#include <vector>

namespace brimvale::runtime::testing {
namespace {

using AsyncMutexTest = RuntimeTest;

asio::awaitable<void> until_waiting(const AsyncMutex& mutex, std::size_t count) {
  while (mutex.waiting() < count) co_await sleep_for(1ms);
}

TEST_F(AsyncMutexTest, HandedOnInArrivalOrderAndACancelledWaiterHoldsNothing) {
  AsyncMutex mutex;
  std::vector<int> order;
  bool cancelled = false;
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto held = std::make_optional(co_await mutex.lock());
    auto waiter = [&](int id) -> asio::awaitable<void> {
      AsyncMutex::Guard g = co_await mutex.lock();
      order.push_back(id);
    };
    asio::cancellation_signal cancel;
    asio::co_spawn(ex, waiter(0),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { cancelled = e != nullptr; }));
    co_await until_waiting(mutex, 1);
    auto w1 = spawn(ex, waiter(1));
    co_await until_waiting(mutex, 2);
    auto w2 = spawn(ex, waiter(2));
    co_await until_waiting(mutex, 3);
    cancel.emit(asio::cancellation_type::terminal);
    co_await until_waiting(mutex, 2);  // the cancelled waiter left the queue
    EXPECT_TRUE(order.empty());
    held.reset();
    co_await w1.join();
    co_await w2.join();
    EXPECT_TRUE(cancelled);
    // Free again: taken at once.
    AsyncMutex::Guard again = co_await mutex.lock();
    EXPECT_EQ(mutex.waiting(), 0u);
  }());
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(AsyncMutexTest, ManyTasksNeverHoldItTogether) {
  AsyncMutex mutex;
  int inside = 0;
  int max_inside = 0;
  int total = 0;
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The closure outlives the tasks: their frames refer to its captures.
    auto worker = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 50; ++i) {
        AsyncMutex::Guard g = co_await mutex.lock();
        max_inside = std::max(max_inside, ++inside);
        co_await sleep_for(std::chrono::microseconds(50));
        ++total;
        --inside;
      }
    };
    std::vector<JoinHandle<void>> tasks;
    for (int t = 0; t < 8; ++t) tasks.push_back(spawn(ex, worker()));
    for (auto& task : tasks) co_await task.join();
  }());
  EXPECT_EQ(max_inside, 1);
  EXPECT_EQ(total, 400);
}

}  // namespace
}  // namespace brimvale::runtime::testing
