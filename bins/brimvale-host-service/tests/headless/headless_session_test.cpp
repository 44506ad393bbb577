// The headless session task over real peers: a fake conductor, a brokering relay and a pairing
// viewer on loopback, the shared-section producer as the indirect display, and a virtual clock
// for the task's pauses.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <optional>
#include <span>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <vector>

#include "../session/session_task_test_support.hpp"
#include "brimvale/host_engine/password.hpp"
#include "brimvale/host_engine/viewer_frames.hpp"
#include "brimvale/platform/clock.hpp"
#include "brimvale/testing/brokering_relay.hpp"
#include "brimvale/testing/idd_producer.hpp"
#include "brimvale/testing/proto/peer_codecs.hpp"
#include "brimvale/transport/sealed.hpp"
#include "h264_check.hpp"
#include "win/session/headless_session.hpp"
#include "win/session/spectator_session_fileop.hpp"

namespace brimvale::host_service::win::session {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using ::brimvale::testing::BrokeringRelay;
using ::brimvale::testing::FakeConductor;
using ::brimvale::testing::IddProducer;
using ::brimvale::testing::PairingViewer;
using ::brimvale::testing::ScriptedReply;
using ::brimvale::testing::ViewerFrame;
using session_task_testing::eventually;
using session_task_testing::VirtualClock;
namespace hc = proto::host_control;

constexpr std::string_view kRelayConnectPath = "/api/v1/devices/self/relay-connect";

std::string frame_text(const ViewerFrame& frame) { return std::string(frame.payload.begin(), frame.payload.end()); }

// The clock of the shared-section reader's stall limits. A capture thread is never joined and may
// still be waiting on its section after its test has ended, so the clock lives as long as the
// process; tests only ever move it on.
platform::ManualClock& idd_clock() {
  static auto* clock = new platform::ManualClock(std::chrono::steady_clock::time_point(std::chrono::hours(1)));
  return *clock;
}

class HeadlessSessionTest : public host_service::testing::HostServiceTest {
 protected:
  HeadlessSessionTest() {
    // Room for two waiting agents (the body's channel holds one), so that a run can find both.
    auto [tx, rx] = runtime::mpsc_channel<pipe::AgentConnection>(2);
    agent_tx_.emplace(std::move(tx));
    agent_rx_.emplace(std::move(rx));
  }
  ~HeadlessSessionTest() override {
    if (task_) {
      shutdown_tx_.send(true);
      EXPECT_TRUE(run(task_->join_for(20s))) << "the headless task did not end at shutdown";
    }
  }

  ServiceState provisioned_state(const FakeConductor& conductor) {
    ServiceState s;
    s.conductor_url = conductor.base_url();
    s.device_credential = "device-cred-1";
    s.device_id = "00112233-4455-6677-8899-aabbccddeeff";
    s.device_public_id_raw = "123 456 789";
    return s;
  }

  static ScriptedReply relay_reply(const BrokeringRelay& relay) {
    ScriptedReply r;
    r.body = R"({"relay_addr":")" + relay.address() + R"(","ticket":"t-1","expires_at":"2026-01-31T08:15:02Z",)" +
             R"("relay":{"display_name":"R1","region":"eu","tls_fingerprint":")" + relay.fingerprint_hex() + R"("},)" +
             R"("allow_file_transfer":true})";
    return r;
  }

  void start() {
    HeadlessSessionOptions options;
    options.conductor = ConductorAccess{state_, &rt_.blocking_pool(), false};
    options.sleep = clock_.sleeper();
    options.computer_name = host_.computer_name();
    options.host_fingerprint = std::string(64, 'b');
    options.blocking_pool = &rt_.blocking_pool();
    options.power_actions = power_;
    options.spawn_input_dispatcher = [this](const asio::any_io_executor&) {
      auto [tx, rx] = make_input_dispatcher_channel();
      if (!dispatcher_gone_) dispatcher_.emplace(std::move(rx));  // else: as a dispatcher thread that ended
      return tx;
    };
    capture::CaptureContext context;
    context.idd = producer_.names();
    context.clock = &idd_clock();
    options.capture = HeadlessCaptureSource{[context] { return capture::make_capture(context, std::nullopt); },
                                            [] { return proto::HostInfo{"Linux", "6.1", 0, "", false}; }};
    HeadlessSessionTaskArgs args{shutdown_rx_, std::move(*agent_rx_), host_status_tx_};
    agent_rx_.reset();
    task_.emplace(runtime::spawn(rt_.executor(), headless_session_task(std::move(args), std::move(options))));
  }

