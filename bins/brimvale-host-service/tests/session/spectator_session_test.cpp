// A collaborating viewer's session over real QUIC: a brokering relay and a pairing viewer on
// loopback, the real control broker (its time moved by the test), and the session's shared
// channels, of which the test plays the primary viewer and the agent's side.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brimvale/base/endian.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/proto/agent_command.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "brimvale/testing/brokering_relay.hpp"
#include "brimvale/testing/proto/peer_codecs.hpp"
#include "brimvale/transport/sealed.hpp"
#include "control_test_support.hpp"
#include "relay_session_test_support.hpp"
#include "win/session/admission.hpp"
#include "win/session/spectator_session.hpp"
#include "win/session/spectator_session_fileop.hpp"

namespace brimvale::host_service::win::session {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace control_testing;
using namespace std::chrono_literals;
using ::brimvale::testing::BrokeringRelay;
using ::brimvale::testing::PairingViewer;
using ::brimvale::testing::run_async;
namespace js = proto::join_state;

constexpr std::string_view kSpectatorCode = "987654321";
constexpr std::string_view kSpectatorPassword = "sharedpw7";
constexpr std::string_view kGuestName = "Guest \"{0}\"\n%s";

std::string spectator_payload(const ::brimvale::testing::ViewerFrame& frame) { return std::string(frame.payload.begin(), frame.payload.end()); }

host_engine::SharedOutbound spectator_agent_item(proto::AgentEvent event) {
  return std::make_shared<const host_engine::ViewerOutbound>(host_engine::viewer_outbound::Agent{std::move(event)});
}

::brimvale::testing::BrokerOptions spectator_relay_with_guest() {
  ::brimvale::testing::BrokerOptions options;
  // The relay's text is data: quotes, braces and a line break pass untouched.
  options.viewer_info = proto::relay_hello::ViewerInfo{std::string(kGuestName), std::nullopt, std::nullopt};
  return options;
}

// The running session around one collaborating viewer: the primary viewer (id 0, named) holds
// control and its queue is the test's; the agent's queue too.
struct SpectatorRig {
  VirtualBrokerClock time;
  runtime::WatchSender<bool> shutdown_tx = runtime::watch_channel(false).first;
  std::optional<VideoFanoutSender> fanout;
  std::optional<AgentBoundReceiver> agent;
  ControlHolderWriter holder = runtime::watch_channel<std::uint32_t>(kPrimaryViewerId).first;
  std::shared_ptr<ViewerNames> names = std::make_shared<ViewerNames>();
  std::shared_ptr<ViewerRegistry> registry = std::make_shared<ViewerRegistry>();
  CollaboratorCount count = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<host_engine::KeyframeCache> keyframes = std::make_shared<host_engine::KeyframeCache>();
  std::optional<ViewerQueueReceiver> primary_queue;
  std::optional<ControlBrokerSender> broker;
  std::optional<runtime::JoinHandle<void>> broker_task;
  runtime::BlockingPool pool{1};
  std::optional<SpectatorSessionShared> shared;

