#include "brimvale/runtime/oneshot.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "runtime_fixture.hpp"

#include <string>
#include <thread>

namespace brimvale::runtime::testing {
namespace {

using OneshotTest = RuntimeTest;

TEST_F(OneshotTest, TheValueCrossesFromAPlainThreadToAWaitingTask) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = oneshot_channel<std::string>();
    std::thread sender([s = std::move(tx)]() mutable { EXPECT_TRUE(s.send("ready")); });
    auto got = co_await rx.recv();
    sender.join();
    EXPECT_EQ(got, std::optional<std::string>("ready"));
    auto again = co_await rx.recv();
    EXPECT_EQ(again, std::nullopt);  // taken once
  }());
}

TEST_F(OneshotTest, AWaitingReceiverLearnsThatTheSenderWentAwayWithoutSending) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = oneshot_channel<int>();
    auto reader = spawn(ex, [](OneshotReceiver<int> r) -> asio::awaitable<std::optional<int>> {
      co_return co_await r.recv();
    }(std::move(rx)));
    auto early = co_await reader.join_for(20ms);
    EXPECT_EQ(early, std::nullopt);
    { auto gone = std::move(tx); }
    auto got = co_await reader.join_for(kHangGuard);
    EXPECT_EQ(got, std::optional<std::optional<int>>(std::in_place, std::nullopt));  // ended, no value
  }());
}

TEST_F(OneshotTest, TheSenderSeesTheReceiverGo) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = oneshot_channel<int>();
    EXPECT_FALSE(tx.is_closed());
    auto watcher = spawn(ex, [](OneshotSender<int>& s) -> asio::awaitable<void> {
      co_await s.closed();
    }(tx));
    auto early = co_await watcher.join_for(20ms);
    EXPECT_FALSE(early);
    { auto gone = std::move(rx); }
    auto closed = co_await watcher.join_for(kHangGuard);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }());
}

TEST_F(OneshotTest, TryRecvAndCloseFollowTheValue) {
  {
    auto [tx, rx] = oneshot_channel<int>();
    EXPECT_EQ(rx.try_recv(), OneshotTryRecv<int>(Empty{}));
    EXPECT_TRUE(tx.send(5));
    EXPECT_FALSE(tx.send(6));  // used up
    EXPECT_EQ(rx.try_recv(), OneshotTryRecv<int>(5));
    EXPECT_EQ(rx.try_recv(), OneshotTryRecv<int>(Closed{}));
  }
  {
    auto [tx, rx] = oneshot_channel<int>();
    EXPECT_TRUE(tx.send(7));
    rx.close();  // a value sent before the close is still there
    EXPECT_EQ(rx.try_recv(), OneshotTryRecv<int>(7));
  }
  {
    auto [tx, rx] = oneshot_channel<int>();
    rx.close();
    EXPECT_FALSE(tx.send(8));
    EXPECT_EQ(rx.try_recv(), OneshotTryRecv<int>(Closed{}));
  }
}

}  // namespace
}  // namespace brimvale::runtime::testing
