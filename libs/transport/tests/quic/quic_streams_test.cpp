#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "brimvale/testing/relay.hpp"
#include "brimvale/transport/quic.hpp"

namespace brimvale::transport {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using testing::run_async;
using testing::TestRelay;

TEST(QuicStreams, EchoOverPinnedConnection) {
  run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestRelay relay(ex);
    asio::co_spawn(ex, [&relay]() -> awaitable<void> {
      auto peer = co_await relay.accept_peer();
      auto msg = co_await testing::read_raw_frame_text(peer.primary.recv);
      co_await testing::write_raw_frame(peer.primary.send, "echo:" + msg);
      auto closed = co_await peer.conn.closed();
      EXPECT_EQ(closed.kind, CloseInfo::Kind::ApplicationClosed);
      EXPECT_EQ(closed.code, 7u);
      EXPECT_EQ(closed.reason, "bye");
    }, asio::detached);
    auto client = make_relay_endpoint(ex, {asio::ip::address_v4::loopback(), 0}, relay.fingerprint());
    auto conn = co_await client.connect(relay.endpoint(), "localhost");
    auto s = co_await conn.open_bi();
    co_await testing::write_raw_frame(s.send, "hello");
    auto reply = co_await testing::read_raw_frame_text(s.recv);
    EXPECT_EQ(reply, "echo:hello");
    conn.close(7, "bye");
  });
}

}  // namespace
}  // namespace brimvale::transport