  SpectatorRig(const asio::any_io_executor& ex, const BrokeringRelay& relay) {
    auto [fanout_tx, fanout_rx] = make_video_fanout();
    fanout.emplace(std::move(fanout_tx));
    auto [agent_tx, agent_rx] = make_agent_bound_channel();
    agent.emplace(std::move(agent_rx));
    auto [queue_tx, queue_rx] = make_viewer_queue();
    registry->lock()->emplace(kPrimaryViewerId, std::move(queue_tx));
    primary_queue.emplace(std::move(queue_rx));
    names->lock()->emplace(kPrimaryViewerId, "Owner");
    auto [broker_tx, broker_rx] = make_control_broker_channel();
    broker.emplace(broker_tx);
    broker_task.emplace(runtime::spawn(ex, control_broker(ControlBrokerInputs{std::move(broker_rx), holder, registry,
                                                                              names, time.clock()})));
    proto::SessionCode code;
    for (std::size_t i = 0; i < code.chars.size(); ++i) code.chars[i] = static_cast<std::uint8_t>(kSpectatorCode[i]);
    shared.emplace(SpectatorSessionShared{
        .registration = SpectatorRegistration{
            .relay_addr = relay.address(),
            .relay_tls_fingerprint = relay.fingerprint_hex(),
            .password = std::string(kSpectatorPassword),
            .owner_device_id = std::nullopt,
            .code_mode_access = "org-only",
            .shared_code = code,
            .computer_name = "DESK-7",
            .host_fingerprint = std::string(64, 'f'),
            .interfaces = [] { return std::vector<asio::ip::address>{}; }},
        .shutdown = shutdown_tx.subscribe(),
        .video_fanout = *fanout,
        .agent_bound = agent_tx,
        .control_holder = holder,
        .viewer_names = names,
        .viewer_registry = registry,
        .control_broker = broker_tx,
        .collaborator_count = count,
        .keyframe_cache = keyframes,
        .reader = ViewerReaderRoutes{make_input_dispatcher_channel().first, make_clip_bridge_channel().first,
                                        make_shared_flag(), make_shared_flag(), RelayReaderPolicy{}, std::nullopt,
                                        &pool, std::make_shared<PowerActions>()},
    });
  }
  ~SpectatorRig() {
    if (broker_task) broker_task->abort();
  }

  // The commands queued for the agent so far.
  std::vector<proto::AgentBound> agent_commands() {
    std::vector<proto::AgentBound> out;
    for (;;) {
      auto r = agent->try_recv();
      auto* command = std::get_if<proto::AgentBound>(&r);
      if (command == nullptr) return out;
      out.push_back(std::move(*command));
    }
  }
};

TEST(SpectatorSession, AnAdmittedViewerStartsFromTheCachedKeyframeAndSeesNoHostClipboard) {
  log::CaptureLogs logs;
  run_async([&]() -> awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    BrokeringRelay relay(ex, spectator_relay_with_guest());
    SpectatorRig rig(ex, relay);
    {
      std::lock_guard lock(rig.keyframes->mutex);
      rig.keyframes->item = spectator_agent_item(proto::agent_event::Frame{77, true, Bytes{1, 2, 3}});
    }
    auto [signal_tx, signal_rx] = runtime::oneshot_channel<std::monostate>();
    auto spectator = runtime::spawn(ex, run_spectator_session(1, std::move(signal_tx), *rig.shared));

    // Registered a second time under the shared code as handed over, with a key of its own.
    const auto registration = co_await relay.next_registration();
    std::size_t key_numbers = 0;
    EXPECT_EQ(relay_session_test::normalise_register_key(registration.raw, &key_numbers),
              R"({"type":"RegisterHost","protocol_version":4,"desired_code":)" +
                  relay_session_test::code_json(kSpectatorCode) +
                  R"(,"password":"sharedpw7","owner_device_id":null,"e2e_pubkey":KEY,"code_mode_access":"org-only",)"
                  R"("display_name":"DESK-7","local_addrs":[],"host_fingerprint":")" +
                  std::string(64, 'f') + R"("})")
        << registration.raw;

    auto viewer = co_await PairingViewer::join(relay, kSpectatorCode, std::string(kSpectatorPassword));
    EXPECT_TRUE((co_await signal_rx.recv()).has_value());
    EXPECT_EQ(rig.count->load(), 1u);

    // Pending for the joiner, a request with its name for the holder.
    auto pending = co_await viewer.read_frame();
    EXPECT_EQ(pending.flags, host_engine::kVideoFlagJoinState);
    EXPECT_EQ(spectator_payload(pending), R"({"kind":"pending"})");
    EXPECT_EQ(co_await next_queue_item(*rig.primary_queue), QueueItem(proto::JoinState(js::Requested{1, std::string(kGuestName)})));

