// A whole relay session: a brokering relay and a pairing viewer on loopback over real QUIC, and a
// capture agent played over a real local socket pair.

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "brimvale/base/endian.hpp"
#include "brimvale/base/hex.hpp"
#include "brimvale/host_engine/viewer_frames.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/proto/agent_command.hpp"
#include "brimvale/proto/agent_event.hpp"
#include "brimvale/testing/brokering_relay.hpp"
#include "relay_session_test_support.hpp"

namespace brimvale::host_service::win::session {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace relay_session_test;
using testing::BrokeringRelay;
using testing::PairingViewer;
using testing::run_async;

constexpr std::string_view kPassword = "pairpw42";

RelaySessionArgs args_for(RelaySessionRig& rig, const asio::any_io_executor& ex, const BrokeringRelay& relay) {
  auto pair = make_agent_pipe_pair(ex);
  rig.agent.emplace(std::move(pair.agent));
  return RelaySessionArgs{.relay_addr = relay.address(),
                          .relay_tls_fingerprint = relay.fingerprint_hex(),
                          .password = std::string(kPassword),
                          .agent = std::move(pair.service)};
}

// The agent's side: one encoded frame as the agent's binary frame.
awaitable<void> agent_sends_frame(ipc::PipeWriter& writer, const proto::agent_event::Frame& frame) {
  const Bytes body = proto::encode_agent_frame_body(frame);
  std::uint8_t word[4];
  store_be32(word, static_cast<std::uint32_t>(body.size()) | proto::kAgentBinaryFrameFlag);
  co_await writer.write_all(std::span<const std::uint8_t>(word, 4), std::span<const std::uint8_t>(body));
}

// The next input the agent is asked to inject (settings and keyframe requests are passed over).
awaitable<proto::AgentBound> agent_next_command(ipc::PipeReader& reader) {
  for (;;) {
    const Bytes body = co_await ipc::read_pipe_frame(reader);
    auto command = ipc::decode_pipe_json<proto::AgentBound>(body);
    if (std::holds_alternative<proto::agent_bound::InjectInput>(command)) co_return command;
  }
}

TEST(RelaySessionViewer, TheViewerSeesTheAgentsKeyframeAndTheAgentGetsTheViewersKeys) {
  log::CaptureLogs logs;
  run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    BrokeringRelay relay(ex);
    auto rig = RelaySessionRig::create();
    auto args = args_for(*rig, ex, relay);
    args.policy.allow_clipboard = true;
    auto session = runtime::spawn(ex, run_relay_session(std::move(args), rig->env()));

    const auto registration = co_await relay.next_registration();
    EXPECT_EQ(co_await rig->next_event(), CodeSessionEvent(code_event::Waiting{"123456789", std::nullopt}));
    auto viewer = co_await PairingViewer::join(relay, "123-456-789", std::string(kPassword));
    EXPECT_EQ(co_await rig->next_event(), CodeSessionEvent(code_event::Paired{}));
    EXPECT_EQ(rig->status_tx.borrow(), (HostStatus{kAgentSessionId, true, true}));
    // The key the viewer was given is the one the host registered with.
    EXPECT_EQ(viewer.host_key, registration.request->e2e_pubkey);

    const proto::agent_event::Frame frame{123456, true, Bytes{0, 0, 0, 1, 0x65, 0x88, 0x84}};
    co_await agent_sends_frame(rig->agent->writer, frame);
    const auto got = co_await viewer.read_frame();
    EXPECT_EQ(got.pts_us, frame.pts_us);
    EXPECT_EQ(got.flags, host_engine::kVideoFlagKeyframe);
    EXPECT_EQ(got.length, frame.data.size());
    EXPECT_EQ(got.payload, frame.data);

    // Clipboard text and keys reach the agent in the viewer's order.
    const proto::InputEvent text(proto::input_event::ClipboardText{"clipboard for the agent"});
    co_await viewer.send_input(text);
    const proto::InputEvent key(proto::input_event::Key{proto::KeyCode::KeyQ, true, {}, false});
    co_await viewer.send_input(key);
    EXPECT_EQ(co_await agent_next_command(rig->agent->reader),
              proto::AgentBound(proto::agent_bound::InjectInput{text}));
    EXPECT_EQ(co_await agent_next_command(rig->agent->reader),
              proto::AgentBound(proto::agent_bound::InjectInput{key}));

    // The viewer leaves: the session ends normally with its code, and the status loses the viewer.
    viewer.link.conn.close(0, "viewer done");
    const auto code = co_await session.join();
    EXPECT_EQ(code ? code->as_text() : "<none>", "123456789");
    EXPECT_EQ(rig->status_tx.borrow(), (HostStatus{std::nullopt, true, false}));
  });
  const std::string text = logs.text();
  EXPECT_NE(text.find("forwarder loop ended"), std::string::npos) << text;
  EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
  EXPECT_EQ(text.find("clipboard for the agent"), std::string::npos) << text;
}

