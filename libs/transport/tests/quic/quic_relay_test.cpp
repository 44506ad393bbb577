// The loopback test relay: a host registers, gets hello messages, and is spliced to a viewer.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "brimvale/transport/framing.hpp"
#include "brimvale/transport/quic.hpp"
#include "quic_test_support.hpp"

namespace brimvale::transport {
namespace {

using namespace quic_test;
using testing::run_async;
using testing::TestRelay;
using testing::TestViewer;

TEST(TestRelayScript, RegistersAHostAndSplicesAViewerToIt) {
  run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestRelay relay(ex);

    // The host side, as the relay session drives it: pinned endpoint, primary stream, registration.
    auto host_endpoint = make_relay_endpoint(ex, {asio::ip::address_v4::loopback(), 0},
                                             parse_fingerprint_hex(relay.fingerprint_hex()));
    Connection host_conn;
    BiStream host_primary;
    auto host_dials = [&]() -> awaitable<void> {
      host_conn = co_await host_endpoint.connect(relay.endpoint(), "localhost");
      host_primary = co_await host_conn.open_bi();
      co_await testing::write_raw_frame(host_primary.send, R"({"type":"RegisterHost"})");
    };
    // The relay answers while the host dials.
    auto host_peer = co_await (relay.accept_peer() && host_dials());
    EXPECT_EQ(co_await testing::read_raw_frame_text(host_peer.primary.recv), R"({"type":"RegisterHost"})");
    co_await testing::write_raw_frame(host_peer.primary.send, R"({"type":"HostRegistered"})");
    co_await testing::write_raw_frame(host_peer.primary.send, R"({"type":"PeerConnected"})");
    const Bytes hello1 = co_await read_frame(host_primary.recv, kRelayHelloMaxBytes);
    const Bytes hello2 = co_await read_frame(host_primary.recv, kRelayHelloMaxBytes);
    EXPECT_EQ(std::string(hello1.begin(), hello1.end()), R"({"type":"HostRegistered"})");
    EXPECT_EQ(std::string(hello2.begin(), hello2.end()), R"({"type":"PeerConnected"})");

    // A viewer joins; the relay reads its join and splices the two.
    auto join = [&]() -> awaitable<TestViewer> {
      auto v = co_await TestViewer::connect(ex, relay.endpoint(), relay.fingerprint());
      co_await testing::write_raw_frame(v.primary.send, R"({"type":"JoinViewer"})");
      co_return v;
    };
    auto [viewer_peer, viewer] = co_await (relay.accept_peer() && join());
    EXPECT_EQ(co_await testing::read_raw_frame_text(viewer_peer.primary.recv), R"({"type":"JoinViewer"})");
    asio::co_spawn(ex, relay.splice(std::move(host_peer), std::move(viewer_peer)), asio::detached);

    // Primary streams both ways.
    co_await testing::write_raw_frame(host_primary.send, "video frame");
    EXPECT_EQ(co_await testing::read_raw_frame_text(viewer.primary.recv), "video frame");
    co_await testing::write_raw_frame(viewer.primary.send, "input event");
    EXPECT_EQ(co_await testing::read_raw_frame_text(host_primary.recv), "input event");

    // A stream the host opens later reaches the viewer (once it carries data), and back.
    auto file_op = co_await host_conn.open_bi();
    co_await testing::write_raw_frame(file_op.send, "file list");
    auto viewer_file_op = co_await viewer.conn.accept_bi();
    EXPECT_EQ(co_await testing::read_raw_frame_text(viewer_file_op.recv), "file list");
    co_await testing::write_raw_frame(viewer_file_op.send, "file request");
    EXPECT_EQ(co_await testing::read_raw_frame_text(file_op.recv), "file request");
    // An end passes through the relay as an end.
    file_op.send.finish();
    std::uint8_t byte;
    auto [ec, n] = co_await viewer_file_op.recv.async_read_some(asio::buffer(&byte, 1), kTuple);
    EXPECT_EQ(ec, asio::error::eof);

    // The host leaves: the viewer's connection is closed by the relay, saying why.
    host_conn.close(0, "session over");
    const CloseInfo seen = co_await viewer.conn.closed();
    EXPECT_EQ(seen.kind, CloseInfo::Kind::ApplicationClosed);
    EXPECT_NE(seen.reason.find("session over"), std::string::npos) << seen.reason;
  });
}

}  // namespace
}  // namespace brimvale::transport
