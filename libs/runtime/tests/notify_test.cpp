#include "brimvale/runtime/notify.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "runtime_fixture.hpp"

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

namespace brimvale::runtime::testing {
namespace {

using NotifyTest = RuntimeTest;

TEST_F(NotifyTest, NotifyWaitersWakesEveryRegisteredWaiterAndStoresNothing) {
  constexpr int kWaiters = 5;
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Notify notify;
    std::vector<Notify::Registration> regs;
    for (int i = 0; i < kWaiters; ++i) regs.push_back(notify.prepare());
    std::vector<JoinHandle<void>> waiters;
    for (auto& reg : regs) {
      waiters.push_back(spawn(ex, [](Notify::Registration& r) -> asio::awaitable<void> {
        co_await r.wait();
      }(reg)));
    }
    std::thread([&] { notify.notify_waiters(); }).join();
    for (auto& w : waiters) {
      auto done = co_await w.join_for(kHangGuard);
      EXPECT_TRUE(done);
    }
    auto later = notify.prepare();
    EXPECT_FALSE(later.is_notified());  // nothing was stored for it
  }());
}

// The stop-request pattern: a plain thread sets a flag then wakes the notifier; the
// waiter registers, tests the flag, then waits. Whatever the interleaving, no stop is lost.
TEST_F(NotifyTest, RegisterThenTestThenWaitNeverMissesAStop) {
  constexpr int kRounds = 300;
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int round = 0; round < kRounds; ++round) {
      Notify notify;
      std::atomic<bool> stop{false};
      auto body = spawn(ex, [](Notify& n, std::atomic<bool>& flag) -> asio::awaitable<void> {
        for (;;) {
          auto reg = n.prepare();
          if (flag.load()) co_return;
          co_await reg.wait();
        }
      }(notify, stop));
      std::thread handler([&] {
        stop.store(true);
        notify.notify_waiters();
      });
      auto done = co_await body.join_for(kHangGuard);
      handler.join();
      EXPECT_TRUE(done) << "round " << round;
      if (!done) co_return;
    }
  }());
}

TEST_F(NotifyTest, NotifyOneStoresASinglePermit) {
  run([]() -> asio::awaitable<void> {
    Notify notify;
    notify.notify_one();
    notify.notify_one();
    co_await notify.notified();  // takes the permit at once
    auto second = notify.prepare();
    EXPECT_FALSE(second.is_notified());  // only one was stored
  }());
}

TEST_F(NotifyTest, NotifyOneWakesTheOldestWaiterOnly) {
  Notify notify;
  auto first = notify.prepare();
  auto second = notify.prepare();
  notify.notify_one();
  EXPECT_TRUE(first.is_notified());
  EXPECT_FALSE(second.is_notified());
}

TEST_F(NotifyTest, AnUnusedNotifyOneIsPassedOn) {
  Notify notify;
  auto first = std::make_optional(notify.prepare());
  auto second = notify.prepare();
  notify.notify_one();  // reaches `first`, which goes away without waiting
  EXPECT_TRUE(first->is_notified());
  EXPECT_FALSE(second.is_notified());
  first.reset();
  EXPECT_TRUE(second.is_notified());
}

TEST_F(NotifyTest, ACancelledWaitKeepsTheRegistration) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Notify notify;
    auto reg = notify.prepare();
    auto waiter = spawn(ex, [](Notify::Registration& r) -> asio::awaitable<void> {
      co_await r.wait();
    }(reg));
    waiter.abort();
    bool aborted = false;
    try {
      co_await waiter.join();
    } catch (const boost::system::system_error& e) {
      aborted = e.code() == asio::error::operation_aborted;
    }
    EXPECT_TRUE(aborted);
    notify.notify_waiters();
    EXPECT_TRUE(reg.is_notified());
    co_await reg.wait();
  }());
}

}  // namespace
}  // namespace brimvale::runtime::testing