TEST(RelaySessionViewer, AWrongPasswordPairsWithNothing) {
  log::CaptureLogs logs;
  run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    BrokeringRelay relay(ex);
    auto rig = RelaySessionRig::create();
    auto session = runtime::spawn(ex, run_relay_session(args_for(*rig, ex, relay), rig->env()));
    (void)co_await relay.next_registration();
    EXPECT_EQ(co_await rig->next_event(), CodeSessionEvent(code_event::Waiting{"123456789", std::nullopt}));

    std::string refused;
    try {
      (void)co_await PairingViewer::join(relay, "123456789", "wrongpw9");
    } catch (const std::exception& e) {
      refused = describe(e);
    }
    EXPECT_EQ(refused.rfind("relay refused the viewer: ", 0), 0u) << refused;
    // The host still waits: no pairing reached it.
    EXPECT_EQ(relay.waiting_hosts(), 1u);
    EXPECT_TRUE(std::holds_alternative<runtime::Empty>(rig->events.try_recv()));
    EXPECT_EQ(rig->status_tx.borrow(), (HostStatus{kAgentSessionId, true, false}));

    rig->shutdown_tx.send(true);
    const auto code = co_await session.join();
    EXPECT_EQ(code ? code->as_text() : "<none>", "123456789");
  });
  const std::string text = logs.text();
  EXPECT_NE(text.find("waiting for viewer pair"), std::string::npos) << text;
  for (const char* absent : {"paired", "PeerCandidate", "ViewerInfo", "wrongpw9", "pairpw42"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent << "\n" << text;
  }
}

TEST(RelaySessionViewer, ALowOrderViewerKeyEndsTheSessionWithTheHandshakeErrorAndNoSecret) {
  log::CaptureLogs logs;
  std::string error;
  proto::E2ePublicKey host_key{};
  run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    BrokeringRelay relay(ex);
    auto rig = RelaySessionRig::create();
    auto session = runtime::spawn(ex, run_relay_session(args_for(*rig, ex, relay), rig->env()));
    const auto registration = co_await relay.next_registration();
    host_key = registration.request->e2e_pubkey;
    // The all-zero point has order one: the shared secret would be all zeros.
    testing::JoinOptions options;
    options.announced_key = proto::E2ePublicKey{};
    // The host may close before the viewer has read the relay's answer: either way, no video.
    std::optional<PairingViewer> viewer;
    try {
      viewer.emplace(co_await PairingViewer::join(relay, "123456789", std::string(kPassword), options));
    } catch (const std::exception&) {
    }
    try {
      (void)co_await session.join();
      error = "<no error>";
    } catch (const std::exception& e) {
      error = describe(e);
    }
    if (viewer) {
      // The host closed the relay connection, so the viewer's stream ends without a frame.
      bool got_frame = true;
      try {
        (void)co_await testing::read_raw_frame(viewer->link.primary.recv);
      } catch (const std::exception&) {
        got_frame = false;
      }
      EXPECT_FALSE(got_frame);
    }
  });
  EXPECT_EQ(error.rfind("E2E handshake finish: ", 0), 0u) << error;
  std::string host_key_numbers;
  for (auto b : host_key) host_key_numbers += std::to_string(b) + ", ";
  const std::string host_key_hex = hex_encode(std::span<const std::uint8_t>(host_key));
  for (const std::string& text : {logs.text(), error}) {
    EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
    EXPECT_EQ(text.find(host_key_hex), std::string::npos) << text;
    EXPECT_EQ(text.find(host_key_numbers), std::string::npos) << text;
    EXPECT_EQ(text.find("<hidden>"), std::string::npos) << text;
  }
}

TEST(RelaySessionViewer, ThePairedSessionEndsWithItsCodeWhenTheAgentLeavesOrAtShutdown) {
  for (const bool agent_leaves : {true, false}) {
    SCOPED_TRACE(agent_leaves ? "agent leaves" : "shutdown");
    log::CaptureLogs logs;
    run_async([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      BrokeringRelay relay(ex);
      auto rig = RelaySessionRig::create();
      auto env = rig->env();
      // No new agent is waited for.
      env.agent_rotation_timeout = std::chrono::seconds(0);
      auto session = runtime::spawn(ex, run_relay_session(args_for(*rig, ex, relay), std::move(env)));
      (void)co_await relay.next_registration();
      auto viewer = co_await PairingViewer::join(relay, "123456789", std::string(kPassword));
      (void)co_await rig->next_event();
      EXPECT_EQ(co_await rig->next_event(), CodeSessionEvent(code_event::Paired{}));
      if (agent_leaves) {
        rig->agent.reset();
      } else {
        rig->shutdown_tx.send(true);
      }
      const auto code = co_await session.join();
      EXPECT_EQ(code ? code->as_text() : "<none>", "123456789");
      // The relay connection was closed on the way out: the viewer's link ends too.
      co_await viewer.link.conn.closed();
    });
    const std::string text = logs.text();
    for (const char* line : {"pipe reader ended; agent gone — entering rotation",
                             "no new agent within timeout; ending relay session"}) {
      EXPECT_EQ(text.find(line) != std::string::npos, agent_leaves) << line << "\n" << text;
    }
    EXPECT_EQ(text.find("session: shutdown requested") != std::string::npos, !agent_leaves) << text;
  }
}

TEST(RelaySessionViewer, AbandoningTheSessionClosesItsRelayConnection) {
  run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    testing::TestRelay relay(ex);
    auto rig = RelaySessionRig::create();
    auto session = runtime::spawn(ex, run_relay_session(rig->args(ex, relay), rig->env()));
    auto host = co_await relay.accept_peer();
    (void)co_await testing::read_raw_frame_text(host.primary.recv);
    session.abort();
    const auto info = co_await host.conn.closed();
    EXPECT_EQ(info.kind, transport::CloseInfo::Kind::ApplicationClosed) << info.describe();
    bool cancelled = false;
    try {
      (void)co_await session.join();
    } catch (const std::exception&) {
      cancelled = true;
    }
    EXPECT_TRUE(cancelled);
  });
}

}  // namespace
}  // namespace brimvale::host_service::win::session
