#include "brimvale/runtime/spawn.hpp"
#include "brimvale/runtime/watch.hpp"
#include "runtime_fixture.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cstdint>
#include <thread>
#include <vector>

namespace brimvale::runtime::testing {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using WatchTest = RuntimeTest;

TEST_F(WatchTest, TwoBumpsBeforeTheReaderLooksAreOneChangeWithTheLatestValue) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = watch_channel<int>(0);
    tx.send(1);
    tx.send(2);
    EXPECT_TRUE(rx.has_changed());
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_EQ(rx.borrow(), 2);
    EXPECT_FALSE(rx.has_changed());

    // No second change is pending: the next wait needs a new send.
    auto waiting = spawn(co_await asio::this_coro::executor, rx.changed());
    EXPECT_FALSE(co_await waiting.join_for(20ms));
    tx.send(3);
    EXPECT_EQ(co_await waiting.join_for(kHangGuard), std::optional<bool>(true));
  }());
}

TEST_F(WatchTest, ConcurrentBumpsAreNeverLost) {
  constexpr int kTasks = 4;
  constexpr int kThreads = 2;
  constexpr int kBumpsEach = 500;
  constexpr std::uint64_t kTotal = (kTasks + kThreads) * kBumpsEach;
  auto [tx, rx] = watch_channel<std::uint64_t>(0);

  run([&, &tx = tx, &rx = rx]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<JoinHandle<void>> bumpers;
    for (int t = 0; t < kTasks; ++t) {
      bumpers.push_back(spawn(ex, [](WatchSender<std::uint64_t> s) -> asio::awaitable<void> {
        for (int i = 0; i < kBumpsEach; ++i) {
          s.send_modify([](std::uint64_t& v) { ++v; });
          if (i % 50 == 0) co_await sleep_for(0ms);
        }
      }(tx)));
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([s = tx] () mutable {
        for (int i = 0; i < kBumpsEach; ++i) s.send_modify([](std::uint64_t& v) { ++v; });
      });
    }
    // The reader sees a rising value and, in the end, every bump.
    std::uint64_t last = 0;
    while (last < kTotal) {
      EXPECT_TRUE(co_await rx.changed());
      auto now = rx.borrow_and_update();
      EXPECT_GE(now, last);
      last = now;
    }
    for (auto& t : threads) t.join();
    for (auto& b : bumpers) co_await b.join();
    EXPECT_EQ(rx.borrow(), kTotal);
  }());
}

TEST_F(WatchTest, ChangedReportsTheEndOfTheSendersAfterTheLastUnseenValue) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = watch_channel<int>(0);
    {
      auto second = tx;
      auto gone = std::move(tx);
      second.send(7);
    }
    EXPECT_TRUE(rx.is_closed());
    EXPECT_TRUE(co_await rx.changed());  // the unseen 7 comes first
    EXPECT_EQ(rx.borrow(), 7);
    EXPECT_FALSE(co_await rx.changed());
    EXPECT_FALSE(co_await rx.changed());
  }());
}

TEST_F(WatchTest, AWaitingReceiverLearnsThatTheLastSenderWentAway) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = watch_channel<int>(0);
    auto ex = co_await asio::this_coro::executor;
    auto waiting = spawn(ex, [](WatchReceiver<int> r) -> asio::awaitable<bool> {
      co_return co_await r.changed();
    }(rx));
    EXPECT_FALSE(co_await waiting.join_for(20ms));
    { auto gone = std::move(tx); }
    EXPECT_EQ(co_await waiting.join_for(kHangGuard), std::optional<bool>(false));
  }());
}

TEST_F(WatchTest, ReceiversTrackTheirOwnSeenVersion) {
  auto [tx, rx] = watch_channel<int>(0);
  tx.send(1);
  auto clone = rx;  // starts where rx stands: 1 unseen
  EXPECT_TRUE(clone.has_changed());
  EXPECT_EQ(rx.borrow_and_update(), 1);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(clone.has_changed());

  auto late = tx.subscribe();  // has seen the current value
  EXPECT_FALSE(late.has_changed());
  EXPECT_EQ(late.borrow(), 1);
  EXPECT_EQ(tx.receiver_count(), 3u);
}

TEST_F(WatchTest, SendIfModifiedBumpsOnlyWhenTheValueChanged) {
  auto [tx, rx] = watch_channel<int>(5);
  EXPECT_FALSE(tx.send_if_modified([](int& v) { return v == 6 ? (v = 6, true) : false; }));
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(tx.send_if_modified([](int& v) { v = 6; return true; }));
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(tx.send_replace(9), 6);
  EXPECT_EQ(tx.borrow(), 9);
}

TEST_F(WatchTest, SenderSeesWhetherAnyReceiverIsAlive) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = watch_channel<int>(0);
    EXPECT_TRUE(tx.send(1));
    auto ex = co_await asio::this_coro::executor;
    auto closed = spawn(ex, [](WatchSender<int> s) -> asio::awaitable<void> {
      co_await s.closed();
    }(tx));
    auto rx2 = rx;
    { auto gone = std::move(rx); }
    EXPECT_FALSE(co_await closed.join_for(20ms));
    { auto gone = std::move(rx2); }
    EXPECT_TRUE(co_await closed.join_for(kHangGuard));
    EXPECT_FALSE(tx.has_receivers());
    EXPECT_FALSE(tx.send(2));   // kept anyway for later subscribers
    EXPECT_EQ(tx.subscribe().borrow(), 2);
  }());
}

TEST_F(WatchTest, ACancelledWaitMarksNothingSeen) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = watch_channel<int>(0);
    asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
    auto first = co_await (rx.changed() || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(first.index(), 1u);
    tx.send(4);
    EXPECT_TRUE(rx.has_changed());
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_EQ(rx.borrow(), 4);
  }());
}

TEST_F(WatchTest, WaitShutdownEndsOnTrueOrOnTheSendersEnd) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    {
      auto [tx, rx] = watch_channel<bool>(false);
      auto task = spawn(ex, [](WatchReceiver<bool> r) -> asio::awaitable<void> {
        co_await wait_shutdown(r);
      }(rx));
      tx.send(false);  // a change without shutdown
      EXPECT_FALSE(co_await task.join_for(20ms));
      tx.send(true);
      EXPECT_TRUE(co_await task.join_for(kHangGuard));
    }
    {
      auto [tx, rx] = watch_channel<bool>(false);
      auto task = spawn(ex, [](WatchReceiver<bool> r) -> asio::awaitable<void> {
        co_await wait_shutdown(r);
      }(std::move(rx)));
      { auto gone = std::move(tx); }
      EXPECT_TRUE(co_await task.join_for(kHangGuard));
    }
    {
      auto [tx, rx] = watch_channel<bool>(true);  // already true: no wait at all
      co_await wait_shutdown(rx);
    }
  }());
}

}  // namespace
}  // namespace brimvale::runtime::testing