    // Before the holder admits it, nothing of the host reaches the joiner.
    rig.fanout->send(spectator_agent_item(proto::agent_event::Frame{80, false, Bytes{9}}));
    EXPECT_TRUE(co_await rig.broker->send(broker_command::Admit{kPrimaryViewerId, 1, true}));
    auto admitted = co_await viewer.read_frame();
    EXPECT_EQ(spectator_payload(admitted), R"({"kind":"admitted"})");
    auto first_video = co_await viewer.read_frame();
    EXPECT_EQ(first_video.flags, host_engine::kVideoFlagKeyframe);
    EXPECT_EQ(first_video.pts_us, 77u);
    auto state = co_await viewer.read_frame();
    EXPECT_EQ(state.flags, host_engine::kVideoFlagControlState);
    EXPECT_EQ(spectator_payload(state), R"({"has_control":false,"controller_name":"Owner","multi_viewer":true})");

    // The host's clipboard never reaches it; host-control results and video do.
    rig.fanout->send(spectator_agent_item(proto::agent_event::ClipboardChanged{"host secret clipboard"}));
    rig.fanout->send(std::make_shared<const host_engine::ViewerOutbound>(
        host_engine::viewer_outbound::HostControlResult{"reboot", "not allowed"}));
    rig.fanout->send(spectator_agent_item(proto::agent_event::Frame{81, false, Bytes{4}}));
    // The re-publication of the holder may give it a second, equal ControlState.
    auto result = co_await viewer.read_frame();
    if (result.flags == host_engine::kVideoFlagControlState) {
      EXPECT_EQ(spectator_payload(result), spectator_payload(state));
      result = co_await viewer.read_frame();
    }
    EXPECT_EQ(result.flags, host_engine::kVideoFlagControlResult);
    EXPECT_EQ(spectator_payload(result), R"({"cmd":"reboot","error":"not allowed"})");
    auto video = co_await viewer.read_frame();
    EXPECT_EQ(video.pts_us, 81u);

