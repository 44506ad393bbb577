#include "brimvale/runtime/broadcast.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "brimvale/runtime/watch.hpp"
#include "runtime_fixture.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <variant>
#include <vector>

namespace brimvale::runtime::testing {
namespace {

using BroadcastTest = RuntimeTest;

TEST_F(BroadcastTest, ALaggingReaderIsToldHowManyItemsItLostAndGoesOnWithTheOldest) {
  run([]() -> asio::awaitable<void> {
    auto [tx, slow] = broadcast_channel<int>(4);
    auto fast = tx.subscribe();
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(tx.send(i), 2u);
      auto got = co_await fast.recv();  // keeps up: never lags
      EXPECT_EQ(got, BroadcastRecv<int>(i));
    }
    auto first = co_await slow.recv();
    EXPECT_EQ(first, BroadcastRecv<int>(Lagged{6}));
    for (int i = 6; i < 10; ++i) {
      auto got = co_await slow.recv();
      EXPECT_EQ(got, BroadcastRecv<int>(i));
    }
    EXPECT_EQ(slow.try_recv(), BroadcastTryRecv<int>(Empty{}));
    tx.send(10);
    auto after = co_await slow.recv();
    EXPECT_EQ(after, BroadcastRecv<int>(10));
  }());
}

// The backlog counts the items the slowest receiver still has to read: reading, lagging past
// the capacity and leaving all change it; items sent while nobody listens never count.
TEST_F(BroadcastTest, TheBacklogIsWhatTheSlowestReceiverHasNotYetReadOrLost) {
  run([]() -> asio::awaitable<void> {
    auto [tx, slow] = broadcast_channel<int>(4);
    auto fast = tx.subscribe();
    EXPECT_EQ(tx.backlog(), 0u);
    tx.send(1);
    tx.send(2);
    EXPECT_EQ(tx.backlog(), 2u);
    (void)co_await fast.recv();
    (void)co_await fast.recv();
    EXPECT_EQ(tx.backlog(), 2u);  // the slow one has read neither
    (void)co_await slow.recv();
    EXPECT_EQ(tx.backlog(), 1u);
    for (int i = 3; i < 10; ++i) tx.send(i);
    EXPECT_EQ(tx.backlog(), 4u);  // never above the capacity
    { auto gone = std::move(slow); }
    EXPECT_EQ(tx.backlog(), 4u);  // the fast one has read none of these
    while (!std::holds_alternative<Empty>(fast.try_recv())) {
    }
    EXPECT_EQ(tx.backlog(), 0u);
    { auto gone = std::move(fast); }
    tx.send(10);
    EXPECT_EQ(tx.backlog(), 0u);
  }());
}

// Under several producers and readers that fall behind (one of them stalls until every
// item was sent), each reader accounts for every item sent: read or reported lost, each
// producer's items in its order.
TEST_F(BroadcastTest, EveryItemIsReadOrReportedLostUnderConcurrency) {
  constexpr int kProducers = 3;
  constexpr int kItemsEach = 2000;
  constexpr int kReaders = 3;
  constexpr std::size_t kCapacity = 16;
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [go_tx, go_rx] = watch_channel<bool>(false);
    auto [tx, first] = broadcast_channel<std::pair<int, int>>(kCapacity);
    std::vector<BroadcastReceiver<std::pair<int, int>>> receivers;
    receivers.push_back(std::move(first));
    while (receivers.size() < kReaders) receivers.push_back(tx.subscribe());

    struct Tally {
      std::uint64_t read = 0;
      std::uint64_t lost = 0;
      bool in_order = true;
    };
    std::vector<JoinHandle<Tally>> readers;
    for (int r = 0; r < kReaders; ++r) {
      readers.push_back(spawn(ex, [](BroadcastReceiver<std::pair<int, int>> rx, int pause_every,
                                     WatchReceiver<bool> go) -> asio::awaitable<Tally> {
        Tally t;
        if (pause_every == 0) co_await go.wait_for([](bool v) { return v; });
        std::map<int, int> last;
        for (;;) {
          auto got = co_await rx.recv();
          if (auto* lagged = std::get_if<Lagged>(&got)) {
            EXPECT_GT(lagged->skipped, 0u);
            t.lost += lagged->skipped;
          } else if (std::holds_alternative<Closed>(got)) {
            co_return t;
          } else {
            auto [producer, seq] = std::get<0>(got);
            if (last.count(producer) && last[producer] >= seq) t.in_order = false;
            last[producer] = seq;
            ++t.read;
          }
          if (pause_every && t.read % pause_every == 0) co_await sleep_for(0ms);
        }
      }(std::move(receivers[r]), r, go_rx)));
    }
    receivers.clear();

    std::vector<JoinHandle<void>> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.push_back(spawn(ex, [](BroadcastSender<std::pair<int, int>> s, int id)
                                        -> asio::awaitable<void> {
        for (int i = 0; i < kItemsEach; ++i) {
          s.send({id, i});
          if (i % 64 == 0) co_await sleep_for(0ms);
        }
      }(tx, p)));
    }
    { auto last_sender = std::move(tx); }
    for (auto& p : producers) co_await p.join();
    go_tx.send(true);
    for (std::size_t r = 0; r < readers.size(); ++r) {
      auto t = co_await readers[r].join();
      EXPECT_EQ(t.read + t.lost, std::uint64_t{kProducers} * kItemsEach) << "reader " << r;
      EXPECT_TRUE(t.in_order) << "reader " << r;
      if (r == 0) {
        EXPECT_EQ(t.read, std::uint64_t{kCapacity});  // the stalled one finds only the last items
      }
    }
  }());
}

