// A whole relay session after pairing: the settings each agent is given, an agent replaced
// under the same viewer streams, and what every end hands the agent. The relay and the viewer
// are real QUIC peers on loopback; the agents are played over real local socket pairs.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "brimvale/base/endian.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/proto/agent_command.hpp"
#include "brimvale/proto/agent_event.hpp"
#include "brimvale/proto/file_stream.hpp"
#include "brimvale/host_engine/viewer_frames.hpp"
#include "brimvale/proto/host_control.hpp"
#include "brimvale/testing/brokering_relay.hpp"
#include "brimvale/testing/temp_dir.hpp"
#include "brimvale/transport/sealed.hpp"
#include "relay_session_test_support.hpp"

namespace brimvale::host_service::win::session {
namespace {

namespace asio = boost::asio;
namespace ab = proto::agent_bound;
using asio::awaitable;
using namespace relay_session_test;
using testing::BrokeringRelay;
using testing::PairingViewer;
using testing::run_async;

constexpr std::string_view kEndPassword = "endpw123";
constexpr std::uint32_t kSecondAgentSession = 9;
// The bound of a whole session's run, below CTest's limit so that a wait that never ends fails
// this test with its own message.
constexpr std::chrono::seconds kRunLimit{90};

RelaySessionArgs end_test_args(RelaySessionRig& rig, const asio::any_io_executor& ex, const BrokeringRelay& relay) {
  auto pair = make_agent_pipe_pair(ex);
  rig.agent.emplace(std::move(pair.agent));
  return RelaySessionArgs{.relay_addr = relay.address(),
                          .relay_tls_fingerprint = relay.fingerprint_hex(),
                          .password = std::string(kEndPassword),
                          .agent = std::move(pair.service)};
}

// A second agent: its service side goes to the session over the agent channel.
awaitable<ipc::SharedPipe> connect_second_agent(RelaySessionRig& rig, const asio::any_io_executor& ex) {
  auto pair = make_agent_pipe_pair(ex);
  pair.service.session_id = kSecondAgentSession;
  EXPECT_TRUE(co_await rig.agent_tx.send(std::move(pair.service)));
  co_return std::move(pair.agent);
}

awaitable<proto::AgentBound> end_test_next_command(ipc::PipeReader& reader) {
  const Bytes body = co_await ipc::read_pipe_frame(reader);
  co_return ipc::decode_pipe_json<proto::AgentBound>(body);
}

bool is_setting(const proto::AgentBound& command) {
  return std::holds_alternative<ab::SetBlackoutLists>(command) || std::holds_alternative<ab::SetWallpaperRemoved>(command) ||
         std::holds_alternative<ab::SetShowHostCursor>(command) ||
         std::holds_alternative<ab::SetFileTransferUnrestricted>(command) ||
         std::holds_alternative<ab::SetAudioCapture>(command);
}

// The next `count` setting commands the agent gets, as sorted JSON texts (their order is not fixed).
awaitable<std::vector<std::string>> settings_received(ipc::PipeReader& reader, std::size_t count) {
  std::vector<std::string> got;
  while (got.size() < count) {
    const proto::AgentBound command = co_await end_test_next_command(reader);
    if (is_setting(command)) got.push_back(proto::encode(command));
  }
  std::sort(got.begin(), got.end());
  co_return got;
}

std::vector<std::string> sorted_texts(const std::vector<proto::AgentBound>& commands) {
  std::vector<std::string> texts;
  for (const auto& c : commands) texts.push_back(proto::encode(c));
  std::sort(texts.begin(), texts.end());
  return texts;
}

// Every command the agent gets until the service lets go of its pipe.
awaitable<std::vector<proto::AgentBound>> commands_until_closed(ipc::PipeReader& reader) {
  std::vector<proto::AgentBound> got;
  for (;;) {
    try {
      got.push_back(co_await end_test_next_command(reader));
    } catch (const std::exception&) {
      co_return got;
    }
  }
}

// The last `n` commands of `all` (all of them when fewer).
std::vector<proto::AgentBound> tail_of(const std::vector<proto::AgentBound>& all, std::size_t n) {
  return {all.end() - static_cast<std::ptrdiff_t>(std::min(n, all.size())), all.end()};
}

awaitable<void> wait_status(runtime::WatchReceiver<HostStatus>& status, const HostStatus& wanted) {
  while (status.borrow() != wanted) {
    if (!co_await status.changed()) throw Error("host status closed");
  }
}

awaitable<void> agent_sends_frame_to(ipc::PipeWriter& writer, const proto::agent_event::Frame& frame) {
  const Bytes body = proto::encode_agent_frame_body(frame);
  std::uint8_t word[4];
  store_be32(word, static_cast<std::uint32_t>(body.size()) | proto::kAgentBinaryFrameFlag);
  co_await writer.write_all(std::span<const std::uint8_t>(word, 4), std::span<const std::uint8_t>(body));
}

// The viewer's next frame of the given presentation time (host-control results are passed over).
awaitable<testing::ViewerFrame> viewer_frame_at(PairingViewer& viewer, std::uint64_t pts_us) {
  for (;;) {
    auto frame = co_await viewer.read_frame();
    if (frame.pts_us == pts_us) co_return frame;
  }
}

awaitable<void> wait_for_command(ipc::PipeReader& reader, const proto::AgentBound& wanted) {
  while (co_await end_test_next_command(reader) != wanted) {
  }
}

struct SessionPolicyCase {
  const char* name;
  SessionPolicy policy;
  OptText window_classes;
  OptText title_patterns;
  std::vector<proto::AgentBound> pushed;  // at start and again for each new agent
  std::vector<proto::AgentBound> final;   // in this order, at the end
};

std::vector<SessionPolicyCase> session_policy_cases() {
  std::vector<SessionPolicyCase> cases;
  cases.push_back({"nothing set",
                   SessionPolicy{},
                   std::nullopt,
                   std::nullopt,
                   {ab::SetFileTransferUnrestricted{false}, ab::SetAudioCapture{true}},
                   {ab::SetWallpaperRemoved{false}, ab::SetFileTransferUnrestricted{false}, ab::SetAudioCapture{false}}});
  SessionPolicy all;
  all.remove_remote_wallpaper = true;
  all.show_remote_cursor = false;
  all.restrict_file_transfer_to_home = false;
  all.allow_audio = false;
  cases.push_back({"every setting, transfers unrestricted, no audio",
                   all,
                   std::nullopt,
                   "Secret*",
                   {ab::SetBlackoutLists{std::nullopt, "Secret*"}, ab::SetWallpaperRemoved{true},
                    ab::SetShowHostCursor{false}, ab::SetFileTransferUnrestricted{true}, ab::SetAudioCapture{false}},
                   {ab::SetWallpaperRemoved{false}, ab::SetFileTransferUnrestricted{false}}});
  SessionPolicy restricted;
  restricted.restrict_file_transfer_to_home = true;
  restricted.allow_audio = true;
  restricted.remove_remote_wallpaper = false;
  cases.push_back({"transfers restricted, empty class list",
                   restricted,
                   "",
                   std::nullopt,
                   {ab::SetBlackoutLists{"", std::nullopt}, ab::SetWallpaperRemoved{false},
                    ab::SetFileTransferUnrestricted{false}, ab::SetAudioCapture{true}},
                   {ab::SetWallpaperRemoved{false}, ab::SetFileTransferUnrestricted{false}, ab::SetAudioCapture{false}}});
  return cases;
}

// Each agent of the session gets exactly the policy's settings; at the end (shutdown, or the
// session task abandoning the session) the last agent gets the resets.
TEST(RelaySessionEnd, EachAgentGetsThePolicysSettingsAndTheLastOneTheResets) {
  for (const SessionPolicyCase& c : session_policy_cases()) {
    for (const bool abandon : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (abandon ? ", abandoned" : ", shutdown"));
      log::CaptureLogs logs;
      run_async([&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        BrokeringRelay relay(ex);
        auto rig = RelaySessionRig::create();
        auto status = rig->status_tx.subscribe();
        auto args = end_test_args(*rig, ex, relay);
        args.policy = c.policy;
        args.blackout_window_classes = c.window_classes;
        args.blackout_title_patterns = c.title_patterns;
        auto session = runtime::spawn(ex, run_relay_session(std::move(args), rig->env()));
        (void)co_await relay.next_registration();
        auto viewer = co_await PairingViewer::join(relay, "123456789", std::string(kEndPassword));

        const auto expected = sorted_texts(c.pushed);
        EXPECT_EQ(co_await settings_received(rig->agent->reader, c.pushed.size()), expected);

        // The agent goes; a new one comes and is given the same settings.
        rig->agent.reset();
        co_await wait_status(status, HostStatus{std::nullopt, true, true});
        ipc::SharedPipe second = co_await connect_second_agent(*rig, ex);
        co_await wait_status(status, HostStatus{kSecondAgentSession, true, true});
        EXPECT_EQ(co_await settings_received(second.reader, c.pushed.size()), expected);

        if (abandon) {
          session.abort();
        } else {
          rig->shutdown_tx.send(true);
        }
        try {
          (void)co_await session.join();
        } catch (const std::exception&) {
          EXPECT_TRUE(abandon);
        }
        const auto rest = co_await commands_until_closed(second.reader);
        // Nothing but the resets, in order, after the settings.
        EXPECT_EQ(sorted_texts(rest), sorted_texts(c.final));
        EXPECT_EQ(rest, c.final);
        (void)co_await viewer.link.conn.closed();
      });
      const std::string text = logs.text();
      EXPECT_NE(text.find("rotating agent within same relay session"), std::string::npos) << text;
      EXPECT_EQ(text.find("could not push"), std::string::npos) << text;
      EXPECT_EQ(text.find(kEndPassword), std::string::npos) << text;
    }
  }
}

// A new agent within the rotation time keeps the viewer's streams; the viewer leaving with the
// lock on disconnect asked for locks the workstation and undoes what the viewer changed.
TEST(RelaySessionEnd, ARotatedAgentServesTheSameViewerAndTheEndLocksAndResets) {
  log::CaptureLogs logs;
  run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    BrokeringRelay relay(ex);
    auto rig = RelaySessionRig::create();
    auto status = rig->status_tx.subscribe();
    auto args = end_test_args(*rig, ex, relay);
    args.lock_host_on_disconnect = true;
    auto session = runtime::spawn(ex, run_relay_session(std::move(args), rig->env()));
    (void)co_await relay.next_registration();
    EXPECT_EQ(co_await rig->next_event(), CodeSessionEvent(code_event::Waiting{"123456789", std::nullopt}));
    auto viewer = co_await PairingViewer::join(relay, "123456789", std::string(kEndPassword));
    EXPECT_EQ(co_await rig->next_event(), CodeSessionEvent(code_event::Paired{}));
    EXPECT_EQ(status.borrow(), (HostStatus{kAgentSessionId, true, true}));

    // The file-operation stream is up: the host greets the viewer on it.
    co_await viewer.accept_host_streams();
    const Bytes hello = viewer.fileop_first;
    EXPECT_EQ(std::string(hello.begin(), hello.end()),
              proto::encode(proto::FileStreamServer(proto::file_stream_server::Hello{})));

    const proto::agent_event::Frame first{1000, true, Bytes{0, 0, 0, 1, 0x65}};
    co_await agent_sends_frame_to(rig->agent->writer, first);
    EXPECT_EQ((co_await viewer_frame_at(viewer, first.pts_us)).payload, first.data);

    // The viewer blocks the host's input and blanks its screen (the policy leaves both open).
    co_await viewer.send_input(proto::InputEvent(proto::input_event::HostControl{proto::host_control::SetInputDisabled{true}}));
    co_await viewer.send_input(proto::InputEvent(proto::input_event::HostControl{proto::host_control::SetBlackout{true}}));
    co_await wait_for_command(rig->agent->reader, ab::SetInputDisabled{true});
    co_await wait_for_command(rig->agent->reader, ab::SetBlackout{true});

    // The agent goes and another one comes within the rotation time.
    rig->agent.reset();
    co_await wait_status(status, HostStatus{std::nullopt, true, true});
    ipc::SharedPipe second = co_await connect_second_agent(*rig, ex);
    co_await wait_status(status, HostStatus{kSecondAgentSession, true, true});

    // Same streams: the new agent's frames reach the viewer and the viewer's input the new agent.
    const proto::agent_event::Frame next{2000, true, Bytes{0, 0, 0, 1, 0x41}};
    co_await agent_sends_frame_to(second.writer, next);
    EXPECT_EQ((co_await viewer_frame_at(viewer, next.pts_us)).payload, next.data);
    const proto::InputEvent key(proto::input_event::Key{proto::KeyCode::KeyA, true, {}, false});
    co_await viewer.send_input(key);
    co_await wait_for_command(second.reader, ab::InjectInput{key});

    // The viewer leaves.
    viewer.link.conn.close(0, "viewer done");
    const auto code = co_await session.join();
    EXPECT_EQ(code ? code->as_text() : "<none>", "123456789");
    EXPECT_EQ(rig->status_tx.borrow(), (HostStatus{std::nullopt, true, false}));

    const std::vector<proto::AgentBound> final{ab::LockWorkstation{},         ab::SetInputDisabled{false},
                                               ab::SetBlackout{false},        ab::SetWallpaperRemoved{false},
                                               ab::SetFileTransferUnrestricted{false}, ab::SetAudioCapture{false}};
    const auto all_got = co_await commands_until_closed(second.reader);
    EXPECT_EQ(tail_of(all_got, final.size()), final) << ::testing::PrintToString(all_got);
  }, 2, kRunLimit);
  const std::string text = logs.text();
  for (const char* line : {"opened file-op bidi stream to relay", "opened audio bidi stream to relay (priority set)",
                           "pipe reader ended; agent gone — entering rotation",
                           "rotating agent within same relay session", "exit — lock-on-disconnect gate",
                           "DIAG dispatched LockWorkstation", "session-end cleanup: unblocking host input"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  for (const char* line : {"lock on disconnect could not be delivered", "did not deliver the final commands",
                           "no new agent within timeout"}) {
    EXPECT_EQ(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

// Without a new agent in time, the session ends normally with its code; the viewer's connection
// is closed by the host, and no lock is sent when none was asked for.
TEST(RelaySessionEnd, NoNewAgentInTimeEndsTheSessionAndClosesTheViewersConnection) {
  log::CaptureLogs logs;
  run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    BrokeringRelay relay(ex);
    auto rig = RelaySessionRig::create();
    auto env = rig->env();
    env.agent_rotation_timeout = std::chrono::seconds(0);
    auto session = runtime::spawn(ex, run_relay_session(end_test_args(*rig, ex, relay), std::move(env)));
    (void)co_await relay.next_registration();
    auto viewer = co_await PairingViewer::join(relay, "123456789", std::string(kEndPassword));
    (void)co_await settings_received(rig->agent->reader, 2);
    rig->agent.reset();
    const auto code = co_await session.join();
    EXPECT_EQ(code ? code->as_text() : "<none>", "123456789");
    // The viewer had paired, so the status keeps it until the host's end is noticed elsewhere.
    EXPECT_EQ(rig->status_tx.borrow(), (HostStatus{std::nullopt, true, true}));
    const transport::CloseInfo info = co_await viewer.link.conn.closed();
    // The host closed its relay connection with code 0; the relay closes the viewer's alike.
    EXPECT_EQ(info.kind, transport::CloseInfo::Kind::ApplicationClosed) << info.describe();
    EXPECT_EQ(info.code, 0u) << info.describe();
    // The audio sink no longer leads to this session.
    EXPECT_FALSE(rig->audio_sink->lock()->has_value());
  });
  const std::string text = logs.text();
  EXPECT_NE(text.find("no new agent within timeout; ending relay session secs=0"), std::string::npos) << text;
  EXPECT_EQ(text.find("LockWorkstation"), std::string::npos) << text;
}

// The viewer leaving without the lock asked for: no lock, the resets still come; the clip bridge
// is started when its program lies beside the service, and its absence is only a warning.
TEST(RelaySessionEnd, TheViewerLeavingWithoutTheLockAndTheClipBridgeProgramFoundOrNot) {
  for (const bool bridge_present : {true, false}) {
    SCOPED_TRACE(bridge_present ? "bridge present" : "bridge missing");
    log::CaptureLogs logs;
    testing::TempDir folder;
    if (bridge_present) std::ofstream(folder.path() / std::string(kClipBridgeProgram)) << "program";
    run_async([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      BrokeringRelay relay(ex);
      auto rig = RelaySessionRig::create();
      auto env = rig->env();
      env.service_exe = [&folder] { return folder.path() / "brimvale-host-service"; };
      auto session = runtime::spawn(ex, run_relay_session(end_test_args(*rig, ex, relay), std::move(env)));
      (void)co_await relay.next_registration();
      auto viewer = co_await PairingViewer::join(relay, "123456789", std::string(kEndPassword));
      (void)co_await settings_received(rig->agent->reader, 2);
      viewer.link.conn.close(0, "viewer done");
      (void)co_await session.join();
      EXPECT_EQ(rig->status_tx.borrow(), (HostStatus{std::nullopt, true, false}));
      const std::vector<proto::AgentBound> final{ab::SetWallpaperRemoved{false}, ab::SetFileTransferUnrestricted{false},
                                                 ab::SetAudioCapture{false}};
      // The first picture's keyframe may still be queued behind the settings read above.
      EXPECT_EQ(tail_of(co_await commands_until_closed(rig->agent->reader), final.size()), final);
    });
    const std::string text = logs.text();
    EXPECT_NE(text.find("lock-on-disconnect gate session_lock_on_disconnect=false"), std::string::npos) << text;
    EXPECT_EQ(text.find("DIAG dispatched LockWorkstation"), std::string::npos) << text;
    EXPECT_EQ(text.find("could not locate brimvale-clip-bridge.exe; clipboard file-copy disabled this session") !=
                  std::string::npos,
              !bridge_present)
        << text;
  }
}

// An agent that reads nothing more: one command larger than its pipe's buffers holds the agent
// writer, and the viewer's commands fill agent_bound_channel behind it. The viewer leaving then
// finds no room for the lock: it is given up with a warning after its time-out, and so are the
// resets, and the writer is stopped after its grace.
TEST(RelaySessionEnd, ALockThatFindsNoRoomIsGivenUpWithAWarning) {
  log::CaptureLogs logs;
  run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    BrokeringRelay relay(ex);
    auto rig = RelaySessionRig::create();
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw Error("socketpair failed");
    const int small = 4096;
    EXPECT_EQ(::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    EXPECT_EQ(::setsockopt(ends[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    auto service = ipc::make_shared_pipe(ex, platform::PipeHandle(ends[0]), platform::PeerCredentials{});
    rig->agent.emplace(ipc::make_shared_pipe(ex, platform::PipeHandle(ends[1]), platform::PeerCredentials{}));
    RelaySessionArgs args{.relay_addr = relay.address(),
                          .relay_tls_fingerprint = relay.fingerprint_hex(),
                          .password = std::string(kEndPassword),
                          .lock_host_on_disconnect = true,
                          .agent = pipe::AgentConnection{std::move(service.reader), std::move(service.writer),
                                                         kAgentSessionId}};
    auto env = rig->env();
    env.lock_dispatch_timeout = std::chrono::seconds(0);
    env.final_commands_grace = std::chrono::seconds(0);
    auto session = runtime::spawn(ex, run_relay_session(std::move(args), std::move(env)));
    (void)co_await relay.next_registration();
    auto viewer = co_await PairingViewer::join(relay, "123456789", std::string(kEndPassword));
    (void)co_await settings_received(rig->agent->reader, 2);

    // From here on the agent reads nothing.
    co_await viewer.send_input(proto::InputEvent(proto::input_event::ClipboardText{std::string(60'000, 'c')}));
    for (std::size_t i = 0; i < kAgentBoundChannelCapacity; ++i) {
      co_await viewer.send_input(proto::InputEvent(proto::input_event::HostControl{proto::host_control::SetPaused{true}}));
    }
    // Each result is published once its command was queued: then the queue is full.
    for (std::size_t results = 0; results < kAgentBoundChannelCapacity;) {
      if ((co_await viewer.read_frame()).flags == host_engine::kVideoFlagControlResult) ++results;
    }
    viewer.link.conn.close(0, "viewer done");
    const auto code = co_await session.join();
    EXPECT_EQ(code ? code->as_text() : "<none>", "123456789");
  });
  const std::string text = logs.text();
  for (const char* line : {"send_res=\"timed out waiting for room\"",
                           "lock on disconnect could not be delivered to the agent",
                           "session end: could not queue the final agent commands in time",
                           "session end: agent writer did not deliver the final commands in time; stopping it"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

}  // namespace
}  // namespace brimvale::host_service::win::session
