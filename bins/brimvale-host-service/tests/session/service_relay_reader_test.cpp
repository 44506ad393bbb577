// The service relay reader with a real viewer over QUIC through the brokering relay: its
// routing table (control commands to the broker from anyone, everything else from a viewer
// without control dropped before any gate, the gates, the routes), the fall-back to the agent
// when the input dispatcher is gone, its ends, and file lists confined to the safe root.

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "brimvale/host_engine/relay_writer.hpp"
#include "brimvale/testing/relay.hpp"
#include "brimvale/testing/temp_dir.hpp"
#include "service_relay_reader_support.hpp"

namespace brimvale::host_service::win::session {
namespace service_relay_reader_test {

using namespace pump_testing;
namespace ie = proto::input_event;
namespace hc = proto::host_control;
namespace ab = proto::agent_bound;
using asio::awaitable;
using proto::InputEvent;

InputEvent control(proto::HostControlCmd cmd) { return ie::HostControl{std::move(cmd)}; }

const InputEvent kMove = ie::MouseMove{0.25f, 0.75f};
const InputEvent kKey = ie::Key{proto::KeyCode::KeyA, true, {}, false};
const InputEvent kTyped = ie::TypeChar{"hi"};
const InputEvent kButton = ie::MouseButton{proto::PointerButton::Left, true, 0.5f, 0.5f};
const InputEvent kScroll = ie::MouseScroll{0, 100, 0.5f, 0.5f};
const InputEvent kClipText = ie::ClipboardText{"secret clipboard"};

struct RouteCase {
  std::string name;
  ReaderSetup setup;
  std::vector<InputEvent> sent;  // then the viewer closes its stream
  std::vector<std::string> raw_sent = {};  // sealed as they stand, after `sent`
  std::vector<InputDispatcherMessage> to_dispatcher = {};
  std::vector<proto::AgentBound> to_agent = {};
  std::vector<proto::ClipboardBridgeCommand> to_clip_bridge = {};
  std::vector<BrokerCommand> to_broker = {};
  std::vector<proto::HostControlResult> results = {};
  // Session lines expected, each "LEVEL message...", exactly these and no others.
  std::vector<std::string> lines = {};
};

std::vector<RouteCase> route_cases() {
  RelayReaderPolicy closed_gates{.allow_input_blocking = false, .allow_blackout = false, .allow_clipboard = false,
                                 .allow_file_transfer = false};
  RelayReaderPolicy unrestricted{.restrict_file_transfer_to_home = false};
  const std::string not_controller = "TRACE relay_reader: dropping input from non-controller viewer viewer_id=2";
  return {
      {.name = "the controller's pointer and keys go to the input dispatcher",
       .setup = {},
       .sent = {kMove, kKey, kTyped, kButton, kScroll},
       .to_dispatcher = {kMove, kKey, kTyped, kButton, kScroll},
       .lines = {"DEBUG service relay_reader: forwarding input to dispatcher event=MouseMove { x: 0.25, y: 0.75 }",
                 // The key and the typed text stay out of the line.
                 "DEBUG service relay_reader: forwarding input to dispatcher event=Key { key: <hidden>, pressed: "
                 "true, mods: <hidden>, repeat: false }",
                 "DEBUG service relay_reader: forwarding input to dispatcher event=TypeChar { text: <2 bytes> }",
                 "DEBUG service relay_reader: forwarding input to dispatcher event=MouseButton { button: Left, "
                 "pressed: true, x: 0.5, y: 0.5 }",
                 "DEBUG service relay_reader: forwarding input to dispatcher event=MouseScroll { dx: 0.0, dy: 100.0, "
                 "x: 0.5, y: 0.5 }"}},
      {.name = "a viewer without control is dropped before any gate",
       .setup = {.viewer_id = 2, .holder = 0, .broker = true, .policy = closed_gates},
       .sent = {kClipText, kMove, ie::SetClipboardFiles{{"/tmp/a"}}, control(hc::SetBlackout{true}),
                control(hc::ForceKeyframe{})},
       .lines = {not_controller, not_controller, not_controller, not_controller, not_controller}},
      {.name = "control commands reach the broker from a viewer without control",
       .setup = {.viewer_id = 2, .holder = 0, .broker = true},
       .sent = {control(hc::RequestControl{}), control(hc::GrantControl{3}), control(hc::DenyControl{1}),
                control(hc::AdmitViewer{4, true})},
       .to_broker = {broker_command::Request{2}, broker_command::Grant{2, 3}, broker_command::Deny{2, 1},
                     broker_command::Admit{2, 4, true}}},
      {.name = "control commands vanish without a broker",
       .setup = {},
       .sent = {control(hc::RequestControl{}), control(hc::GrantControl{3}), control(hc::DenyControl{1}),
                control(hc::AdmitViewer{4, false})}},
      {.name = "open gates: clipboard text to the agent, file lists to the clip bridge",
       .setup = {.policy = unrestricted},
       .sent = {kClipText, ie::SetClipboardFiles{{"C:\\a.txt", "C:\\b.txt"}}, ie::SetClipboardFiles{{}}},
       .to_agent = {ab::InjectInput{kClipText}},
       .to_clip_bridge = {proto::clip_bridge_command::SetClipboardFiles{{"C:\\a.txt", "C:\\b.txt"}},
                          proto::clip_bridge_command::SetClipboardFiles{{}}},
       .lines = {"DEBUG service relay_reader: forwarding ClipboardText to agent",
                 "DEBUG service relay_reader: forwarding SetClipboardFiles to brimvale-clip-bridge n=2",
                 "DEBUG service relay_reader: forwarding SetClipboardFiles to brimvale-clip-bridge n=0"}},
      {.name = "closed gates drop clipboard text and file lists, refuse blocking and privacy",
       .setup = {.policy = closed_gates},
       .sent = {kClipText, ie::SetClipboardFiles{{"C:\\a.txt", "C:\\b.txt"}}, control(hc::SetInputDisabled{true}),
                control(hc::SetBlackout{true})},
       .results = {{"set_input_disabled", "input blocking disabled by host policy"},
                   {"set_blackout", "privacy mode disabled by host policy"}},
       .lines = {"DEBUG service relay_reader: dropping ClipboardText (allow_clipboard=false policy)",
                 "DEBUG service relay_reader: dropping SetClipboardFiles (allow_file_transfer=false policy) n=2",
                 " WARN SetInputDisabled(true) rejected by policy (allow_input_blocking=false)",
                 " WARN SetBlackout(true) rejected by policy (allow_blackout=false)"}},
      {.name = "host control goes to the dispatch and answers every viewer",
       .setup = {},
       .sent = {control(hc::SetQuality{proto::StreamQuality::Low}), control(hc::SetMonitor{"2"})},
       .raw_sent = {R"({"kind":"HostControl","cmd":{"kind":"teleport"}})"},
       .to_dispatcher = {dispatcher_message::SetActiveMonitor{"2"}},
       .to_agent = {ab::SetQuality{proto::StreamQuality::Low}, ab::SetMonitor{"2"}},
       .results = {{"set_quality", std::nullopt},
                   {"set_monitor", std::nullopt},
                   {"unknown", "unknown host-control command (upgrade host)"}}},
      {.name = "events with no route here",
       .setup = {},
       .sent = {ie::FileOp{proto::FileOpRequest{42, {}}}, ie::ClipboardImage{Bytes{0x89, 'P', 'N', 'G'}}},
       .raw_sent = {R"({"kind":"Telepathy","thought":1})"},
       .lines = {" WARN service relay_reader: InputEvent::FileOp on primary stream is deprecated in v3; viewer should "
                 "use the file-op stream. Dropping request (viewer will time out). request_id=42",
                 "DEBUG service relay_reader: dropping ClipboardImage on input stream (expected on the file-op stream)",
                 "TRACE service relay_reader: dropping no-op event"}},
  };
}

// The session target's lines as "LEVEL message fields".
std::vector<std::string> session_lines_now(const log::CaptureLogs& logs) {
  std::vector<std::string> out;
  for (const std::string& line : logs.lines()) {
    const std::string target = " brimvale_host_service::win::session: ";
    const auto at = line.find(target);
    if (at == std::string::npos || at < 5) continue;
    out.push_back(line.substr(at - 5, 5) + " " + line.substr(at + target.size()));
  }
  return out;
}

TEST(ServiceRelayReader, RoutesEachEventByControlGateAndKind) {
  runtime::BlockingPool pool(2);
  for (const RouteCase& c : route_cases()) {
    SCOPED_TRACE(c.name);
    brimvale::testing::run_async([&]() -> awaitable<void> {
      PairedSession session = co_await pair_viewer();
      log::CaptureLogs logs;
      RunningRelayReader reader = co_await start_relay_reader(session, c.setup, pool);
      for (const InputEvent& event : c.sent) co_await session.viewer->send_input(event);
      for (const std::string& text : c.raw_sent) co_await session.send_raw_input(text);
      session.viewer->link.primary.send.finish();
      // Everything queued before the end is handled before the reader ends.
      EXPECT_EQ(co_await reader.outcome(), kViewerLeftOutcome);

      EXPECT_EQ(drain_now(*reader.dispatcher), c.to_dispatcher);
      EXPECT_EQ(drain_now(*reader.agent), c.to_agent);
      EXPECT_EQ(drain_now(*reader.clip_bridge), c.to_clip_bridge);
      if (reader.broker) EXPECT_EQ(drain_now(*reader.broker), c.to_broker);
      EXPECT_EQ(results_now(*reader.viewers), c.results);
      EXPECT_EQ(session_lines_now(logs), c.lines);
    });
  }
}

TEST(ServiceRelayReader, TakesTheControllerAfreshForEveryEvent) {
  runtime::BlockingPool pool(1);
  brimvale::testing::run_async([&]() -> awaitable<void> {
    PairedSession session = co_await pair_viewer();
    RunningRelayReader reader =
        co_await start_relay_reader(session, {.viewer_id = 1, .holder = 0, .broker = true}, pool);
    co_await session.viewer->send_input(kTyped);
    co_await session.viewer->send_input(control(hc::ForceKeyframe{}));
    co_await session.viewer->send_input(control(hc::RequestControl{}));
    // The broker has the request, so the two events before it were handled (and dropped).
    EXPECT_EQ(co_await reader.broker->recv(), std::optional<BrokerCommand>(broker_command::Request{1}));
    reader.holder->send(1);  // the broker grants control
    co_await session.viewer->send_input(kMove);
    session.viewer->link.primary.send.finish();
    EXPECT_EQ(co_await reader.outcome(), kViewerLeftOutcome);
    EXPECT_EQ(drain_now(*reader.dispatcher), std::vector<InputDispatcherMessage>{kMove});
    EXPECT_TRUE(drain_now(*reader.agent).empty());
    EXPECT_TRUE(results_now(*reader.viewers).empty());
  });
}

TEST(ServiceRelayReader, FallsBackToTheAgentPerEventOnceTheInputDispatcherIsGone) {
  runtime::BlockingPool pool(1);
  brimvale::testing::run_async([&]() -> awaitable<void> {
    PairedSession session = co_await pair_viewer();
    log::CaptureLogs logs;
    RunningRelayReader reader = co_await start_relay_reader(session, {.dispatcher_gone = true}, pool);
    const std::vector<InputEvent> moves = {ie::MouseMove{0.1f, 0.1f}, ie::MouseMove{0.2f, 0.2f},
                                           ie::MouseMove{0.3f, 0.3f}};
    for (const InputEvent& move : moves) co_await session.viewer->send_input(move);
    session.viewer->link.primary.send.finish();
    EXPECT_EQ(co_await reader.outcome(), kViewerLeftOutcome);
    EXPECT_EQ(drain_now(*reader.agent), (std::vector<proto::AgentBound>{
                                            ab::InjectInput{moves[0]}, ab::InjectInput{moves[1]}, ab::InjectInput{moves[2]}}));
    EXPECT_EQ(session_lines(logs, "WARN",
                            "input dispatcher channel closed; falling back to agent for this and subsequent input events "
                            "(elevated apps will not receive input)"),
              3u);
  });
}

TEST(ServiceRelayReader, EndsWithSuccessWhenTheAgentChannelOrEveryViewerIsGone) {
  enum class Gone { DispatcherAndAgent, AgentForClipboardText, Viewers };
  struct Case {
    Gone gone;
    InputEvent event;
  };
  const Case cases[] = {
      {Gone::DispatcherAndAgent, kMove},
      {Gone::AgentForClipboardText, kClipText},
      {Gone::Viewers, control(hc::ForceKeyframe{})},
  };
  runtime::BlockingPool pool(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.gone));
    brimvale::testing::run_async([&]() -> awaitable<void> {
      PairedSession session = co_await pair_viewer();
      ReaderSetup setup{.dispatcher_gone = c.gone == Gone::DispatcherAndAgent,
                        .agent_gone = c.gone != Gone::Viewers};
      RunningRelayReader reader = co_await start_relay_reader(session, setup, pool);
      if (c.gone == Gone::Viewers) {
        reader.viewers.reset();
        reader.fanout.reset();
      }
      // The viewer's stream stays open: the reader ends by itself and stops the engine's reader.
      co_await session.viewer->send_input(c.event);
      EXPECT_EQ(co_await reader.outcome(), "<no error>");
    });
  }
}

