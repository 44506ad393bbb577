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
    testing::run_async([&]() -> awaitable<void> {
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
  testing::run_async([&]() -> awaitable<void> {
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

}  // namespace service_relay_reader_test
}  // namespace brimvale::host_service::win::session
