// A whole relay session that moves to a direct path with its viewer and back: a brokering relay and
// a pairing viewer on loopback over real QUIC, and a capture agent played over a real socket pair.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "brimvale/base/endian.hpp"
#include "brimvale/host_engine/viewer_frames.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/proto/agent_command.hpp"
#include "brimvale/proto/agent_event.hpp"
#include "brimvale/testing/brokering_relay.hpp"
#include "brimvale/transport/quic_config.hpp"
#include "relay_session_test_support.hpp"

namespace brimvale::host_service::win::session {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace relay_session_test;
using namespace asio::experimental::awaitable_operators;
using testing::BrokeringRelay;
using testing::PairingViewer;
using testing::run_async;
using udp = asio::ip::udp;

constexpr std::string_view kDirectPassword = "directpw";

awaitable<void> direct_agent_sends_frame(ipc::PipeWriter& writer, const proto::agent_event::Frame& frame) {
  const Bytes body = proto::encode_agent_frame_body(frame);
  std::uint8_t word[4];
  store_be32(word, static_cast<std::uint32_t>(body.size()) | proto::kAgentBinaryFrameFlag);
  co_await writer.write_all(std::span<const std::uint8_t>(word, 4), std::span<const std::uint8_t>(body));
}

// The next input the agent is asked to inject (settings and keyframe requests are passed over).
awaitable<proto::AgentBound> direct_agent_next_input(ipc::PipeReader& reader) {
  for (;;) {
    const Bytes body = co_await ipc::read_pipe_frame(reader);
    auto command = ipc::decode_pipe_json<proto::AgentBound>(body);
    if (std::holds_alternative<proto::agent_bound::InjectInput>(command)) co_return command;
  }
}

udp::endpoint direct_parse_address(const std::string& text) {
  const auto colon = text.rfind(':');
  return {asio::ip::make_address(text.substr(0, colon)), static_cast<std::uint16_t>(std::stoul(text.substr(colon + 1)))};
}

std::size_t direct_lines(const std::string& text, std::string_view wanted) {
  std::size_t n = 0;
  for (auto at = text.find(wanted); at != std::string::npos; at = text.find(wanted, at + 1)) ++n;
  return n;
}

TEST(RelaySessionDirect, TheSessionMovesToTheDirectPathAndBackToTheRelayWhenItIsLost) {
  log::CaptureLogs logs;
  run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    BrokeringRelay relay(ex);
    auto rig = RelaySessionRig::create();
    auto pair = make_agent_pipe_pair(ex);
    rig->agent.emplace(std::move(pair.agent));
    RelaySessionArgs args{.relay_addr = relay.address(),
                          .relay_tls_fingerprint = relay.fingerprint_hex(),
                          .password = std::string(kDirectPassword),
                          .agent = std::move(pair.service)};
    auto session = runtime::spawn(ex, run_relay_session(std::move(args), rig->env()));
    (void)co_await relay.next_registration();
    auto viewer = co_await PairingViewer::join(relay, "123456789", std::string(kDirectPassword));

    // Each side reaches the other: the viewer answers the host's dial, then connects in itself, so
    // the probe ends at once and keeps the viewer's connection.
    auto attempt = co_await viewer.link.endpoint.accept_incoming();
    if (!attempt) throw Error("viewer endpoint stopped accepting");
    transport::Connection host_dialled = co_await attempt->accept();
    transport::Connection direct = co_await viewer.link.endpoint.connect(direct_parse_address(viewer.host.addr),
                                                                         std::string(transport::kPeerServerName));
    const transport::CloseInfo not_chosen = co_await host_dialled.closed();
    EXPECT_EQ(not_chosen.reason, "not chosen");

    // The viewer-bound stream moves at the marker, with no frame lost or reordered.
    const auto marker = co_await viewer.read_frame();
    EXPECT_EQ(marker.flags, host_engine::kVideoFlagSwapMarker);
    co_await viewer.follow_direct(direct);
    EXPECT_EQ((co_await viewer.read_frame()).flags, 0u);  // the keepalive on the direct stream
    const proto::agent_event::Frame first{1000, true, Bytes{0, 0, 0, 1, 0x65, 0x01}};
    co_await direct_agent_sends_frame(rig->agent->writer, first);
    auto got = co_await viewer.read_frame();
    EXPECT_EQ(got.pts_us, first.pts_us);
    EXPECT_EQ(got.payload, first.data);

    // Input follows the viewer's own marker onto the direct stream.
    viewer.use_relay();
    co_await viewer.send_input(proto::input_event::SwapMarker{});
    viewer.on_direct = true;
    const proto::InputEvent on_direct(proto::input_event::Key{proto::KeyCode::KeyQ, true, {}, false});
    co_await viewer.send_input(on_direct);
    EXPECT_EQ(co_await direct_agent_next_input(rig->agent->reader),
              proto::AgentBound(proto::agent_bound::InjectInput{on_direct}));

    // The direct path is lost: input and video go on over the relay, and the session lives on.
    direct.close(0, "direct path lost");
    viewer.use_relay();
    const proto::InputEvent on_relay(proto::input_event::Key{proto::KeyCode::KeyW, true, {}, false});
    co_await viewer.send_input(on_relay);
    EXPECT_EQ(co_await direct_agent_next_input(rig->agent->reader),
              proto::AgentBound(proto::agent_bound::InjectInput{on_relay}));
    const proto::agent_event::Frame second{2000, false, Bytes{0, 0, 0, 1, 0x41, 0x02}};
    co_await direct_agent_sends_frame(rig->agent->writer, second);
    got = co_await viewer.read_frame();
    EXPECT_EQ(got.pts_us, second.pts_us);
    EXPECT_EQ(got.payload, second.data);

    viewer.link.conn.close(0, "viewer done");
    const auto code = co_await session.join();
    EXPECT_EQ(code ? code->as_text() : "<none>", "123456789");
  });
  const std::string text = logs.text();
  EXPECT_EQ(direct_lines(text, "direct QUIC path established (multi-candidate)"), 1u) << text;
  EXPECT_EQ(direct_lines(text, "picked=\"accepted\""), 1u) << text;
  EXPECT_EQ(direct_lines(text, "P2P upgrade complete; subsequent frames on direct"), 1u) << text;
  EXPECT_EQ(direct_lines(text, "direct send failed; falling back to relay (one-shot)"), 1u) << text;
  EXPECT_EQ(direct_lines(text, "direct input recv failed; falling back to relay"), 1u) << text;
  EXPECT_EQ(text.find(kDirectPassword), std::string::npos) << text;
}

}  // namespace
}  // namespace brimvale::host_service::win::session