TEST(ServiceRelayReader, LosesAFileListWithAWarningWhenTheClipBridgeIsGoneAndGoesOn) {
  runtime::BlockingPool pool(1);
  brimvale::testing::run_async([&]() -> awaitable<void> {
    PairedSession session = co_await pair_viewer();
    log::CaptureLogs logs;
    RunningRelayReader reader = co_await start_relay_reader(
        session, {.policy = {.restrict_file_transfer_to_home = false}, .clip_bridge_gone = true}, pool);
    co_await session.viewer->send_input(ie::SetClipboardFiles{{"/srv/a"}});
    co_await session.viewer->send_input(control(hc::ForceKeyframe{}));
    session.viewer->link.primary.send.finish();
    EXPECT_EQ(co_await reader.outcome(), kViewerLeftOutcome);
    EXPECT_EQ(session_lines(logs, "WARN",
                            "service relay_reader: clip-bridge command channel closed; paste lost (bridge probably dead)"),
              1u);
    EXPECT_EQ(results_now(*reader.viewers), (std::vector<proto::HostControlResult>{{"force_keyframe", std::nullopt}}));
  });
}

TEST(ServiceRelayReader, AnswersTheViewerThroughItsRelayWriter) {
  runtime::BlockingPool pool(1);
  brimvale::testing::run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    PairedSession session = co_await pair_viewer();
    RunningRelayReader reader = co_await start_relay_reader(session, {.policy = {.allow_blackout = false}}, pool);
    auto [direct_tx, direct_rx] = runtime::mpsc_channel<transport::SendStream>(1);
    { auto no_direct_path = std::move(direct_tx); }
    auto [agent_tx, agent_rx] = make_agent_bound_channel();
    host_engine::RelayWriterArgs writer_args{.cipher = std::move(session.host.keys->primary_h2v),
                                             .fanout = reader.fanout->subscribe(),
                                             .relay_stream = std::move(session.host.primary.send),
                                             .direct_streams = std::move(direct_rx),
                                             .agent_bound = std::move(agent_tx)};
    auto writer = runtime::spawn(ex, host_engine::relay_writer(std::move(writer_args)));

    co_await session.viewer->send_input(control(hc::SetBlackout{true}));
    const testing::ViewerFrame frame = co_await session.viewer->read_frame();
    EXPECT_EQ(frame.flags, host_engine::kVideoFlagControlResult);
    const Bytes expected =
        host_engine::host_control_result_frame({"set_blackout", "privacy mode disabled by host policy"});
    EXPECT_EQ(Bytes(frame.payload.begin(), frame.payload.end()),
              Bytes(expected.begin() + host_engine::kVideoFrameHeaderBytes, expected.end()));
    writer.abort();
  });
}

