// The stream contract of the QUIC handles: one read and one write may be outstanding per stream half.
// Debug builds check it and abort on a second operation started while the first is still pending;
// release builds leave the check out, so these tests only run in debug builds.

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <tuple>

#include "brimvale/transport/quic.hpp"
#include "quic_test_support.hpp"

namespace brimvale::transport {
namespace {

using namespace quic_test;
using brimvale::testing::run_async;

#ifdef NDEBUG
constexpr bool kChecked = false;
#else
constexpr bool kChecked = true;
#endif

// Runs `body` on one thread: nothing of the endpoint's strand runs until the body waits, so two
// operations started back to back are both outstanding.
void run_on_one_thread(std::function<awaitable<void>(BiStream&)> body) {
  run_async(
      [body]() -> awaitable<void> {
        auto p = co_await connect_pair();
        BiStream stream = co_await p.client.open_bi();
        co_await body(stream);
      },
      1, std::chrono::seconds(30));
}

TEST(QuicStreamContractDeathTest, SecondReadWhileOneIsPendingAborts) {
  if (!kChecked) GTEST_SKIP() << "checked in debug builds only";
  ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
  EXPECT_DEATH(run_on_one_thread([](BiStream& s) -> awaitable<void> {
                 std::array<std::uint8_t, 16> a{};
                 std::array<std::uint8_t, 16> b{};
                 s.recv.async_read_some(asio::buffer(a), [](boost::system::error_code, std::size_t) {});
                 s.recv.async_read_some(asio::buffer(b), [](boost::system::error_code, std::size_t) {});
                 co_return;
               }),
               "QUIC thread contract broken: one read at a time per stream");
}

TEST(QuicStreamContractDeathTest, SecondWriteWhileOneIsPendingAborts) {
  if (!kChecked) GTEST_SKIP() << "checked in debug builds only";
  ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
  EXPECT_DEATH(run_on_one_thread([](BiStream& s) -> awaitable<void> {
                 const std::array<std::uint8_t, 16> bytes{};
                 s.send.async_write_some(asio::buffer(bytes), [](boost::system::error_code, std::size_t) {});
                 s.send.async_write_some(asio::buffer(bytes), [](boost::system::error_code, std::size_t) {});
                 co_return;
               }),
               "QUIC thread contract broken: one write at a time per stream");
}

// The check follows each operation to its completion, also when it completes early: by error,
// cancellation or a zero-length request. A reader and a writer at once on one stream are fine.
TEST(QuicStreamContract, OperationsOneAfterAnotherPassTheCheck) {
  run_async([]() -> awaitable<void> {
    auto p = co_await connect_pair();
    BiStream client = co_await p.client.open_bi();
    std::array<std::uint8_t, 4> buf{};
    // Zero bytes complete at once.
    auto [zr, zn] = co_await client.recv.async_read_some(asio::buffer(buf.data(), 0), kTuple);
    EXPECT_FALSE(zr);
    auto [zw, zwn] = co_await client.send.async_write_some(asio::buffer(buf.data(), 0), kTuple);
    EXPECT_FALSE(zw);
    // A read cut short by a timer, then a write and a read at the same time.
    auto cut = co_await (client.recv.async_read_some(asio::buffer(buf), kTuple) || sleep_for(20ms));
    EXPECT_EQ(cut.index(), 1u);
    auto write_ping = [&]() -> awaitable<void> {
      auto [ec, n] = co_await asio::async_write(client.send, asio::buffer("ping", 4), kTuple);
      EXPECT_FALSE(ec) << ec.message();
    };
    auto answer_and_read_pong = [&]() -> awaitable<void> {
      BiStream server = co_await p.server.accept_bi();
      co_await asio::async_write(server.send, asio::buffer("pong", 4), use_awaitable);
      auto [ec, n] = co_await asio::async_read(client.recv, asio::buffer(buf), kTuple);
      EXPECT_FALSE(ec) << ec.message();
    };
    co_await (write_ping() && answer_and_read_pong());
    EXPECT_EQ(std::string(buf.begin(), buf.end()), "pong");
    // After the connection is gone, operations fail one after another.
    p.client.close(0, "done");
    for (int i = 0; i < 2; ++i) {
      auto [ec, n] = co_await client.recv.async_read_some(asio::buffer(buf), kTuple);
      EXPECT_EQ(ec, make_error_code(QuicErrc::connection_lost));
      auto [wec, wn] = co_await client.send.async_write_some(asio::buffer(buf), kTuple);
      EXPECT_EQ(wec, make_error_code(QuicErrc::connection_lost));
    }
  });
}

}  // namespace
}  // namespace brimvale::transport
