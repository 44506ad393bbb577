#include "brimvale/runtime/blocking_pool.hpp"
#include "brimvale/runtime/oneshot.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "runtime_fixture.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace brimvale::runtime::testing {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using BlockingPoolTest = RuntimeTest;

bool on_own_strand(const asio::any_io_executor& ex) {
  auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>();
  return strand != nullptr && strand->running_in_this_thread();
}

TEST_F(BlockingPoolTest, TheResultComesBackOnTheCallersExecutor) {
  run([this]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const auto caller = std::this_thread::get_id();
    // g++ 12: no closure temporary inside a co_await expression (see blocking_pool.hpp).
    auto job = rt_.blocking_pool().run([caller] {
      EXPECT_NE(std::this_thread::get_id(), caller);
      return std::string("from the pool");
    });
    auto result = co_await std::move(job);
    EXPECT_EQ(result, "from the pool");
    EXPECT_TRUE(on_own_strand(ex));
  }());
}

TEST_F(BlockingPoolTest, AnExceptionOfTheJobIsRethrownToTheCaller) {
  run([this]() -> asio::awaitable<void> {
    auto job = rt_.blocking_pool().run([]() -> int { throw std::runtime_error("disk gone"); });
    std::string message;
    try {
      co_await std::move(job);
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
    EXPECT_EQ(message, "disk gone");
  }());
}

// Many tasks hand blocking jobs over at once: all come back, and no more run at once
// than the pool has threads (4 here).
TEST_F(BlockingPoolTest, ManyJobsShareTheFixedThreads) {
  constexpr int kJobs = 32;
  run([this]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::vector<JoinHandle<int>> tasks;
    for (int i = 0; i < kJobs; ++i) {
      tasks.push_back(spawn(ex, [](BlockingPool& pool, std::atomic<int>& now, std::atomic<int>& peak,
                                   int n) -> asio::awaitable<int> {
        auto job = pool.run([&now, &peak, n] {
          int in = now.fetch_add(1) + 1;
          int seen = peak.load();
          while (in > seen && !peak.compare_exchange_weak(seen, in)) {
          }
          std::this_thread::sleep_for(1ms);
          now.fetch_sub(1);
          return n * n;
        });
        co_return co_await std::move(job);
      }(rt_.blocking_pool(), running, most, i)));
    }
    for (int i = 0; i < kJobs; ++i) {
      auto square = co_await tasks[i].join();
      EXPECT_EQ(square, i * i);
    }
    EXPECT_GE(most.load(), 1);
    EXPECT_LE(most.load(), 4);
  }());
}

// A wait that loses a select is abandoned at once; the job still runs to its end.
TEST_F(BlockingPoolTest, ACancelledWaitAbandonsTheJob) {
  run([this]() -> asio::awaitable<void> {
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> finished;
    auto job = rt_.blocking_pool().run([released, &finished] {
      released.wait();
      finished.set_value();
      return 1;
    });
    auto [tx, rx] = oneshot_channel<int>();
    tx.send(2);
    auto either = std::move(job) || rx.recv();
    auto first = co_await std::move(either);
    EXPECT_EQ(first.index(), 1u);  // returned while the job was still blocked
    release.set_value();
    finished.get_future().wait();
  }());
}

TEST(RuntimeBlockOn, ReturnsTheResultOrRethrows) {
  Runtime rt(2);
  EXPECT_EQ(rt.block_on([]() -> asio::awaitable<int> { co_return 42; }()), 42);
  EXPECT_THROW(rt.block_on([]() -> asio::awaitable<void> {
                 throw std::runtime_error("main failed");
                 co_return;
               }()),
               std::runtime_error);
}

TEST(RuntimeBlockOn, DestroyingTheRuntimeDropsTasksThatStillWait) {
  auto [tx, rx] = oneshot_channel<int>();
  {
    Runtime rt(2);
    spawn(rt.executor(), [](OneshotSender<int> s) -> asio::awaitable<void> {
      co_await s.closed();  // never: the receiver outlives the runtime
    }(std::move(tx)));
  }
  // The dropped task released its sender.
  EXPECT_EQ(rx.try_recv(), OneshotTryRecv<int>(Closed{}));
}

}  // namespace
}  // namespace brimvale::runtime::testing