  // A handshaken agent of Windows session `session_id` waiting in the channel; the test keeps
  // the agent's end of its pipe.
  UniqueFd push_agent(std::uint32_t session_id) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto pipe = ipc::make_shared_pipe(rt_.executor(), UniqueFd(fds[0]), platform::PeerCredentials{});
    EXPECT_EQ(agent_tx_->try_send(pipe::AgentConnection{std::move(pipe.reader), std::move(pipe.writer), session_id}),
              runtime::TrySend::Sent);
    return UniqueFd(fds[1]);
  }

  void publish_frame(std::uint8_t shade) {
    producer_.publish(64, 48, 256, codec::test::solid_bgra(64, 48, 256, shade, shade, shade));
  }
  bool wait_pending(std::vector<std::chrono::steady_clock::duration> delays) {
    return eventually([&] { return clock_.pending() == delays; });
  }
  bool wait_line(const std::string& text, std::size_t n = 1) {
    return eventually([&] { return lines_with(text).size() >= n; });
  }

  IddProducer producer_{::brimvale::testing::unique_idd_names()};
  VirtualClock clock_;
  runtime::WatchSender<bool> shutdown_tx_ = runtime::watch_channel(false).first;
  runtime::WatchReceiver<bool> shutdown_rx_ = shutdown_tx_.subscribe();
  runtime::WatchSender<HostStatus> host_status_tx_ = runtime::watch_channel(HostStatus{}).first;
  runtime::WatchReceiver<HostStatus> host_status_rx_ = host_status_tx_.subscribe();
  std::optional<pipe::AgentChannelSender> agent_tx_;
  std::optional<pipe::AgentChannelReceiver> agent_rx_;
  std::optional<InputDispatcherReceiver> dispatcher_;
  bool dispatcher_gone_ = false;
  std::shared_ptr<const PowerActions> power_;
  std::optional<runtime::JoinHandle<void>> task_;
};

// The next frame that is not video.
awaitable<ViewerFrame> next_state_frame(PairingViewer& viewer) {
  for (;;) {
    ViewerFrame frame = co_await viewer.read_frame();
    if (frame.flags != 0 && frame.flags != host_engine::kVideoFlagKeyframe) co_return frame;
  }
}

awaitable<proto::FileStreamServer> read_fileop(transport::BiStream& stream, PairingViewer& viewer) {
  const Bytes plaintext = co_await transport::read_sealed_frame(stream.recv, viewer.keys->fileop_h2v, 1 << 16);
  co_return proto::peer::decode_file_stream_server(
      std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()));
}

