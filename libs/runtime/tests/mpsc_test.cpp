#include "brimvale/runtime/mpsc.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "runtime_fixture.hpp"

#include <map>
#include <memory>
#include <thread>
#include <vector>

namespace brimvale::runtime::testing {
namespace {

using MpscTest = RuntimeTest;

TEST_F(MpscTest, TrySendTellsFullFromClosed) {
  auto [tx, rx] = mpsc_channel<int>(2);
  EXPECT_EQ(tx.try_send(1), TrySend::Sent);
  EXPECT_EQ(tx.try_send(2), TrySend::Sent);
  EXPECT_EQ(tx.try_send(3), TrySend::Full);
  EXPECT_EQ(rx.size(), 2u);
  EXPECT_EQ(rx.try_recv(), MpscTryRecv<int>(1));
  EXPECT_EQ(rx.size(), 1u);
  EXPECT_EQ(tx.try_send(3), TrySend::Sent);
  rx.close();
  EXPECT_EQ(tx.try_send(4), TrySend::Closed);
  EXPECT_TRUE(tx.is_closed());
  // What was queued before the close is still delivered.
  EXPECT_EQ(rx.try_recv(), MpscTryRecv<int>(2));
  EXPECT_EQ(rx.try_recv(), MpscTryRecv<int>(3));
  EXPECT_EQ(rx.try_recv(), MpscTryRecv<int>(Closed{}));
}

TEST_F(MpscTest, ASendWaitsForRoom) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = mpsc_channel<int>(1);
    auto first = co_await tx.send(1);
    EXPECT_TRUE(first);
    auto second = spawn(ex, [](MpscSender<int> s) -> asio::awaitable<bool> {
      co_return co_await s.send(2);
    }(tx));
    auto early = co_await second.join_for(20ms);
    EXPECT_EQ(early, std::nullopt);  // the queue is full
    auto got = co_await rx.recv();
    EXPECT_EQ(got, std::optional<int>(1));
    auto sent = co_await second.join_for(kHangGuard);
    EXPECT_EQ(sent, std::optional<bool>(true));
    got = co_await rx.recv();
    EXPECT_EQ(got, std::optional<int>(2));
  }());
}

// Producers on both worker threads and on plain threads, a small queue: every item
// arrives once, each producer's in its order, and the end comes after the last one.
TEST_F(MpscTest, ManyProducersDeliverEveryItemInOrderThenTheEnd) {
  constexpr int kTasks = 4;
  constexpr int kThreads = 2;
  constexpr int kItemsEach = 2000;
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = mpsc_channel<std::pair<int, int>>(8);
    std::vector<JoinHandle<void>> tasks;
    for (int p = 0; p < kTasks; ++p) {
      tasks.push_back(spawn(ex, [](MpscSender<std::pair<int, int>> s, int id) -> asio::awaitable<void> {
        for (int i = 0; i < kItemsEach; ++i) {
          auto ok = co_await s.send({id, i});
          EXPECT_TRUE(ok);
        }
      }(tx, p)));
    }
    std::vector<std::thread> threads;
    for (int p = kTasks; p < kTasks + kThreads; ++p) {
      threads.emplace_back([s = tx, p]() mutable {
        for (int i = 0; i < kItemsEach;) {
          if (s.try_send({p, i}) == TrySend::Sent) ++i;
          else std::this_thread::yield();
        }
      });
    }
    { auto gone = std::move(tx); }

    std::map<int, int> next;
    int total = 0;
    for (;;) {
      auto item = co_await rx.recv();
      if (!item) break;
      auto [producer, seq] = *item;
      EXPECT_EQ(seq, next[producer]) << "producer " << producer;
      next[producer] = seq + 1;
      ++total;
    }
    EXPECT_EQ(total, (kTasks + kThreads) * kItemsEach);
    for (auto& t : threads) t.join();
    for (auto& t : tasks) co_await t.join();
  }());
}

TEST_F(MpscTest, AWaitingSenderLearnsThatTheReceiverWentAway) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = mpsc_channel<std::shared_ptr<int>>(1);
    auto queued = std::make_shared<int>(1);
    std::weak_ptr<int> queued_alive = queued;
    EXPECT_EQ(tx.try_send(std::move(queued)), TrySend::Sent);
    auto blocked = spawn(ex, [](MpscSender<std::shared_ptr<int>> s) -> asio::awaitable<bool> {
      co_return co_await s.send(std::make_shared<int>(2));
    }(tx));
    auto watcher = spawn(ex, [](MpscSender<std::shared_ptr<int>> s) -> asio::awaitable<void> {
      co_await s.closed();
    }(tx));
    auto early = co_await watcher.join_for(20ms);
    EXPECT_FALSE(early);
    { auto gone = std::move(rx); }
    auto sent = co_await blocked.join_for(kHangGuard);
    EXPECT_EQ(sent, std::optional<bool>(false));
    auto closed = co_await watcher.join_for(kHangGuard);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(queued_alive.expired());  // the dropped receiver freed what was queued
    auto late = co_await tx.send(std::make_shared<int>(3));
    EXPECT_FALSE(late);
  }());
}

TEST_F(MpscTest, AWaitingReceiverSeesTheEndWhenTheLastSenderGoes) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = mpsc_channel<int>(4);
    auto reader = spawn(ex, [](MpscReceiver<int> r) -> asio::awaitable<std::vector<int>> {
      std::vector<int> got;
      while (auto item = co_await r.recv()) got.push_back(*item);
      co_return got;
    }(std::move(rx)));
    auto tx2 = tx;
    EXPECT_EQ(tx.try_send(1), TrySend::Sent);
    { auto gone = std::move(tx); }
    auto early = co_await reader.join_for(20ms);
    EXPECT_EQ(early, std::nullopt);  // one sender is left
    EXPECT_EQ(tx2.try_send(2), TrySend::Sent);
    { auto gone = std::move(tx2); }
    auto got = co_await reader.join_for(kHangGuard);
    EXPECT_EQ(got, (std::optional<std::vector<int>>(std::vector<int>{1, 2})));
  }());
}

TEST_F(MpscTest, TryRecvTellsEmptyFromClosed) {
  auto [tx, rx] = mpsc_channel<int>(1);
  EXPECT_EQ(rx.try_recv(), MpscTryRecv<int>(Empty{}));
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv(), MpscTryRecv<int>(Closed{}));
}

TEST_F(MpscTest, AnUnboundedQueueIsNeverFull) {
  auto [tx, rx] = unbounded_channel<int>();
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(tx.try_send(i), TrySend::Sent);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(rx.try_recv(), MpscTryRecv<int>(i));
}

TEST_F(MpscTest, ZeroCapacityIsRefused) {
  EXPECT_THROW(mpsc_channel<int>(0), Error);
}

}  // namespace
}  // namespace brimvale::runtime::testing
