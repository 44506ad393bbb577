#include "brimvale/runtime/blocking_pool.hpp"
#include "brimvale/runtime/oneshot.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "runtime_fixture.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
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

// Blocking jobs meet in groups: each waits until `size` jobs, itself included, have
// arrived. A group can only meet when its jobs run at the same time; a wait is bounded, and
// once one has given up every later arrival gives up at once, so a pool that runs fewer
// jobs at a time fails the test instead of hanging it.
class Rendezvous {
 public:
  explicit Rendezvous(int size) : size_(size) {}

  bool arrive_and_wait() {
    std::unique_lock lock(mutex_);
    if (broken_) return false;
    const int generation = generation_;
    if (++arrived_ == size_) {
      arrived_ = 0;
      ++generation_;
      met_.notify_all();
      return true;
    }
    if (met_.wait_for(lock, kHangGuard, [&] { return generation_ != generation; })) return true;
    broken_ = true;
    met_.notify_all();
    return false;
  }

 private:
  const int size_;
  std::mutex mutex_;
  std::condition_variable met_;
  int arrived_ = 0;
  int generation_ = 0;
  bool broken_ = false;
};

// Many tasks hand blocking jobs over at once: all come back, as many run at the same time
// as the pool has threads (the groups meet), and never more (the peak).
TEST_F(BlockingPoolTest, ManyJobsShareTheFixedThreads) {
  constexpr int kJobs = 32;
  static constexpr int kThreads = static_cast<int>(kBlockingThreads);
  static_assert(kJobs % kThreads == 0);
  run([this]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Rendezvous groups(kThreads);
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::vector<JoinHandle<std::pair<int, bool>>> tasks;
    for (int i = 0; i < kJobs; ++i) {
      tasks.push_back(spawn(ex, [](BlockingPool& pool, Rendezvous& meet, std::atomic<int>& now,
                                   std::atomic<int>& peak, int n) -> asio::awaitable<std::pair<int, bool>> {
        auto job = pool.run([&meet, &now, &peak, n] {
          int in = now.fetch_add(1) + 1;
          int seen = peak.load();
          while (in > seen && !peak.compare_exchange_weak(seen, in)) {
          }
          const bool met = meet.arrive_and_wait();
          now.fetch_sub(1);
          return std::pair(n * n, met);
        });
        co_return co_await std::move(job);
      }(rt_.blocking_pool(), groups, running, most, i)));
    }
    for (int i = 0; i < kJobs; ++i) {
      const auto [square, met] = co_await tasks[i].join();
      EXPECT_EQ(square, i * i);
      EXPECT_TRUE(met) << "job " << i << " waited in vain for the others of its group";
    }
    EXPECT_EQ(most.load(), kThreads);
  }());
}

// Every thread of a pool with a start step has run it before any job runs there: a job sees
// what its thread's start left (here a thread-local mark), on every thread of the pool.
TEST_F(BlockingPoolTest, EveryThreadRunsTheStartStepBeforeItsJobs) {
  static thread_local int mark = 0;
  std::atomic<int> starts{0};
  BlockingPool pool(3, [&starts] {
    mark = 7;
    ++starts;
  });
  EXPECT_EQ(starts.load(), 3);
  run([&pool]() -> asio::awaitable<void> {
    Rendezvous all(3);
    std::vector<JoinHandle<int>> tasks;
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 3; ++i) {
      tasks.push_back(spawn(ex, [](BlockingPool& p, Rendezvous& meet) -> asio::awaitable<int> {
        co_return co_await p.run([&meet] {
          meet.arrive_and_wait();  // three jobs at once: one on each thread
          return mark;
        });
      }(pool, all)));
    }
    for (auto& t : tasks) EXPECT_EQ(co_await t.join(), 7);
  }());
}

// A start step that fails on a thread fails the pool: nothing would run as the start meant.
TEST_F(BlockingPoolTest, AFailedStartStepFailsThePool) {
  std::atomic<int> calls{0};
  EXPECT_THROW(BlockingPool(4,
                            [&calls] {
                              if (++calls == 2) throw std::runtime_error("no identity");
                            }),
               std::runtime_error);
  EXPECT_EQ(calls.load(), 4);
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