awaitable<void> write_fileop(transport::BiStream& stream, PairingViewer& viewer, const proto::FileStreamClient& message) {
  const std::string text = proto::peer::encode(message);
  co_await transport::write_sealed_frame(stream.send, viewer.keys->fileop_v2h,
                                         std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST_F(HeadlessSessionTest, AViewerIsServedByTheServiceItself) {
  FakeConductor conductor;
  BrokeringRelay relay(rt_.executor());
  conductor.script(std::string(kRelayConnectPath), relay_reply(relay));
  state_->save(provisioned_state(conductor));
  publish_frame(90);  // waiting in the section for the capture to start
  start();

  const auto registration = run(relay.next_registration());
  ASSERT_TRUE(registration.request.has_value());
  const auto& request = *registration.request;
  EXPECT_EQ(request.desired_code, transport::parse_session_code("123456789"));
  EXPECT_EQ(request.owner_device_id, Uuid::parse("00112233-4455-6677-8899-aabbccddeeff"));
  const std::string password = request.password.value_or("");
  EXPECT_EQ(password.size(), host_engine::kPasswordLength);
  EXPECT_TRUE(request.local_addrs.empty());
  EXPECT_EQ(request.display_name, OptText("PC-TEST"));
  EXPECT_EQ(request.host_fingerprint, std::string(64, 'b'));
  EXPECT_EQ(request.protocol_version, 4u);

  auto viewer = run(PairingViewer::join(relay, "123456789", password));
  // No agent: the run waits its two seconds for one, then streams without.
  ASSERT_TRUE(wait_pending({2s}));
  EXPECT_EQ(host_status_rx_.borrow(), (HostStatus{std::nullopt, true, true}));
  clock_.advance(2s);

  codec::test::H264Decoder decoder;
  run([&]() -> awaitable<void> {
    const ViewerFrame info = co_await viewer.read_frame();
    EXPECT_EQ(info.flags, host_engine::kVideoFlagHostInfo);
    EXPECT_EQ(frame_text(info), R"({"os":"Linux","version":"6.1","build":0,"edition":"","has_wifi":false})");
    const ViewerFrame first = co_await viewer.read_frame();
    EXPECT_EQ(first.flags, host_engine::kVideoFlagKeyframe);
    EXPECT_EQ(first.pts_us, 0u);
    EXPECT_EQ(decoder.decode(first.payload).size(), 1u);

    // Each command gets one result; what needs an agent is refused by name.
    struct Case {
      proto::HostControlCmd cmd;
      std::string result;
    };
    const std::vector<Case> cases = {
        {hc::SetInputDisabled{true},
         R"({"cmd":"set_input_disabled","error":"set_input_disabled not yet supported in headless mode"})"},
        {hc::RequestControl{}, R"({"cmd":"request_control","error":"request_control not yet supported in headless mode"})"},
        {hc::SetBlackout{true}, R"({"cmd":"set_blackout","error":"set_blackout not yet supported in headless mode"})"},
        {hc::Unknown{}, R"({"cmd":"unknown","error":"unknown not yet supported in headless mode"})"},
        {hc::LockWorkstation{}, R"({"cmd":"lock_workstation","error":null})"},
        {hc::SetQuality{proto::StreamQuality::Low}, R"({"cmd":"set_quality","error":null})"},
    };
    for (const auto& c : cases) {
      co_await viewer.send_input(proto::InputEvent(proto::input_event::HostControl{c.cmd}));
      const ViewerFrame result = co_await next_state_frame(viewer);
      EXPECT_EQ(result.flags, host_engine::kVideoFlagControlResult);
      EXPECT_EQ(frame_text(result), c.result);
    }
    co_await viewer.send_input(proto::InputEvent(proto::input_event::MouseMove{0.25f, 0.5f}));
  }());

  // The lower level reopens the encoder: the next picture starts over with a keyframe.
  publish_frame(150);
  run([&]() -> awaitable<void> {
    const ViewerFrame next = co_await viewer.read_frame();
    EXPECT_EQ(next.flags, host_engine::kVideoFlagKeyframe);
    EXPECT_EQ(next.pts_us, 33'333u);
    EXPECT_EQ(decoder.decode(next.payload).size(), 1u);
  }());
  EXPECT_TRUE(wait_line("headless encoder initialised w=64 h=48 quality=0 bitrate_kbps=1000"));

  // The lock and the pointer reached the session-0 input dispatcher, in order.
  std::vector<InputDispatcherMessage> delivered;
  ASSERT_TRUE(eventually([&] {
    if (!dispatcher_) return false;
    auto got = dispatcher_->try_recv();
    if (auto* m = std::get_if<0>(&got)) delivered.push_back(std::move(*m));
    return delivered.size() >= 2;
  }));
  EXPECT_EQ(delivered[0], InputDispatcherMessage(dispatcher_message::LockWorkstation{}));
  EXPECT_EQ(delivered[1], InputDispatcherMessage(proto::InputEvent(proto::input_event::MouseMove{0.25f, 0.5f})));

  // Every file request is refused once, under its own id.
  run([&]() -> awaitable<void> {
    transport::BiStream fileop = co_await viewer.link.conn.accept_bi();
    EXPECT_EQ(co_await read_fileop(fileop, viewer), proto::FileStreamServer(proto::file_stream_server::Hello{}));
    for (const std::uint64_t id : {41u, 42u}) {
      co_await write_fileop(fileop, viewer, proto::FileStreamClient(proto::file_stream_client::Request{
                                                proto::FileOpRequest{id, proto::file_op::ListDir{"C:\\Users", false}}}));
    }
    for (const std::uint64_t id : {41u, 42u}) {
      EXPECT_EQ(co_await read_fileop(fileop, viewer),
                proto::FileStreamServer(proto::file_stream_server::Response{proto::FileOpResponse{
                    id, proto::file_op_result::Error{proto::FileErrorCode::Other, std::string(kFileOpsRefusedText)}}}));
    }
    viewer.link.conn.close(0, "bye");
  }());

  // The viewer left: the run ends, and the next follows after the pause.
  ASSERT_TRUE(wait_line("headless session ended; reconnecting"));
  ASSERT_TRUE(wait_pending({10s}));
  EXPECT_EQ(logs_.text().find(password), std::string::npos);
}

// The indirect display stops producing frames: the capture gives up after its wedge limit, and
// the viewer must not be left on a frozen picture. The run ends as when the viewer leaves (the
// viewer's connection closed with code 0), and the service registers again after its pause.
TEST_F(HeadlessSessionTest, ACaptureThatGivesUpEndsTheRunAndTheServiceRegistersAgain) {
  FakeConductor conductor;
  BrokeringRelay relay(rt_.executor());
  conductor.script(std::string(kRelayConnectPath), relay_reply(relay));
  state_->save(provisioned_state(conductor));
  publish_frame(90);
  start();

  const auto registration = run(relay.next_registration());
  auto viewer = run(PairingViewer::join(relay, "123456789", registration.request->password.value_or("")));
  ASSERT_TRUE(wait_pending({2s}));
  clock_.advance(2s);
  run([&]() -> awaitable<void> {
    EXPECT_EQ((co_await viewer.read_frame()).flags, host_engine::kVideoFlagHostInfo);
    EXPECT_EQ((co_await viewer.read_frame()).flags, host_engine::kVideoFlagKeyframe);
  }());

  // The producer publishes nothing more; a minute later the reader calls its display wedged.
  idd_clock().advance(std::chrono::seconds(61));
  ASSERT_TRUE(wait_line("headless capture loop exited"));
  ASSERT_TRUE(wait_line("headless session ended; reconnecting"));
  const auto ended = lines_with("forwarder loop ended direction=headless capture");
  ASSERT_EQ(ended.size(), 1u) << logs_.text();
  EXPECT_NE(ended[0].find("next_frame: IDD capture wedged"), std::string::npos) << ended[0];

  // The viewer is told: its stream ends instead of freezing.
  const bool viewer_told = run([&]() -> awaitable<bool> {
    asio::steady_timer limit(co_await asio::this_coro::executor, 20s);
    auto first = co_await ([&]() -> awaitable<void> {
      try {
        for (;;) (void)co_await viewer.read_frame();
      } catch (const std::exception&) {
      }
    }() || limit.async_wait(asio::use_awaitable));
    co_return first.index() == 0;
  }());
  EXPECT_TRUE(viewer_told) << "the viewer's stream neither ended nor failed";

  // After the pause the service registers again, for the next viewer.
  ASSERT_TRUE(wait_pending({10s}));
  clock_.advance(10s);
  const auto again = run(relay.next_registration());
  ASSERT_TRUE(again.request.has_value());
  EXPECT_EQ(again.request->desired_code, transport::parse_session_code("123456789"));
}

// Whatever the agent's end of its pipe has received so far (never waits).
std::string agent_received(const UniqueFd& fd) {
  std::string got;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

TEST_F(HeadlessSessionTest, TheNewestWaitingAgentCarriesTheCommandsThatNeedOne) {
  FakeConductor conductor;
  BrokeringRelay relay(rt_.executor());
  conductor.script(std::string(kRelayConnectPath), relay_reply(relay));
  state_->save(provisioned_state(conductor));
  publish_frame(70);
  const UniqueFd older = push_agent(3);
  const UniqueFd newer = push_agent(5);
  start();

  const auto registration = run(relay.next_registration());
  auto viewer = run(PairingViewer::join(relay, "123456789", registration.request->password.value_or("")));
  // With an agent there is no wait: the session streams at once.
  run([&]() -> awaitable<void> {
    EXPECT_EQ((co_await viewer.read_frame()).flags, host_engine::kVideoFlagHostInfo);
    EXPECT_EQ((co_await viewer.read_frame()).flags, host_engine::kVideoFlagKeyframe);
    // A command for the agent goes to the agent: no headless refusal comes back.
    co_await viewer.send_input(proto::InputEvent(proto::input_event::HostControl{hc::SetInputDisabled{true}}));
    const ViewerFrame result = co_await next_state_frame(viewer);
    EXPECT_EQ(frame_text(result), R"({"cmd":"set_input_disabled","error":null})");
  }());
  EXPECT_TRUE(clock_.pending().empty());
  EXPECT_EQ(host_status_rx_.borrow(), (HostStatus{5, true, true}));
  EXPECT_TRUE(eventually([&] { return agent_received(newer).find("set_input_disabled") != std::string::npos; }));
  // The older agent was let go at the start of the run: its pipe reads the end.
  char byte = 0;
  EXPECT_EQ(::recv(older.get(), &byte, 1, MSG_DONTWAIT), 0);
  EXPECT_TRUE(lines_with("headless: using already-connected agent session_wts=5").size() == 1);
}

TEST_F(HeadlessSessionTest, PowerActionsRunAndAGoneDispatcherEndsTheInput) {
  FakeConductor conductor;
  BrokeringRelay relay(rt_.executor());
  conductor.script(std::string(kRelayConnectPath), relay_reply(relay));
  state_->save(provisioned_state(conductor));
  auto calls = std::make_shared<std::vector<std::string>>();
  auto power = std::make_shared<PowerActions>();
  power->run_shutdown_exe = [calls](const std::string& mode, const std::vector<std::string>& args) {
    calls->push_back(mode + " " + args[0]);
  };
  power->send_ctrl_alt_del_as_system = [] { throw Error("no secure attention sequence here"); };
  power->logoff_active_console_session = [] {};
  power_ = power;
  dispatcher_gone_ = true;
  publish_frame(60);
  start();

  const auto registration = run(relay.next_registration());
  auto viewer = run(PairingViewer::join(relay, "123456789", registration.request->password.value_or("")));
  ASSERT_TRUE(wait_pending({2s}));
  clock_.advance(2s);
  run([&]() -> awaitable<void> {
    EXPECT_EQ((co_await viewer.read_frame()).flags, host_engine::kVideoFlagHostInfo);
    EXPECT_EQ((co_await viewer.read_frame()).flags, host_engine::kVideoFlagKeyframe);
    struct Case {
      proto::HostControlCmd cmd;
      std::string result;
    };
    const std::vector<Case> cases = {
        {hc::LockWorkstation{}, R"({"cmd":"lock_workstation","error":"dispatch_tx send: sending on a closed channel"})"},
        {hc::Reboot{}, R"({"cmd":"reboot","error":null})"},
        {hc::SendCtrlAltDel{}, R"({"cmd":"send_ctrl_alt_del","error":"no secure attention sequence here"})"},
        {hc::ForceKeyframe{}, R"({"cmd":"force_keyframe","error":null})"},
    };
    for (const auto& c : cases) {
      // A file operation on the primary stream is never answered: the next result is the command's.
      co_await viewer.send_input(proto::InputEvent(proto::input_event::FileOp{
          proto::FileOpRequest{77, proto::file_op::ListDir{"C:\\", false}}}));
      co_await viewer.send_input(proto::InputEvent(proto::input_event::HostControl{c.cmd}));
      EXPECT_EQ(frame_text(co_await next_state_frame(viewer)), c.result);
    }
    // Input with no dispatcher to take it ends the viewer's input, and with it the run.
    co_await viewer.send_input(proto::InputEvent(proto::input_event::MouseMove{0.5f, 0.5f}));
  }());
  ASSERT_TRUE(wait_line("headless session ended; reconnecting"));
  // The end says why: the dispatcher was gone.
  const std::string text = logs_.text();
  const auto why = text.find("WARN brimvale_host_service::win::session: headless: session-0 input dispatcher gone; "
                             "ending the session");
  ASSERT_NE(why, std::string::npos) << text;
  EXPECT_LT(why, text.find("headless session ended; reconnecting"));
  EXPECT_EQ(*calls, std::vector<std::string>{"reboot /r"});
  EXPECT_EQ(lines_with("headless: InputEvent::FileOp deprecated in v3; ignoring request_id=77").size(), 4u);
  EXPECT_EQ(lines_with("send_ctrl_alt_del_as_system failed").size(), 1u);
}

TEST_F(HeadlessSessionTest, WithoutACredentialEveryRunFailsBeforeTheConductor) {
  FakeConductor conductor;
  ServiceState state = provisioned_state(conductor);
  state.device_credential.reset();
  state_->save(state);
  start();
  const std::string failed = "headless session failed; will retry error=" + std::string(kHeadlessNoCredentialText);
  ASSERT_TRUE(wait_line(failed));
  ASSERT_TRUE(wait_pending({10s}));
  clock_.advance(10s);
  ASSERT_TRUE(wait_line(failed, 2));
  EXPECT_EQ(conductor.request_count(), 0u);
}

TEST_F(HeadlessSessionTest, AShutdownAlreadySeenEndsTheTaskWithoutItsPause) {
  struct Case {
    std::string name;
    bool before_start;
  };
  for (const Case& c : {Case{"set before the task starts", true}, Case{"during pairing", false}}) {
    SCOPED_TRACE(c.name);
    FakeConductor conductor;
    BrokeringRelay relay(rt_.executor());
    conductor.script(std::string(kRelayConnectPath), relay_reply(relay));
    state_->save(provisioned_state(conductor));
    auto [shutdown_tx, shutdown_rx] = runtime::watch_channel(false);
    auto [status_tx, status_rx] = runtime::watch_channel(HostStatus{std::nullopt, true, true});
    auto [agents_tx, agents_rx] = pipe::make_agent_channel();
    HeadlessSessionOptions options;
    options.conductor = ConductorAccess{state_, &rt_.blocking_pool(), false};
    options.sleep = clock_.sleeper();
    options.blocking_pool = &rt_.blocking_pool();
    if (c.before_start) shutdown_tx.send(true);
    auto task = runtime::spawn(rt_.executor(), headless_session_task(HeadlessSessionTaskArgs{shutdown_rx, std::move(agents_rx),
                                                                                         std::move(status_tx)},
                                                                 options));
    if (!c.before_start) {
      (void)run(relay.next_registration());
      shutdown_tx.send(true);
    }
    // Ends without the virtual clock moving: no ten-second pause is waited out.
    EXPECT_TRUE(run(task.join_for(20s)));
    EXPECT_TRUE(clock_.pending().empty());
    // Before the start nothing was written; during pairing the run had connected.
    EXPECT_EQ(status_rx.borrow(), c.before_start ? (HostStatus{std::nullopt, true, true})
                                                 : (HostStatus{std::nullopt, true, false}));
    EXPECT_EQ(conductor.request_count(), c.before_start ? 0u : 1u);
  }
}

}  // namespace
}  // namespace brimvale::host_service::win::session
