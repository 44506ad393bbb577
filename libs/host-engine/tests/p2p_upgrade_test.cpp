// The direct-path upgrade with real peers on loopback: a host registered with the brokering relay,
// a pairing viewer that follows the host onto the direct connection, and the real relay writer and
// relay reader taking the hand-overs. The probe's window is an event, so nothing depends on timing.

#include "brimvale/host_engine/p2p_upgrade.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "brimvale/base/error.hpp"
#include "brimvale/host_engine/relay_connection.hpp"
#include "brimvale/host_engine/relay_reader.hpp"
#include "brimvale/host_engine/relay_writer.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "brimvale/runtime/watch.hpp"
#include "brimvale/testing/brokering_relay.hpp"
#include "brimvale/transport/relay_hello.hpp"

namespace brimvale::host_engine {
namespace p2p_upgrade_test {

namespace asio = boost::asio;
using asio::awaitable;
using proto::InputEvent;
using udp = asio::ip::udp;

std::size_t upgrade_lines(const log::CaptureLogs& logs, std::string_view text) {
  const auto lines = logs.lines();
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

SharedOutbound upgrade_video(std::uint64_t pts_us) {
  const std::string data = "frame " + std::to_string(pts_us);
  return std::make_shared<const ViewerOutbound>(
      viewer_outbound::Agent{proto::agent_event::Frame{pts_us, false, Bytes(data.begin(), data.end())}});
}

awaitable<void> expect_upgrade_video(testing::PairingViewer& viewer, std::uint64_t pts_us) {
  const testing::ViewerFrame frame = co_await viewer.read_frame();
  EXPECT_EQ(frame.flags, 0u) << pts_us;
  EXPECT_EQ(frame.pts_us, pts_us);
  EXPECT_EQ(std::string(frame.payload.begin(), frame.payload.end()), "frame " + std::to_string(pts_us));
}

InputEvent typed_input(std::string text) { return proto::input_event::TypeChar{std::move(text)}; }

// A window that passes only when the test lets it.
struct HeldWindow {
  runtime::WatchSender<bool> pass;
  runtime::WatchReceiver<bool> seen;
  static HeldWindow make() {
    auto [tx, rx] = runtime::watch_channel<bool>(false);
    return HeldWindow{std::move(tx), std::move(rx)};
  }
  static awaitable<void> wait(runtime::WatchReceiver<bool> rx) { (void)co_await rx.wait_for([](bool p) { return p; }); }
  transport::ProbeTiming timing() const {
    transport::ProbeTiming t;
    t.window = [rx = seen](std::chrono::steady_clock::time_point) { return wait(rx); };
    return t;
  }
};

// The receiving sides of the hand-overs, and their senders until the upgrade takes them.
struct HandOverEnds {
  std::optional<DirectPathHandOvers> senders;
  std::optional<runtime::BroadcastReceiver<SharedOutbound>> fanout;
  std::optional<runtime::OneshotReceiver<transport::RecvStream>> direct_recv;
  std::optional<runtime::MpscReceiver<transport::SendStream>> send_swap;
  std::optional<runtime::MpscReceiver<transport::SendStream>> audio_swap;
  static HandOverEnds make() {
    HandOverEnds ends;
    auto [fanout_tx, fanout_rx] = runtime::broadcast_channel<SharedOutbound>(64);
    auto [recv_tx, recv_rx] = runtime::oneshot_channel<transport::RecvStream>();
    auto [swap_tx, swap_rx] = runtime::mpsc_channel<transport::SendStream>(1);
    auto [audio_tx, audio_rx] = runtime::mpsc_channel<transport::SendStream>(1);
    ends.senders.emplace(
        DirectPathHandOvers{std::move(fanout_tx), std::move(recv_tx), std::move(swap_tx), std::move(audio_tx)});
    ends.fanout.emplace(std::move(fanout_rx));
    ends.direct_recv.emplace(std::move(recv_rx));
    ends.send_swap.emplace(std::move(swap_rx));
    ends.audio_swap.emplace(std::move(audio_rx));
    return ends;
  }
  DirectPathHandOvers take() {
    DirectPathHandOvers out = std::move(*senders);
    senders.reset();
    return out;
  }
};

// A host registered with the relay and paired with a viewer, as a relay session leaves them.
struct PairedPeers {
  RelayConnection host;
  transport::E2eKeys host_keys;
  testing::PairingViewer viewer;
  udp::endpoint viewer_candidate;  // the viewer's address as the relay saw it
  udp::endpoint host_address;      // where the viewer reaches the host on loopback
};

awaitable<PairedPeers> pair_through(testing::BrokeringRelay& relay) {
  RelayConnection host = co_await connect_relay(relay.address(), relay.fingerprint_hex());
  auto key_pair = transport::generate_ephemeral_keypair();
  const auto host_public = key_pair.public_key();
  proto::relay_request::RegisterHost request;
  request.password = "pw";
  request.e2e_pubkey = host_public;
  co_await transport::write_relay_request(host.primary.send, proto::RelayRequest{request});
  (void)co_await relay.next_registration();
  testing::PairingViewer viewer = co_await testing::PairingViewer::join(relay, "123456789", "pw");
  std::optional<proto::relay_hello::PeerCandidate> candidate;
  while (!candidate) {
    proto::RelayHello hello = co_await transport::read_relay_hello(host.primary.recv);
    if (auto* c = std::get_if<proto::relay_hello::PeerCandidate>(&hello)) candidate = std::move(*c);
  }
  transport::E2eKeys keys = transport::finish_e2e_handshake(std::move(key_pair), candidate->peer_e2e_pubkey, host_public);
  const auto port_of = [](const std::string& text) {
    return static_cast<std::uint16_t>(std::stoul(text.substr(text.rfind(':') + 1)));
  };
  const udp::endpoint viewer_candidate(asio::ip::make_address(candidate->addr.substr(0, candidate->addr.rfind(':'))),
                                       port_of(candidate->addr));
  const udp::endpoint host_address(asio::ip::address_v4::loopback(), host.endpoint.local_endpoint().port());
  co_return PairedPeers{std::move(host), std::move(keys), std::move(viewer), viewer_candidate, host_address};
}

// The viewer's side of the probe: it refuses the host's dial and connects in itself, so both of the
// probe's branches end on their own.
awaitable<transport::Connection> viewer_connects_in(PairedPeers& peers) {
  auto attempt = co_await peers.viewer.link.endpoint.accept_incoming();
  if (!attempt) throw Error("viewer endpoint stopped accepting");
  attempt->refuse();
  co_return co_await peers.viewer.link.endpoint.connect(peers.host_address, std::string(transport::kPeerServerName));
}

// The writer and the reader of one viewer, as the session starts them, with the hand-overs' ends.
struct EngineTasks {
  runtime::BroadcastSender<SharedOutbound> fanout;
  std::optional<runtime::JoinHandle<void>> writer;
  std::optional<runtime::JoinHandle<void>> reader;
  runtime::MpscReceiver<InputEvent> events;
  runtime::MpscReceiver<transport::SendStream> audio_swap;
  std::optional<DirectPathHandOvers> hand_overs;
  runtime::MpscReceiver<proto::AgentBound> agent_bound;
};

EngineTasks start_engine(asio::any_io_executor ex, PairedPeers& peers) {
  HandOverEnds ends = HandOverEnds::make();
  auto [events_tx, events_rx] = runtime::mpsc_channel<InputEvent>(kRelayInputQueueCapacity);
  auto [agent_tx, agent_rx] = runtime::mpsc_channel<proto::AgentBound>(8);
  runtime::BroadcastSender<SharedOutbound> fanout = ends.senders->video_fanout;
  RelayWriterArgs writer_args{std::move(peers.host_keys.primary_h2v),
                              std::move(*ends.fanout),
                              std::move(peers.host.primary.send),
                              std::move(*ends.send_swap),
                              std::move(agent_tx),
                              nullptr,
                              std::nullopt,
                              true,
                              true};
  EngineTasks tasks{std::move(fanout), std::nullopt, std::nullopt, std::move(events_rx), std::move(*ends.audio_swap),
                    ends.take(), std::move(agent_rx)};
  tasks.writer.emplace(runtime::spawn(ex, relay_writer(std::move(writer_args))));
  tasks.reader.emplace(runtime::spawn(ex, relay_reader(std::move(peers.host_keys.primary_v2h), std::move(*ends.direct_recv),
                                                       std::move(events_tx), std::move(peers.host.primary.recv))));
  return tasks;
}

// Runs the upgrade with the viewer connecting in, and follows the viewer through the swap of both
// directions: after it, frames and input travel on the direct connection.
awaitable<transport::Connection> upgrade_both_directions(asio::any_io_executor ex, PairedPeers& peers,
                                                         EngineTasks& engine) {
  const HeldWindow window = HeldWindow::make();
  auto upgrade = runtime::spawn(ex, run_p2p_upgrade(peers.host.endpoint, {peers.viewer_candidate},
                                                    std::move(*engine.hand_overs), window.timing()));
  engine.hand_overs.reset();
  transport::Connection direct = co_await viewer_connects_in(peers);

  // The marker is the last frame on the relay; the direct stream opens with an empty frame.
  const testing::ViewerFrame marker = co_await peers.viewer.read_frame();
  EXPECT_EQ(marker.flags, kVideoFlagSwapMarker);
  EXPECT_EQ(marker.length, 0u);
  co_await peers.viewer.follow_direct(direct);
  const testing::ViewerFrame keepalive = co_await peers.viewer.read_frame();
  EXPECT_EQ(keepalive.flags, 0u);
  EXPECT_EQ(keepalive.length, 0u);

  // The viewer's marker goes on the relay stream, its later input on the direct stream.
  peers.viewer.use_relay();
  co_await peers.viewer.send_input(proto::input_event::SwapMarker{});
  peers.viewer.on_direct = true;
  co_await upgrade.join();
  co_return direct;
}

void stop_engine(EngineTasks& engine, PairedPeers& peers) {
  engine.reader->abort();
  engine.writer->abort();
  peers.host.connection.close(0, "");
  if (peers.viewer.direct) peers.viewer.direct.close(0, "");
}

TEST(P2pUpgrade, StreamsMoveToTheDirectPathInOrderWithoutAGapInTheCounters) {
  log::CaptureLogs logs;
  testing::run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    testing::BrokeringRelay relay(ex);
    PairedPeers peers = co_await pair_through(relay);
    EngineTasks engine = start_engine(ex, peers);

    // Before the upgrade everything travels through the relay.
    engine.fanout.send(upgrade_video(1));
    co_await expect_upgrade_video(peers.viewer, 1);
    co_await peers.viewer.send_input(typed_input("a"));
    EXPECT_EQ(co_await engine.events.recv(), std::optional(typed_input("a")));

    co_await upgrade_both_directions(ex, peers, engine);
    // One counter runs across both streams of each direction: the viewer opens every frame.
    engine.fanout.send(upgrade_video(2));
    engine.fanout.send(upgrade_video(3));
    co_await expect_upgrade_video(peers.viewer, 2);
    co_await expect_upgrade_video(peers.viewer, 3);
    co_await peers.viewer.send_input(typed_input("b"));
    EXPECT_EQ(co_await engine.events.recv(), std::optional(typed_input("b")));

    // Audio got its own direct stream.
    EXPECT_TRUE(co_await engine.audio_swap.recv());
    stop_engine(engine, peers);
  });
  EXPECT_EQ(upgrade_lines(logs, "picked=\"accepted-only\""), 1u) << logs.text();
  EXPECT_EQ(upgrade_lines(logs, "INFO brimvale_host_engine: P2P upgrade: opened direct audio stream; audio re-homing to "
                                "direct"),
            1u);
  EXPECT_EQ(upgrade_lines(logs, "INFO brimvale_host_engine: P2P upgrade complete; subsequent frames on direct peer=127.0.0.1:"),
            1u)
      << logs.text();
}

TEST(P2pUpgrade, ALostDirectPathFallsBackToTheRelayInBothDirections) {
  log::CaptureLogs logs;
  testing::run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    testing::BrokeringRelay relay(ex);
    PairedPeers peers = co_await pair_through(relay);
    EngineTasks engine = start_engine(ex, peers);
    co_await upgrade_both_directions(ex, peers, engine);
    engine.fanout.send(upgrade_video(1));
    co_await expect_upgrade_video(peers.viewer, 1);
    co_await peers.viewer.send_input(typed_input("on direct"));
    EXPECT_EQ(co_await engine.events.recv(), std::optional(typed_input("on direct")));

    // The direct path goes away; the viewer carries on over the relay.
    peers.viewer.direct.close(0, "direct path lost");
    peers.viewer.use_relay();
    co_await peers.viewer.send_input(typed_input("on relay again"));
    // The reader fell back (so the host has seen the connection go) and reads on from the relay.
    EXPECT_EQ(co_await engine.events.recv(), std::optional(typed_input("on relay again")));

    // The writer's next write fails on the direct stream; it goes on over the relay, counters intact,
    // and asks for a keyframe.
    engine.fanout.send(upgrade_video(2));
    engine.fanout.send(upgrade_video(3));
    co_await expect_upgrade_video(peers.viewer, 2);
    co_await expect_upgrade_video(peers.viewer, 3);
    EXPECT_TRUE(std::holds_alternative<proto::agent_bound::ForceKeyframe>(*co_await engine.agent_bound.recv()));
    stop_engine(engine, peers);
  });
  EXPECT_EQ(upgrade_lines(logs, "WARN brimvale_host_engine: direct input recv failed; falling back to relay"), 1u)
      << logs.text();
  EXPECT_EQ(upgrade_lines(logs, "WARN brimvale_host_engine: direct send failed; falling back to relay (one-shot)"), 1u)
      << logs.text();
  EXPECT_EQ(upgrade_lines(logs, "INFO brimvale_host_engine: direct (P2P) QUIC connection closed reason=closed by peer: "
                                "code 0 (\"direct path lost\")"),
            1u)
      << logs.text();
}