    // Its file operations are refused by the host itself.
    transport::BiStream fileop = co_await viewer.link.conn.accept_bi();
    auto read_fileop = [&]() -> awaitable<proto::FileStreamServer> {
      const Bytes plaintext = co_await transport::read_sealed_frame(fileop.recv, viewer.keys->fileop_h2v, 1 << 16);
      co_return proto::peer::decode_file_stream_server(
          std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()));
    };
    EXPECT_EQ(co_await read_fileop(), proto::FileStreamServer(proto::file_stream_server::Hello{}));
    const std::string request = proto::peer::encode(proto::FileStreamClient(proto::file_stream_client::Request{
        proto::FileOpRequest{42, proto::file_op::ListDir{"C:\\Users", false}}}));
    co_await transport::write_sealed_frame(fileop.send, viewer.keys->fileop_v2h,
                                           std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
    EXPECT_EQ(co_await read_fileop(),
              proto::FileStreamServer(proto::file_stream_server::Response{proto::FileOpResponse{
                  42, proto::file_op_result::Error{proto::FileErrorCode::Other, std::string(kFileOpsRefusedText)}}}));

    // The viewer leaves: the spectator ends by itself and gives back what it took.
    viewer.link.conn.close(0, "bye");
    co_await spectator.join();
    EXPECT_EQ(rig.count->load(), 0u);
    EXPECT_FALSE(rig.registry->lock()->contains(1));
    EXPECT_EQ(rig.names->lock()->at(1), OptText(std::string(kGuestName)));
    // Exactly one keyframe request for the late joiner.
    const auto commands = rig.agent_commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), proto::AgentBound(proto::agent_bound::ForceKeyframe{})), 1);
  });
  const std::string text = logs.text();
  for (const char* line : {"spectator: registered under shared code; waiting for a second viewer desired_code=\"987654321\"",
                           "spectator: viewer paired viewer_id=1",
                           "spectator: requested keyframe for late joiner; forwarding to second viewer"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // Whichever of its tasks noticed first.
  EXPECT_TRUE(text.find("spectator: writer ended (viewer gone)") != std::string::npos ||
              text.find("spectator: reader ended (viewer gone)") != std::string::npos ||
              text.find("spectator: file-op stub ended") != std::string::npos)
      << text;
  EXPECT_EQ(text.find(kSpectatorPassword), std::string::npos) << text;
  EXPECT_EQ(text.find("host secret clipboard"), std::string::npos) << text;
}

TEST(SpectatorSession, ARefusedOrUnansweredJoinGetsNoVideoAndGivesBackItsCount) {
  for (const bool timed_out : {false, true}) {
    SCOPED_TRACE(timed_out ? "timed out" : "refused");
    run_async([&]() -> awaitable<void> {
      const auto ex = co_await asio::this_coro::executor;
      BrokeringRelay relay(ex);
      SpectatorRig rig(ex, relay);
      {
        std::lock_guard lock(rig.keyframes->mutex);
        rig.keyframes->item = spectator_agent_item(proto::agent_event::Frame{77, true, Bytes{1, 2, 3}});
      }
      auto spectator = runtime::spawn(ex, run_spectator_session(2, std::nullopt, *rig.shared));
      (void)co_await relay.next_registration();
      auto viewer = co_await PairingViewer::join(relay, kSpectatorCode, std::string(kSpectatorPassword));
      EXPECT_EQ(spectator_payload(co_await viewer.read_frame()), R"({"kind":"pending"})");
      EXPECT_EQ(co_await next_queue_item(*rig.primary_queue), QueueItem(proto::JoinState(js::Requested{2, std::nullopt})));
      EXPECT_EQ(rig.count->load(), 1u);
      rig.fanout->send(spectator_agent_item(proto::agent_event::Frame{80, true, Bytes{9}}));

      if (timed_out) {
        rig.time.advance(kControlTimeout);
      } else {
        EXPECT_TRUE(co_await rig.broker->send(broker_command::Admit{kPrimaryViewerId, 2, false}));
      }
      EXPECT_EQ(spectator_payload(co_await viewer.read_frame()), R"({"kind":"denied"})");
      // No frame follows the refusal: the host ends the stream behind it.
      bool more = true;
      try {
        (void)co_await viewer.read_frame();
      } catch (const std::exception&) {
        more = false;
      }
      EXPECT_FALSE(more);
      viewer.link.conn.close(0, "refused");
      co_await spectator.join();
      EXPECT_EQ(rig.count->load(), 0u);
      EXPECT_FALSE(rig.registry->lock()->contains(2));
      EXPECT_TRUE(rig.agent_commands().empty());
      if (timed_out) {
        EXPECT_EQ(co_await next_queue_item(*rig.primary_queue), QueueItem(proto::JoinState(js::Withdrawn{2})));
      }
    });
  }
}

TEST(SpectatorSession, ShutdownWhileWaitingForAViewerEndsQuietly) {
  log::CaptureLogs logs;
  run_async([&]() -> awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    BrokeringRelay relay(ex);
    SpectatorRig rig(ex, relay);
    auto [signal_tx, signal_rx] = runtime::oneshot_channel<std::monostate>();
    auto spectator = runtime::spawn(ex, run_spectator_session(1, std::move(signal_tx), *rig.shared));
    (void)co_await relay.next_registration();
    rig.shutdown_tx.send(true);
    co_await spectator.join();
    // The slot's pairing signal went unfired.
    EXPECT_FALSE((co_await signal_rx.recv()).has_value());
    EXPECT_EQ(rig.count->load(), 0u);
  });
  EXPECT_EQ(logs.text().find("spectator: shutdown requested"), std::string::npos) << logs.text();
  EXPECT_EQ(logs.text().find("spectator: viewer paired"), std::string::npos) << logs.text();
}

// The admission loop's waits between failed slots, answered by the test.
struct AskedSleep {
  std::chrono::steady_clock::duration delay;
  std::shared_ptr<runtime::OneshotSender<std::monostate>> wake;
};
runtime::SleepFor recording_sleep(runtime::MpscSender<AskedSleep> asked) {
  return [asked](std::chrono::steady_clock::duration delay) mutable -> awaitable<void> {
    auto [wake_tx, wake_rx] = runtime::oneshot_channel<std::monostate>();
    (void)asked.try_send(AskedSleep{delay, std::make_shared<runtime::OneshotSender<std::monostate>>(std::move(wake_tx))});
    (void)co_await wake_rx.recv();
  };
}

