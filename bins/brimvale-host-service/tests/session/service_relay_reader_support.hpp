#pragma once
// A viewer paired with a hand-registered host through the brokering relay over real QUIC, and
// a service relay reader reading that host's primary stream with every channel it routes to
// held by the test.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "agent_reader_writer_support.hpp"
#include "brimvale/runtime/blocking_pool.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "brimvale/runtime/watch.hpp"
#include "brimvale/testing/brokering_relay.hpp"
#include "brimvale/testing/proto/peer_codecs.hpp"
#include "brimvale/transport/e2e.hpp"
#include "brimvale/transport/quic.hpp"
#include "brimvale/transport/relay_hello.hpp"
#include "brimvale/transport/sealed.hpp"
#include "win/session/service_relay_reader.hpp"

namespace brimvale::host_service::win::session::pump_testing {

// The host's end of a paired session, registered by hand as the relay session would.
struct PairedHost {
  transport::QuicEndpoint endpoint;
  transport::Connection conn;
  transport::BiStream primary;
  std::optional<transport::E2eKeys> keys;
};

struct PairedSession {
  std::unique_ptr<testing::BrokeringRelay> relay;
  PairedHost host;
  std::optional<testing::PairingViewer> viewer;

  // Seals `text` as one input frame, as a viewer of a newer version might send it.
  asio::awaitable<void> send_raw_input(std::string_view text) {
    co_await transport::write_sealed_frame(viewer->link.primary.send, viewer->keys->primary_v2h,
                                           std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
};

inline asio::awaitable<PairedSession> pair_viewer() {
  auto ex = co_await asio::this_coro::executor;
  PairedSession s;
  s.relay = std::make_unique<testing::BrokeringRelay>(ex);
  s.host.endpoint =
      transport::make_relay_endpoint(ex, {asio::ip::address_v4::loopback(), 0}, s.relay->fingerprint());
  s.host.conn = co_await s.host.endpoint.connect(s.relay->endpoint(), "localhost");
  s.host.primary = co_await s.host.conn.open_bi();
  transport::KeyPair key_pair = transport::generate_ephemeral_keypair();
  const proto::E2ePublicKey host_public = key_pair.public_key();
  proto::relay_request::RegisterHost request;
  request.password = "pw-relay-reader";
  request.e2e_pubkey = host_public;
  request.host_fingerprint = std::string(64, 'a');
  co_await transport::write_relay_request(s.host.primary.send, proto::RelayRequest{request});
  (void)co_await transport::read_relay_hello(s.host.primary.recv);  // HostRegistered
  (void)co_await transport::read_relay_hello(s.host.primary.recv);  // WaitingForViewer
  s.viewer.emplace(co_await testing::PairingViewer::join(*s.relay, "123456789", "pw-relay-reader"));
  (void)co_await transport::read_relay_hello(s.host.primary.recv);  // PeerConnected
  (void)co_await transport::read_relay_hello(s.host.primary.recv);  // PeerCandidate
  s.host.keys.emplace(transport::finish_e2e_handshake(std::move(key_pair), s.viewer->own_key, host_public));
  co_return s;
}

struct ReaderSetup {
  std::uint32_t viewer_id = kPrimaryViewerId;
  std::uint32_t holder = kPrimaryViewerId;
  bool broker = false;
  RelayReaderPolicy policy;
  std::optional<std::filesystem::path> safe_root;
  bool dispatcher_gone = false;
  bool agent_gone = false;
  bool clip_bridge_gone = false;
};

// The service relay reader of a paired session and every channel it sends on.
struct RunningRelayReader {
  std::optional<runtime::WatchSender<std::uint32_t>> holder;
  std::optional<InputDispatcherReceiver> dispatcher;
  std::optional<AgentBoundReceiver> agent;
  std::optional<ClipBridgeReceiver> clip_bridge;
  std::optional<ControlBrokerReceiver> broker;
  std::optional<VideoFanoutReceiver> viewers;
  std::optional<VideoFanoutSender> fanout;  // for writers the test adds
  SharedFlag input_blocked = make_shared_flag();
  SharedFlag blackout_active = make_shared_flag();
  std::optional<runtime::JoinHandle<void>> task;

  // "<no error>" when the reader ended with success, else its error text.
  asio::awaitable<std::string> outcome() {
    try {
      co_await task->join();
    } catch (const std::exception& e) {
      co_return describe(e);
    }
    co_return "<no error>";
  }
};

inline std::shared_ptr<const PowerActions> inert_power_actions() {
  return std::make_shared<const PowerActions>(PowerActions{[] {}, [](const std::string&, const std::vector<std::string>&) {}, [] {}});
}

inline asio::awaitable<RunningRelayReader> start_relay_reader(PairedSession& session, const ReaderSetup& setup,
                                                              runtime::BlockingPool& pool) {
  auto ex = co_await asio::this_coro::executor;
  RunningRelayReader r;
  auto [holder_tx, holder_rx] = runtime::watch_channel<std::uint32_t>(setup.holder);
  auto [dispatcher_tx, dispatcher_rx] = make_input_dispatcher_channel();
  auto [agent_tx, agent_rx] = make_agent_bound_channel();
  auto [clip_tx, clip_rx] = make_clip_bridge_channel();
  auto [fanout_tx, fanout_rx] = make_video_fanout();
  auto [direct_tx, direct_rx] = runtime::oneshot_channel<transport::RecvStream>();
  { auto no_direct_path = std::move(direct_tx); }
  if (setup.dispatcher_gone) dispatcher_rx.close();
  if (setup.agent_gone) agent_rx.close();
  if (setup.clip_bridge_gone) clip_rx.close();

  ServiceRelayReaderInputs inputs{
      .viewer_id = setup.viewer_id,
      .relay_stream = std::move(session.host.primary.recv),
      .cipher = std::move(session.host.keys->primary_v2h),
      .direct_recv = std::move(direct_rx),
      .control_holder = std::move(holder_rx),
      .control_broker = std::nullopt,
      .agent_bound = std::move(agent_tx),
      .video_fanout = fanout_tx,
      .routes = ViewerReaderRoutes{.input_dispatcher = std::move(dispatcher_tx),
                                   .clip_bridge = std::move(clip_tx),
                                   .input_blocked = r.input_blocked,
                                   .blackout_active = r.blackout_active,
                                   .policy = setup.policy,
                                   .clipboard_safe_root = setup.safe_root,
                                   .blocking_pool = &pool,
                                   .power = inert_power_actions()},
  };
  if (setup.broker) {
    auto [broker_tx, broker_rx] = make_control_broker_channel();
    inputs.control_broker.emplace(std::move(broker_tx));
    r.broker.emplace(std::move(broker_rx));
  }
  r.holder.emplace(std::move(holder_tx));
  r.dispatcher.emplace(std::move(dispatcher_rx));
  r.agent.emplace(std::move(agent_rx));
  r.clip_bridge.emplace(std::move(clip_rx));
  r.viewers.emplace(std::move(fanout_rx));
  r.fanout.emplace(std::move(fanout_tx));
  r.task.emplace(runtime::spawn(ex, service_relay_reader(std::move(inputs))));
  co_return r;
}

// Everything an unbounded or bounded queue holds now.
template <class T>
std::vector<T> drain_now(runtime::MpscReceiver<T>& rx) {
  std::vector<T> items;
  for (;;) {
    auto got = rx.try_recv();
    if (!std::holds_alternative<T>(got)) return items;
    items.push_back(std::move(std::get<T>(got)));
  }
}

// The host-control results on the fan-out now.
inline std::vector<proto::HostControlResult> results_now(VideoFanoutReceiver& viewers) {
  std::vector<proto::HostControlResult> results;
  for (;;) {
    auto got = viewers.try_recv();
    auto* item = std::get_if<host_engine::SharedOutbound>(&got);
    if (item == nullptr) return results;
    if (const auto* r = std::get_if<host_engine::viewer_outbound::HostControlResult>(item->get())) {
      results.push_back({r->cmd, r->error});
    }
  }
}

inline constexpr std::string_view kViewerLeftOutcome =
    "relay_reader recv_json: read length prefix: stream ended early: 0 of 4 bytes received";

}  // namespace brimvale::host_service::win::session::pump_testing