// A direct connection between a host endpoint (the accepting side) and a viewer endpoint.
struct DirectPair {
  transport::QuicEndpoint host_endpoint;
  transport::QuicEndpoint viewer_endpoint;
  transport::Connection host;
  transport::Connection viewer;
};
awaitable<DirectPair> connect_direct_pair() {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  DirectPair pair;
  pair.host_endpoint = transport::make_relay_endpoint(ex, {asio::ip::address_v4::loopback(), 0}, transport::Fingerprint{});
  pair.viewer_endpoint =
      transport::make_relay_endpoint(ex, {asio::ip::address_v4::loopback(), 0}, transport::Fingerprint{});
  auto [host, viewer] = co_await (pair.host_endpoint.accept() &&
                                  pair.viewer_endpoint.connect(pair.host_endpoint.local_endpoint(),
                                                               std::string(transport::kPeerServerName)));
  pair.host = std::move(host);
  pair.viewer = std::move(viewer);
  co_return pair;
}

TEST(P2pUpgrade, EachFailedHandOverClosesTheDirectConnectionWithItsReason) {
  enum class Gone { Nothing, Connection, Reader, Writer, SwapChannel, Audio };
  const struct {
    Gone gone;
    std::optional<std::string_view> reason;  // the host's close; none: the connection stays open
    bool reader_gets_stream, marker_published, writer_gets_stream, audio_gets_stream;
    std::string_view warning;
  } cases[] = {
      {Gone::Nothing, std::nullopt, true, true, true, true, ""},
      {Gone::Connection, "gone before the hand-over", false, false, false, false,
       "WARN brimvale_host_engine: P2P upgrade: open_bi on direct conn failed; staying on relay error="},
      {Gone::Reader, "reader gone", false, false, false, false,
       "WARN brimvale_host_engine: P2P upgrade: relay_reader gone before direct_recv handoff; aborting"},
      {Gone::Writer, "writer gone", true, false, false, false,
       "WARN brimvale_host_engine: P2P upgrade: relay_writer gone before SwapMarker send; aborting"},
      {Gone::SwapChannel, "swap channel closed", true, true, false, false,
       "WARN brimvale_host_engine: P2P upgrade: send_swap channel closed; aborting"},
      {Gone::Audio, std::nullopt, true, true, true, false,
       "WARN brimvale_host_engine: P2P upgrade: audio_swap channel closed; audio stays on relay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.gone));
    log::CaptureLogs logs;
    testing::run_async([&]() -> awaitable<void> {
      DirectPair pair = co_await connect_direct_pair();
      HandOverEnds ends = HandOverEnds::make();
      if (c.gone == Gone::Connection) pair.host.close(0, "gone before the hand-over");
      if (c.gone == Gone::Reader) ends.direct_recv.reset();
      if (c.gone == Gone::Writer) ends.fanout.reset();
      if (c.gone == Gone::SwapChannel) ends.send_swap.reset();
      if (c.gone == Gone::Audio) ends.audio_swap.reset();

      co_await hand_over_direct_path(pair.host, ends.take());

      if (c.reason) {
        const transport::CloseInfo mine = co_await pair.host.closed();
        EXPECT_EQ(mine.kind, transport::CloseInfo::Kind::LocallyClosed);
        EXPECT_EQ(mine.code, 0u);
        EXPECT_EQ(mine.reason, *c.reason);
        // The viewer reads the same reason.
        const transport::CloseInfo seen = co_await pair.viewer.closed();
        EXPECT_EQ(seen.kind, transport::CloseInfo::Kind::ApplicationClosed);
        EXPECT_EQ(seen.reason, *c.reason);
      } else {
        // Kept open: the viewer can still reach the host over it.
        transport::BiStream out = co_await pair.viewer.open_bi();
        co_await testing::write_raw_frame(out.send, "still open");
        transport::BiStream in = co_await pair.host.accept_bi();
        EXPECT_EQ(co_await testing::read_raw_frame_text(in.recv), "still open");
      }
      if (ends.direct_recv) EXPECT_EQ((co_await ends.direct_recv->recv()).has_value(), c.reader_gets_stream);
      if (ends.fanout) {
        auto item = ends.fanout->try_recv();
        auto* marker = std::get_if<SharedOutbound>(&item);
        EXPECT_EQ(marker != nullptr, c.marker_published);
        if (marker) EXPECT_TRUE(std::holds_alternative<viewer_outbound::SwapMarker>(**marker));
      }
      if (ends.send_swap) EXPECT_EQ((co_await ends.send_swap->recv()).has_value(), c.writer_gets_stream);
      if (ends.audio_swap) EXPECT_EQ((co_await ends.audio_swap->recv()).has_value(), c.audio_gets_stream);
      pair.host.close(0, "");
      pair.viewer.close(0, "");
    });
    if (!c.warning.empty()) EXPECT_EQ(upgrade_lines(logs, c.warning), 1u) << logs.text();
    EXPECT_EQ(upgrade_lines(logs, "P2P upgrade complete; subsequent frames on direct"), c.reason ? 0u : 1u)
        << logs.text();
  }
}

TEST(P2pUpgrade, WithoutADirectConnectionEveryReceiverLearnsThatNothingComes) {
  log::CaptureLogs logs;
  testing::run_async([&]() -> awaitable<void> {
    DirectPair pair = co_await connect_direct_pair();
    HandOverEnds ends = HandOverEnds::make();
    // The viewer refuses the host's dial and never connects in; then the window passes.
    using namespace asio::experimental::awaitable_operators;
    HeldWindow window = HeldWindow::make();
    auto refuse_then_pass = [&]() -> awaitable<void> {
      auto attempt = co_await pair.viewer_endpoint.accept_incoming();
      if (attempt) attempt->refuse();
      window.pass.send(true);
    };
    co_await (run_p2p_upgrade(pair.host_endpoint, {pair.viewer_endpoint.local_endpoint()}, ends.take(),
                              window.timing()) &&
              refuse_then_pass());
    EXPECT_EQ(co_await ends.direct_recv->recv(), std::nullopt);
    EXPECT_EQ(co_await ends.send_swap->recv(), std::nullopt);
    EXPECT_EQ(co_await ends.audio_swap->recv(), std::nullopt);
    EXPECT_TRUE(std::holds_alternative<runtime::Closed>(ends.fanout->try_recv()));
    // The existing connection was not touched.
    EXPECT_FALSE(pair.host.close_info().has_value());
    pair.host.close(0, "");
    pair.viewer.close(0, "");
  });
  EXPECT_EQ(upgrade_lines(logs, "direct QUIC path unavailable — staying on relay candidates=1"), 1u) << logs.text();
  EXPECT_EQ(upgrade_lines(logs, "P2P upgrade"), 0u) << logs.text();
}

}  // namespace p2p_upgrade_test
}  // namespace brimvale::host_engine