std::size_t line_index(const std::vector<std::string>& lines, std::string_view text) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) return i;
  }
  return lines.size();
}

TEST(Admission, ASlotThatFailsBeforePairingIsReplacedUnderANewIdAfterAGrowingPause) {
  log::CaptureLogs logs;
  run_async([&]() -> awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    BrokeringRelay relay(ex);
    SpectatorRig rig(ex, relay);
    // The relay's certificate is not the one pinned: every registration fails before pairing.
    rig.shared->registration.relay_tls_fingerprint = std::string(64, '0');
    auto [asked_tx, asked] = runtime::unbounded_channel<AskedSleep>();
    auto loop = runtime::spawn(ex, admission_loop(AdmissionInputs{*rig.shared, recording_sleep(asked_tx)}));
    for (const auto expected : {1s, 2s, 4s}) {
      std::optional<AskedSleep> sleep = co_await asked.recv();
      EXPECT_TRUE(sleep.has_value());
      if (!sleep) break;
      EXPECT_EQ(sleep->delay, std::chrono::steady_clock::duration(expected));
      (void)sleep->wake->send(std::monostate{});
    }
    // Shutdown during the fourth pause (kept going: its wake is held) ends the loop.
    std::optional<AskedSleep> fourth = co_await asked.recv();
    EXPECT_TRUE(fourth.has_value());
    if (fourth) EXPECT_EQ(fourth->delay, std::chrono::steady_clock::duration(8s));
    rig.shutdown_tx.send(true);
    co_await loop.join();
  });
  const auto lines = logs.lines();
  for (std::uint32_t id = 1; id <= 4; ++id) {
    const std::string parked = "admission: parked a viewer slot; waiting for it to pair viewer_id=" + std::to_string(id);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(parked) != std::string::npos; }), 1)
        << parked << "\n" << logs.text();
    EXPECT_NE(line_index(lines, "WARN brimvale_host_service::win::session: collaborating viewer ended with error viewer_id=" +
                                    std::to_string(id)),
              lines.size())
        << logs.text();
  }
  EXPECT_EQ(line_index(lines, "viewer_id=5"), lines.size()) << logs.text();
}

TEST(Admission, OneSlotWaitsAtATimeAndAFourthOpensOnlyWhenOneOfThreeHasLeft) {
  log::CaptureLogs logs;
  run_async([&]() -> awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    BrokeringRelay relay(ex);
    SpectatorRig rig(ex, relay);
    rig.shared->control_broker.reset();  // no admission step: each viewer is attached at once
    auto loop = runtime::spawn(ex, admission_loop(AdmissionInputs{*rig.shared}));
    std::vector<PairingViewer> viewers;
    for (int i = 0; i < 3; ++i) {
      (void)co_await relay.next_registration();
      EXPECT_EQ(relay.waiting_hosts(), 1u);
      viewers.push_back(co_await PairingViewer::join(relay, kSpectatorCode, std::string(kSpectatorPassword)));
      // Attached: its first frame is the control state.
      EXPECT_EQ((co_await viewers.back().read_frame()).flags, host_engine::kVideoFlagControlState);
    }
    EXPECT_EQ(rig.count->load(), 3u);
    viewers.front().link.conn.close(0, "leaving");
    (void)co_await relay.next_registration();
    EXPECT_EQ(relay.waiting_hosts(), 1u);
    rig.shutdown_tx.send(true);
    co_await loop.join();
  });
  const auto lines = logs.lines();
  const std::size_t third_paired = line_index(lines, "spectator: viewer paired viewer_id=3");
  std::size_t first_end = lines.size();
  for (const char* end : {"spectator: writer ended (viewer gone)", "spectator: reader ended (viewer gone)",
                          "spectator: file-op stub ended"}) {
    first_end = std::min(first_end, line_index(lines, end));
  }
  const std::size_t fourth_parked = line_index(lines, "admission: parked a viewer slot; waiting for it to pair viewer_id=4");
  EXPECT_LT(third_paired, first_end) << logs.text();
  EXPECT_LT(first_end, fourth_parked) << logs.text();
  EXPECT_LT(fourth_parked, lines.size()) << logs.text();
}

