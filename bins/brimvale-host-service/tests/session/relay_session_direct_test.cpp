// A whole relay session that moves to a direct path with its viewer and back: a brokering relay and
// a pairing viewer on loopback over real QUIC, and a capture agent played over a real socket pair.

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brimvale/base/endian.hpp"
#include "brimvale/host_engine/viewer_frames.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/proto/agent_command.hpp"
#include "brimvale/proto/agent_event.hpp"
#include "brimvale/testing/brokering_relay.hpp"
#include "brimvale/testing/transport_settings.hpp"
#include "brimvale/testing/udp_forwarder.hpp"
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
using testing::UdpForwarder;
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

// `op`'s result, or its failure as a value: a select waits for the first branch that succeeds.
template <class T>
struct DirectOutcome {
  std::optional<T> value;
  std::exception_ptr failure;
};
template <class T>
awaitable<DirectOutcome<T>> direct_carried(awaitable<T> op) {
  DirectOutcome<T> outcome;
  try {
    outcome.value.emplace(co_await std::move(op));
  } catch (...) {
    outcome.failure = std::current_exception();
  }
  co_return outcome;
}

// `op`'s result or failure, or the error "timed out: <what>" once `limit` has passed.
template <class T>
awaitable<T> direct_within(std::chrono::milliseconds limit, awaitable<T> op, const char* what) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto first = co_await (direct_carried(std::move(op)) || timer.async_wait(asio::use_awaitable));
  if (first.index() != 0) throw Error(std::string("timed out: ") + what);
  DirectOutcome<T> outcome = std::get<0>(std::move(first));
  if (outcome.failure) std::rethrow_exception(outcome.failure);
  co_return std::move(*outcome.value);
}

bool direct_log_has(const log::CaptureLogs& logs, std::string_view wanted) {
  return logs.text().find(wanted) != std::string::npos;
}

