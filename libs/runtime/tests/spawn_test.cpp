#include "brimvale/runtime/failure_of.hpp"
#include "brimvale/runtime/notify.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "brimvale/runtime/watch.hpp"
#include "runtime_fixture.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

namespace brimvale::runtime::testing {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using SpawnTest = RuntimeTest;

// A task that waits for a notifier that never comes.
asio::awaitable<void> stuck(Notify& never) { co_await never.notified(); }

TEST_F(SpawnTest, AJoinTimesOutAndTheTaskRunsOnUntilAborted) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Notify never;
    auto task = spawn(ex, stuck(never));
    const auto started = std::chrono::steady_clock::now();
    auto joined = co_await task.join_for(50ms);
    EXPECT_FALSE(joined);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
    EXPECT_FALSE(task.is_finished());  // abandoned, not stopped

    task.abort();
    bool aborted = false;
    try {
      co_await task.join();
    } catch (const boost::system::system_error& e) {
      aborted = e.code() == asio::error::operation_aborted;
    }
    EXPECT_TRUE(aborted);
    EXPECT_TRUE(task.is_finished());
  }());
}

TEST_F(SpawnTest, AJoinReturnsTheResultOrRethrowsOnce) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ok = spawn(ex, []() -> asio::awaitable<std::string> { co_return "done"; }());
    auto result = co_await ok.join_for(kHangGuard);
    EXPECT_EQ(result, std::optional<std::string>("done"));
    EXPECT_TRUE(ok.is_finished());
    bool taken = false;
    try {
      co_await ok.join();
    } catch (const Error&) {
      taken = true;
    }
    EXPECT_TRUE(taken);

    auto failing = spawn(ex, []() -> asio::awaitable<int> {
      throw std::runtime_error("boom");
      co_return 0;
    }());
    std::string message;
    try {
      co_await failing.join();
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
    EXPECT_EQ(message, "boom");
  }());
}

TEST_F(SpawnTest, ManyJoinersSeeOneEnd) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = watch_channel<bool>(false);
    auto task = spawn(ex, [](WatchReceiver<bool> r) -> asio::awaitable<void> {
      co_await wait_shutdown(r);
    }(rx));
    std::vector<JoinHandle<bool>> joiners;
    for (int i = 0; i < 4; ++i) {
      joiners.push_back(spawn(ex, [](JoinHandle<void>& t) -> asio::awaitable<bool> {
        co_return co_await t.join_for(kHangGuard);
      }(task)));
    }
    tx.send(true);
    for (auto& j : joiners) {
      auto saw_end = co_await j.join();
      EXPECT_TRUE(saw_end);
    }
  }());
}

// abort reaches a task waiting in a select, as the long-lived tasks do.
TEST_F(SpawnTest, AbortEndsATaskWaitingInASelect) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = watch_channel<int>(0);
    auto task = spawn(ex, [](WatchReceiver<int> r) -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
      auto either = r.changed() || timer.async_wait(asio::use_awaitable);
      co_await std::move(either);
    }(rx));
    task.abort();
    bool aborted = false;
    try {
      co_await task.join();
    } catch (const asio::multiple_exceptions& e) {
      try {
        std::rethrow_exception(e.first_exception());
      } catch (const boost::system::system_error& first) {
        aborted = first.code() == asio::error::operation_aborted;
      }
    }
    EXPECT_TRUE(aborted);
  }());
}

TEST_F(SpawnTest, AbortAfterTheEndChangesNothing) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto task = spawn(ex, []() -> asio::awaitable<int> { co_return 3; }());
    auto early = co_await task.join_for(kHangGuard);
    EXPECT_EQ(early, std::optional<int>(3));
    task.abort();
    EXPECT_TRUE(task.is_finished());
  }());
}

TEST_F(SpawnTest, TasksRunOnTheWorkerThreadsInParallel) {
  // Two tasks that each wait for the other's flag on a plain atomic, without yielding:
  // this only ends when they run on two threads at once.
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::atomic<int> arrived{0};
    auto meet = [](std::atomic<int>& count) -> asio::awaitable<bool> {
      count.fetch_add(1);
      const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
      while (count.load() < 2) {
        if (std::chrono::steady_clock::now() > deadline) co_return false;
        std::this_thread::yield();
      }
      co_return true;
    };
    auto a = spawn(ex, meet(arrived));
    auto b = spawn(ex, meet(arrived));
    auto met_a = co_await a.join();
    auto met_b = co_await b.join();
    EXPECT_TRUE(met_a && met_b);
  }());
}

TEST_F(SpawnTest, ATaskIsCountedLiveFromItsSpawnToItsEnd) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const std::size_t before = live_task_count();
    Notify never;
    auto task = spawn(ex, stuck(never));
    EXPECT_EQ(live_task_count(), before + 1);
    task.abort();
    try {
      co_await task.join();
    } catch (const boost::system::system_error&) {
    }
    // The count drops just after the joiners are woken, on the task's own strand.
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (live_task_count() != before && std::chrono::steady_clock::now() < deadline) co_await sleep_for(1ms);
    EXPECT_EQ(live_task_count(), before);
  }());
}

TEST(SpawnCount, ATaskWhoseContextIsDestroyedUnrunIsNoLongerCounted) {
  const std::size_t before = live_task_count();
  {
    asio::io_context context;
    auto task = spawn(context.get_executor(), []() -> asio::awaitable<void> { co_return; }());
    EXPECT_EQ(live_task_count(), before + 1);
  }
  EXPECT_EQ(live_task_count(), before);
}

TEST_F(SpawnTest, AScopedTaskIsStoppedWhenItsHandleGoes) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Notify never, stopped;
    auto noting_stop = [](Notify& never, Notify& stopped) -> asio::awaitable<void> {
      (void)co_await failure_of(stuck(never));
      stopped.notify_one();
    };
    { const ScopedTask<void> scoped(spawn(ex, noting_stop(never, stopped))); }
    auto first = co_await (stopped.notified() || sleep_for(kHangGuard));
    EXPECT_EQ(first.index(), 0u);
  }());
}

}  // namespace
}  // namespace brimvale::runtime::testing