// The agent's side: one encoded frame as the agent's binary frame.
awaitable<void> collaborating_agent_sends_frame(ipc::PipeWriter& writer, const proto::agent_event::Frame& frame) {
  const Bytes body = proto::encode_agent_frame_body(frame);
  std::uint8_t word[4];
  store_be32(word, static_cast<std::uint32_t>(body.size()) | proto::kAgentBinaryFrameFlag);
  co_await writer.write_all(std::span<const std::uint8_t>(word, 4), std::span<const std::uint8_t>(body));
}

// The next frame that is not a control state (the holder's re-publications may repeat one).
awaitable<::brimvale::testing::ViewerFrame> next_non_state_frame(PairingViewer& viewer) {
  for (;;) {
    auto frame = co_await viewer.read_frame();
    if (frame.flags != host_engine::kVideoFlagControlState) co_return frame;
  }
}

TEST(MultiViewerSession, TheViewerInControlAdmitsASecondViewerWhoThenSharesTheSession) {
  log::CaptureLogs logs;
  run_async([&]() -> awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    BrokeringRelay relay(ex);
    auto rig = relay_session_test::RelaySessionRig::create();
    auto pipes = relay_session_test::make_agent_pipe_pair(ex);
    rig->agent.emplace(std::move(pipes.agent));
    RelaySessionArgs args{.relay_addr = relay.address(),
                          .relay_tls_fingerprint = relay.fingerprint_hex(),
                          .password = std::string(kSpectatorPassword),
                          .agent = std::move(pipes.service)};
    args.multi_viewer = true;
    args.policy.allow_input_blocking = false;
    auto session = runtime::spawn(ex, run_relay_session(std::move(args), rig->env()));

    const auto primary_registration = co_await relay.next_registration();
    auto primary = co_await PairingViewer::join(relay, "123456789", std::string(kSpectatorPassword));
    // The session asks the agent for the viewer's first picture once it serves the viewer; a
    // picture made before then is never the viewer's.
    for (bool asked = false; !asked;) {
      const Bytes body = co_await ipc::read_pipe_frame(rig->agent->reader);
      asked = std::holds_alternative<proto::agent_bound::ForceKeyframe>(ipc::decode_pipe_json<proto::AgentBound>(body));
    }
    co_await collaborating_agent_sends_frame(rig->agent->writer, proto::agent_event::Frame{5, true, Bytes{0, 0, 1}});
    EXPECT_EQ((co_await primary.read_frame()).flags, host_engine::kVideoFlagKeyframe);

    // One slot waits under the session's code, with a key of its own.
    const auto slot_registration = co_await relay.next_registration();
    EXPECT_TRUE(slot_registration.request.has_value());
    if (slot_registration.request) {
      EXPECT_EQ(slot_registration.request->desired_code, primary_registration.assigned_code);
      EXPECT_NE(slot_registration.request->e2e_pubkey, primary_registration.request->e2e_pubkey);
    }
    auto second = co_await PairingViewer::join(relay, "123456789", std::string(kSpectatorPassword));
    EXPECT_EQ(spectator_payload(co_await second.read_frame()), R"({"kind":"pending"})");
    EXPECT_EQ(spectator_payload(co_await next_non_state_frame(primary)), R"({"kind":"requested","requester":1})");

    co_await primary.send_input(proto::InputEvent(proto::input_event::HostControl{proto::host_control::AdmitViewer{1, true}}));
    EXPECT_EQ(spectator_payload(co_await second.read_frame()), R"({"kind":"admitted"})");
    const auto first_video = co_await next_non_state_frame(second);
    EXPECT_EQ(first_video.flags, host_engine::kVideoFlagKeyframe);
    EXPECT_EQ(first_video.pts_us, 5u);

    // A refused command is answered to every viewer.
    co_await primary.send_input(proto::InputEvent(proto::input_event::HostControl{proto::host_control::SetInputDisabled{true}}));
    for (PairingViewer* viewer : {&primary, &second}) {
      const auto result = co_await next_non_state_frame(*viewer);
      EXPECT_EQ(result.flags, host_engine::kVideoFlagControlResult);
      EXPECT_EQ(spectator_payload(result), R"({"cmd":"set_input_disabled","error":"input blocking disabled by host policy"})");
    }
    // The agent was asked once for a fresh keyframe; the next slot waits.
    bool asked = false;
    while (!asked) {
      const Bytes body = co_await ipc::read_pipe_frame(rig->agent->reader);
      asked = std::holds_alternative<proto::agent_bound::ForceKeyframe>(ipc::decode_pipe_json<proto::AgentBound>(body));
    }
    (void)co_await relay.next_registration();

    rig->shutdown_tx.send(true);
    const auto code = co_await session.join();
    EXPECT_EQ(code ? code->as_text() : "<none>", "123456789");
  });
  const std::string text = logs.text();
  for (const char* line : {"multi-viewer enabled: starting admission loop for collaborating viewers code=\"123456789\" max_extra=3",
                           "admission: parked a viewer slot; waiting for it to pair viewer_id=2",
                           "control_broker: join admitted/denied from=0 target=1 allow=true"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  EXPECT_EQ(text.find(kSpectatorPassword), std::string::npos) << text;
  // The collaborating viewer's tasks let go of the agent queue at the end: the session's last
  // commands are delivered and its agent writer ends by itself.
  EXPECT_EQ(text.find("agent writer did not deliver the final commands in time"), std::string::npos) << text;
}

// The next control state the viewer reads, other frames passed over.
awaitable<std::string> next_control_state(PairingViewer& viewer) {
  for (;;) {
    auto frame = co_await viewer.read_frame();
    if (frame.flags == host_engine::kVideoFlagControlState) co_return spectator_payload(frame);
  }
}

TEST(MultiViewerSession, WhenThePrimaryViewerLeavesACollaboratorKeepsTheSessionAndMayTakeControl) {
  log::CaptureLogs logs;
  run_async([&]() -> awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    BrokeringRelay relay(ex);
    auto rig = relay_session_test::RelaySessionRig::create();
    auto pipes = relay_session_test::make_agent_pipe_pair(ex);
    rig->agent.emplace(std::move(pipes.agent));
    RelaySessionArgs args{.relay_addr = relay.address(),
                          .relay_tls_fingerprint = relay.fingerprint_hex(),
                          .password = std::string(kSpectatorPassword),
                          .agent = std::move(pipes.service)};
    args.multi_viewer = true;
    auto session = runtime::spawn(ex, run_relay_session(std::move(args), rig->env()));
    (void)co_await relay.next_registration();
    auto primary = co_await PairingViewer::join(relay, "123456789", std::string(kSpectatorPassword));
    (void)co_await relay.next_registration();
    auto second = co_await PairingViewer::join(relay, "123456789", std::string(kSpectatorPassword));
    EXPECT_EQ(spectator_payload(co_await second.read_frame()), R"({"kind":"pending"})");
    EXPECT_EQ(spectator_payload(co_await next_non_state_frame(primary)), R"({"kind":"requested","requester":1})");
    co_await primary.send_input(proto::InputEvent(proto::input_event::HostControl{proto::host_control::AdmitViewer{1, true}}));
    EXPECT_EQ(spectator_payload(co_await second.read_frame()), R"({"kind":"admitted"})");
    EXPECT_EQ(co_await next_control_state(second), R"({"has_control":false,"multi_viewer":true})");

    // The primary viewer leaves: nobody holds control, the session goes on for the collaborator.
    primary.link.conn.close(0, "primary leaves");
    for (;;) {
      if (co_await next_control_state(second) == R"({"has_control":false,"multi_viewer":true})") break;
    }
    // Nobody holds control: its request takes control at once.
    co_await second.send_input(proto::InputEvent(proto::input_event::HostControl{proto::host_control::RequestControl{}}));
    for (;;) {
      if (co_await next_control_state(second) == R"({"has_control":true,"multi_viewer":true})") break;
    }
    EXPECT_EQ(rig->status_tx.borrow(), (HostStatus{std::nullopt, true, true}));

    // The last collaborator leaves: the session ends at the next look.
    second.link.conn.close(0, "collaborator leaves");
    const auto code = co_await session.join();
    EXPECT_EQ(code ? code->as_text() : "<none>", "123456789");
  });
  const std::string text = logs.text();
  for (const char* line : {"controller disconnected; collaborators remain — capture-only mode",
                           "control_broker: holder gone → control claimed instantly from=1 holder=4294967295",
                           "capture-only: last collaborating viewer left; ending session"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

// The host's audio after the primary viewer left: the collaborator goes on hearing it, and the
// primary viewer's writer is gone with its viewer, so nothing more is written for it.
TEST(MultiViewerSession, ThePrimaryViewersAudioWriterEndsWhenItLeaves) {
  log::CaptureLogs logs;
  run_async([&]() -> awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    BrokeringRelay relay(ex);
    auto rig = relay_session_test::RelaySessionRig::create();
    auto pipes = relay_session_test::make_agent_pipe_pair(ex);
    rig->agent.emplace(std::move(pipes.agent));
    RelaySessionArgs args{.relay_addr = relay.address(),
                          .relay_tls_fingerprint = relay.fingerprint_hex(),
                          .password = std::string(kSpectatorPassword),
                          .agent = std::move(pipes.service)};
    args.multi_viewer = true;
    auto session = runtime::spawn(ex, run_relay_session(std::move(args), rig->env()));
    (void)co_await relay.next_registration();
    auto primary = co_await PairingViewer::join(relay, "123456789", std::string(kSpectatorPassword));
    (void)co_await relay.next_registration();
    auto second = co_await PairingViewer::join(relay, "123456789", std::string(kSpectatorPassword));
    EXPECT_EQ(spectator_payload(co_await second.read_frame()), R"({"kind":"pending"})");
    EXPECT_EQ(spectator_payload(co_await next_non_state_frame(primary)), R"({"kind":"requested","requester":1})");
    co_await primary.send_input(proto::InputEvent(proto::input_event::HostControl{proto::host_control::AdmitViewer{1, true}}));
    EXPECT_EQ(spectator_payload(co_await second.read_frame()), R"({"kind":"admitted"})");
    co_await second.accept_host_streams();
    EXPECT_TRUE((co_await second.read_audio_frame()).payload.empty());  // the wake frame

    primary.link.conn.close(0, "primary leaves");
    asio::steady_timer pause(ex);
    for (int i = 0; i < 3000 && logs.text().find("collaborators remain — capture-only mode") == std::string::npos; ++i) {
      pause.expires_after(10ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    for (std::uint64_t pts : {10'000u, 20'000u, 30'000u}) {
      {
        auto cell = rig->audio_sink->lock();
        EXPECT_TRUE(cell->has_value());
        if (cell->has_value()) (void)(*cell)->try_send(pipe::AudioPacket{pts, Bytes{1, 2, 3}});
      }
      EXPECT_EQ((co_await second.read_audio_frame()).pts_us, pts);
    }

    rig->shutdown_tx.send(true);
    (void)co_await session.join();
  });
  const std::string text = logs.text();
  EXPECT_NE(text.find("controller disconnected; collaborators remain — capture-only mode"), std::string::npos) << text;
  // A writer left running would try the departed viewer's closed connection with the audio.
  EXPECT_EQ(text.find("audio writer: encrypted send failed; ending"), std::string::npos) << text;
}

}  // namespace
}  // namespace brimvale::host_service::win::session