TEST_F(BroadcastTest, ASubscriberSeesOnlyItemsSentAfterItSubscribed) {
  auto [tx, rx] = broadcast_channel<int>(8);
  tx.send(1);
  auto late = tx.subscribe();
  tx.send(2);
  EXPECT_EQ(rx.try_recv(), (BroadcastTryRecv<int>(1)));
  EXPECT_EQ(rx.try_recv(), (BroadcastTryRecv<int>(2)));
  EXPECT_EQ(late.try_recv(), (BroadcastTryRecv<int>(2)));
  EXPECT_EQ(late.try_recv(), (BroadcastTryRecv<int>(Empty{})));
}

TEST_F(BroadcastTest, ClosedComesOnlyAfterTheHeldItemsWereRead) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = broadcast_channel<int>(8);
    auto tx2 = tx;
    tx.send(1);
    { auto gone = std::move(tx); }
    tx2.send(2);
    { auto gone = std::move(tx2); }
    std::vector<BroadcastRecv<int>> got;
    for (int i = 0; i < 3; ++i) got.push_back(co_await rx.recv());
    EXPECT_EQ(got, (std::vector<BroadcastRecv<int>>{1, 2, Closed{}}));
    EXPECT_EQ(rx.try_recv(), BroadcastTryRecv<int>(Closed{}));
  }());
}

TEST_F(BroadcastTest, AWaitingReceiverWakesOnASendAndOnTheLastSendersEnd) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = broadcast_channel<int>(2);
    auto reader = spawn(ex, [](BroadcastReceiver<int> r) -> asio::awaitable<std::vector<int>> {
      std::vector<int> got;
      for (;;) {
        auto next = co_await r.recv();
        if (next.index() != 0) co_return got;
        got.push_back(std::get<0>(next));
      }
    }(std::move(rx)));
    EXPECT_FALSE(co_await reader.join_for(20ms));
    tx.send(5);
    { auto gone = std::move(tx); }
    auto got = co_await reader.join_for(kHangGuard);
    EXPECT_EQ(got, (std::optional<std::vector<int>>(std::vector<int>{5})));
  }());
}

TEST_F(BroadcastTest, WithoutReceiversASendIsDiscarded) {
  auto [tx, rx] = broadcast_channel<int>(2);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_EQ(tx.send(1), 0u);
  auto later = tx.subscribe();
  EXPECT_EQ(later.try_recv(), (BroadcastTryRecv<int>(Empty{})));
}

TEST_F(BroadcastTest, AnItemIsFreedOnceEveryReceiverHasReadOrLeft) {
  auto [tx, a] = broadcast_channel<std::shared_ptr<int>>(4);
  auto b = tx.subscribe();
  auto value = std::make_shared<int>(1);
  std::weak_ptr<int> watch = value;
  tx.send(std::move(value));
  { auto got = a.try_recv(); }
  EXPECT_FALSE(watch.expired());  // b has not read it
  { auto gone = std::move(b); }
  EXPECT_TRUE(watch.expired());
}

TEST_F(BroadcastTest, ZeroCapacityIsRefused) {
  EXPECT_THROW(broadcast_channel<int>(0), Error);
}

}  // namespace
}  // namespace brimvale::runtime::testing