// A direct path whose packets simply stop, as after a Wi-Fi change or a NAT rebinding: nothing
// tells either side until the QUIC idle time-out. Everything sealed in the meantime used up a
// counter of its direction, so the session lives on only if the host re-sends on the relay what
// the direct path never acknowledged, and accepts the viewer's first relay frame past the input
// that was lost.
TEST(RelaySessionDirect, ADirectPathThatGoesSilentLosesTheSessionInNeitherDirection) {
  // A short idle time-out (with a keep-alive under it, so the relay connection lives on) keeps
  // the wait for the silent path's end short.
  testing::ScopedTransportSettings short_idle(/*keep_alive_secs=*/1, /*idle_timeout_secs=*/3);
  constexpr std::chrono::milliseconds kStep{10'000};  // bounds every wait; only a fault reaches it
  constexpr int kLostFrames = 5;
  constexpr int kLostInputs = 3;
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
    const testing::HostRegistration registration = co_await relay.next_registration();

    // The viewer's direct path runs through a forwarder in front of the host, announced as one of
    // the viewer's own addresses so that the host accepts what comes from it.
    UdpForwarder path(ex, registration.from);
    auto viewer = co_await PairingViewer::join(relay, "123456789", std::string(kDirectPassword),
                                               testing::JoinOptions{.local_addrs = {testing::socket_address_text(path.endpoint())}});
    auto attempt = co_await viewer.link.endpoint.accept_incoming();
    if (!attempt) throw Error("viewer endpoint stopped accepting");
    transport::Connection host_dialled = co_await attempt->accept();
    transport::Connection direct =
        co_await viewer.link.endpoint.connect(path.endpoint(), std::string(transport::kPeerServerName));
    (void)co_await host_dialled.closed();

    EXPECT_EQ((co_await viewer.read_frame()).flags, host_engine::kVideoFlagSwapMarker);
    co_await viewer.follow_direct(direct);
    EXPECT_EQ((co_await viewer.read_frame()).flags, 0u);  // the keepalive
    const proto::agent_event::Frame first{1000, true, Bytes{0, 0, 0, 1, 0x65, 0x01}};
    co_await direct_agent_sends_frame(rig->agent->writer, first);
    EXPECT_EQ((co_await viewer.read_frame()).pts_us, first.pts_us);
    viewer.use_relay();
    co_await viewer.send_input(proto::input_event::SwapMarker{});
    viewer.on_direct = true;
    const proto::InputEvent before(proto::input_event::Key{proto::KeyCode::KeyQ, true, {}, false});
    co_await viewer.send_input(before);
    EXPECT_EQ(co_await direct_within(kStep, direct_agent_next_input(rig->agent->reader), "input before the loss"),
              proto::AgentBound(proto::agent_bound::InjectInput{before}));
    // What was read so far has been acknowledged (acknowledgements go out within 25 ms).
    asio::steady_timer settle(ex, std::chrono::milliseconds(200));
    co_await settle.async_wait(asio::use_awaitable);

    // The path goes silent. Both sides go on sending into it, unaware.
    path.freeze();
    for (int i = 0; i < kLostFrames; ++i) {
      co_await direct_agent_sends_frame(rig->agent->writer,
                                        proto::agent_event::Frame{2000 + static_cast<std::uint64_t>(i), false,
                                                                  Bytes{0, 0, 0, 1, 0x41, static_cast<std::uint8_t>(i)}});
    }
    for (int i = 0; i < kLostInputs; ++i) {
      co_await viewer.send_input(proto::InputEvent(proto::input_event::Key{proto::KeyCode::KeyA, true, {}, false}));
    }

    // Each side learns of the loss only at the idle time-out, and the viewer moves to the relay.
    (void)co_await direct_within(kStep, direct.closed(), "the viewer's end of the silent path");
    viewer.use_relay();

    // The host's writer finds its path gone at its next write: the frames the silent path took
    // come first on the relay, in order, then the new one, and every one opens.
    for (int polls = 0; !direct_log_has(logs, "direct input recv failed; falling back to relay"); ++polls) {
      if (polls > 1000) throw Error("the host never noticed the silent path");
      asio::steady_timer poll(ex, std::chrono::milliseconds(10));
      co_await poll.async_wait(asio::use_awaitable);
    }
    const proto::agent_event::Frame next{3000, false, Bytes{0, 0, 0, 1, 0x41, 0x7f}};
    co_await direct_agent_sends_frame(rig->agent->writer, next);
    std::vector<std::uint64_t> seen;
    while (seen.empty() || seen.back() != next.pts_us) {
      const testing::ViewerFrame frame = co_await direct_within(kStep, viewer.read_frame(), "video after the loss");
      if (frame.flags == 0 && frame.length > 0) seen.push_back(frame.pts_us);
    }
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{2000, 2001, 2002, 2003, 2004, 3000}));

    // The viewer's input lost on the silent path is passed over; what it sends on the relay arrives.
    const proto::InputEvent after(proto::input_event::Key{proto::KeyCode::KeyW, true, {}, false});
    co_await viewer.send_input(after);
    EXPECT_EQ(co_await direct_within(kStep, direct_agent_next_input(rig->agent->reader), "input after the loss"),
              proto::AgentBound(proto::agent_bound::InjectInput{after}));

    viewer.link.conn.close(0, "viewer done");
    const auto code = co_await session.join();
    EXPECT_EQ(code ? code->as_text() : "<none>", "123456789");
  });
  const std::string text = logs.text();
  EXPECT_EQ(direct_lines(text, "P2P upgrade complete; subsequent frames on direct"), 1u) << text;
  EXPECT_EQ(direct_lines(text, "direct send failed; falling back to relay (one-shot)"), 1u) << text;
  EXPECT_EQ(direct_lines(text, "direct input recv failed; falling back to relay"), 1u) << text;
  EXPECT_EQ(direct_lines(text, "WARN brimvale_host_engine: relay_reader: input frames lost with the direct path; "
                               "resuming on relay skipped=3"),
            1u)
      << text;
}

}  // namespace
}  // namespace brimvale::host_service::win::session