TEST(ServiceRelayReader, KeepsFileListsUnderTheSafeRootWhileFileTransferIsRestricted) {
  testing::TempDir home("pumps-home");
  testing::TempDir elsewhere("pumps-elsewhere");
  std::filesystem::create_directories(home / "docs");
  for (const auto& file : {home / "docs/a.txt", home / "b.txt", elsewhere / "x.txt"}) std::ofstream(file) << "x";
  std::filesystem::create_symlink(elsewhere / "x.txt", home / "link-out");
  const std::string inside_a = (home / "docs/a.txt").string();
  const std::string inside_b = (home / "b.txt").string();
  const std::vector<std::string> sent = {inside_a,
                                         (elsewhere / "x.txt").string(),
                                         (home / "link-out").string(),
                                         (home / "docs/../b.txt").string(),
                                         (home / "none.txt").string(),
                                         inside_b};
  struct Case {
    std::string name;
    std::optional<bool> restrict_to_home;
    std::optional<std::filesystem::path> safe_root;
    std::vector<std::vector<std::string>> forwarded;
    std::size_t refusals;
  };
  const Case cases[] = {
      {"restriction unset", std::nullopt, home.path(), {{inside_a, inside_b}}, 4},
      {"restriction on", true, home.path(), {{inside_a, inside_b}}, 4},
      {"restriction off", false, home.path(), {sent}, 0},
      {"no safe root known", std::nullopt, std::nullopt, {}, 6},
      {"a safe root that does not resolve", true, home.path() / "docs" / "gone", {}, 6},
  };
  runtime::BlockingPool pool(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    brimvale::testing::run_async([&]() -> awaitable<void> {
      PairedSession session = co_await pair_viewer();
      log::CaptureLogs logs;
      RunningRelayReader reader = co_await start_relay_reader(
          session, {.policy = {.restrict_file_transfer_to_home = c.restrict_to_home}, .safe_root = c.safe_root}, pool);
      co_await session.viewer->send_input(ie::SetClipboardFiles{sent});
      session.viewer->link.primary.send.finish();
      EXPECT_EQ(co_await reader.outcome(), kViewerLeftOutcome);
      std::vector<std::vector<std::string>> forwarded;
      for (auto& command : drain_now(*reader.clip_bridge)) {
        forwarded.push_back(std::get<proto::clip_bridge_command::SetClipboardFiles>(command).paths);
      }
      EXPECT_EQ(forwarded, c.forwarded);
      EXPECT_EQ(session_lines(logs, "WARN", "service relay_reader: refusing clipboard file outside the safe root"),
                c.refusals);
      // The refused paths are clipboard content: no line shows them.
      EXPECT_EQ(logs.text().find(elsewhere.path().string()), std::string::npos);
    });
  }
}

TEST(ServiceRelayReader, ChecksAClipboardPathComponentByComponent) {
  testing::TempDir root_dir("pumps-root");
  testing::TempDir other("pumps-other");
  std::filesystem::create_directories(root_dir / "sub");
  std::ofstream(root_dir / "sub/f") << "x";
  std::ofstream(other / "g") << "x";
  std::filesystem::create_directories(root_dir.path().string() + "-sibling");
  std::filesystem::create_symlink(other.path(), root_dir / "jump");
  std::filesystem::create_symlink(root_dir / "sub/f", other / "into-root");
  const std::filesystem::path root = std::filesystem::canonical(root_dir.path());
  struct Case {
    std::string path;
    bool allowed;
  };
  const Case cases[] = {
      {(root / "sub/f").string(), true},
      {root.string(), true},
      {(root / "sub/./f").string(), true},
      {(other / "into-root").string(), true},  // judged by where it leads
      {(root / "jump/g").string(), false},
      {root.string() + "-sibling", false},
      {(root / "sub/../sub/f").string(), false},
      {(root / "sub\\..\\f").string(), false},
      {(root / "missing").string(), false},
      {"sub/f", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(clipboard_path_allowed(root, c.path), c.allowed) << c.path;
}

TEST(ServiceRelayReader, ClearingTheInputBlockReportsOnlyABlockThatWasSet) {
  for (const bool blocked : {false, true}) {
    log::CaptureLogs logs;
    SharedFlag input_blocked = make_shared_flag();
    input_blocked->store(blocked);
    clear_input_block(input_blocked);
    EXPECT_FALSE(input_blocked->load());
    EXPECT_EQ(session_lines(logs, "INFO", "session-end cleanup: unblocking host input"), blocked ? 1u : 0u);
  }
}

}  // namespace service_relay_reader_test
}  // namespace brimvale::host_service::win::session
