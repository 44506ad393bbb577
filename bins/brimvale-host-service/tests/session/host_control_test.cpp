// The host-control dispatch: every command with its route and the text of its result, the two
// policy gates, a closed agent channel, power actions that fail, and the result delivered to
// every viewer of the session.

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "agent_reader_writer_support.hpp"
#include "brimvale/runtime/blocking_pool.hpp"
#include "brimvale/testing/relay.hpp"
#include "win/session/host_control.hpp"

namespace brimvale::host_service::win::session {
namespace host_control_test {

using namespace pump_testing;
namespace hc = proto::host_control;
namespace ab = proto::agent_bound;
using asio::awaitable;

// The service shell's power actions as this host would see them: each records its call and
// fails as told.
struct PowerRecord {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::exception_ptr failure;  // thrown by every action when set

  PowerActions actions() {
    return PowerActions{
        [this] { act("send_ctrl_alt_del_as_system"); },
        [this](const std::string& mode, const std::vector<std::string>& args) {
          std::string call = "shutdown.exe(" + mode + ")";
          for (const auto& a : args) call += " " + a;
          act(call);
        },
        [this] { act("logoff_active_console_session"); },
    };
  }
  void act(std::string call) {
    const std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
    if (failure) std::rethrow_exception(failure);
  }
};

std::exception_ptr failing_with(std::string message) {
  return std::make_exception_ptr(Error(std::move(message), std::make_exception_ptr(Error("the cause"))));
}

struct Flags {
  bool input_blocked = false;
  bool blackout_active = false;
  bool operator==(const Flags&) const = default;
};

struct Case {
  std::string name;
  proto::HostControlCmd cmd;
  proto::HostControlResult result;
  std::optional<proto::AgentBound> to_agent;
  std::optional<InputDispatcherMessage> to_dispatcher;
  std::vector<std::string> power_calls;
  std::string warning;  // the WARN line from the message on, or ""
  // Conditions.
  std::optional<bool> allow_input_blocking;
  std::optional<bool> allow_blackout;
  bool agent_gone = false;
  bool dispatcher_gone = false;
  std::exception_ptr power_failure;
  Flags flags_before;
  Flags flags_after;
};

std::vector<Case> dispatch_cases() {
  using R = proto::HostControlResult;
  const std::string gone = "agent disconnected";
  const std::string sas_blocked =
      "SendSAS blocked by Windows policy. Set HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System\\"
      "SoftwareSASGeneration to 3 (DWORD) (recommended — works for both service and user-mode paths). Current "
      "value: 0 (need 1 or 3 for service path).";
  std::vector<Case> cases = {
      {.name = "secure attention sequence",
       .cmd = hc::SendCtrlAltDel{},
       .result = R{"send_ctrl_alt_del", std::nullopt},
       .power_calls = {"send_ctrl_alt_del_as_system"}},
      {.name = "secure attention sequence refused by the system",
       .cmd = hc::SendCtrlAltDel{},
       .result = R{"send_ctrl_alt_del", sas_blocked},
       .power_calls = {"send_ctrl_alt_del_as_system"},
       .warning = "send_ctrl_alt_del_as_system failed error=" + sas_blocked + ": the cause",
       .power_failure = failing_with(sas_blocked)},
      {.name = "reboot failing",
       .cmd = hc::Reboot{},
       .result = R{"reboot", "reboot via shutdown.exe failed: exit code 1190"},
       .power_calls = {"shutdown.exe(reboot) /r /t 5 /f"},
       .warning = "reboot failed error=reboot via shutdown.exe failed: exit code 1190: the cause",
       .power_failure = failing_with("reboot via shutdown.exe failed: exit code 1190")},
      {.name = "shutdown",
       .cmd = hc::Shutdown{},
       .result = R{"shutdown", std::nullopt},
       .power_calls = {"shutdown.exe(shutdown) /s /t 5 /f"}},
      {.name = "shutdown failing",
       .cmd = hc::Shutdown{},
       .result = R{"shutdown", "shutdown via shutdown.exe failed: exit code 5"},
       .power_calls = {"shutdown.exe(shutdown) /s /t 5 /f"},
       .warning = "shutdown failed error=shutdown via shutdown.exe failed: exit code 5: the cause",
       .power_failure = failing_with("shutdown via shutdown.exe failed: exit code 5")},
      {.name = "log-off without a console session",
       .cmd = hc::LogoffActiveSession{},
       .result = R{"logoff_active_session",
                   "no active console session to log off (got 4294967295); host is at boot screen or services-only "
                   "state"},
       .power_calls = {"logoff_active_console_session"},
       .warning = "logoff_active_console_session failed error=no active console session to log off (got "
                  "4294967295); host is at boot screen or services-only state: the cause",
       .power_failure = failing_with("no active console session to log off (got 4294967295); host is at boot "
                                     "screen or services-only state")},
      {.name = "log-off whose job fails abnormally",
       .cmd = hc::LogoffActiveSession{},
       .result = R{"logoff_active_session", "spawn_blocking join: out of handles"},
       .power_calls = {"logoff_active_console_session"},
       .warning = "logoff_active_console_session failed error=spawn_blocking join: out of handles",
       .power_failure = std::make_exception_ptr(std::runtime_error("out of handles"))},
      {.name = "keyframe", .cmd = hc::ForceKeyframe{}, .result = R{"force_keyframe", std::nullopt},
       .to_agent = ab::ForceKeyframe{}},
      {.name = "keyframe without the agent writer", .cmd = hc::ForceKeyframe{}, .result = R{"force_keyframe", gone},
       .agent_gone = true},
      {.name = "lock", .cmd = hc::LockWorkstation{}, .result = R{"lock_workstation", std::nullopt},
       .to_agent = ab::LockWorkstation{}},
      {.name = "block input, policy unset",
       .cmd = hc::SetInputDisabled{true},
       .result = R{"set_input_disabled", std::nullopt},
       .to_agent = ab::SetInputDisabled{true},
       .flags_after = {.input_blocked = true}},
      {.name = "block input, policy false",
       .cmd = hc::SetInputDisabled{true},
       .result = R{"set_input_disabled", "input blocking disabled by host policy"},
       .warning = "SetInputDisabled(true) rejected by policy (allow_input_blocking=false)",
       .allow_input_blocking = false,
       .flags_before = {.input_blocked = true},
       .flags_after = {.input_blocked = true}},
      {.name = "unblock input, policy false",
       .cmd = hc::SetInputDisabled{false},
       .result = R{"set_input_disabled", std::nullopt},
       .to_agent = ab::SetInputDisabled{false},
       .allow_input_blocking = false,
       .flags_before = {.input_blocked = true}},
      {.name = "block input without the agent writer",
       .cmd = hc::SetInputDisabled{true},
       .result = R{"set_input_disabled", gone},
       .allow_input_blocking = true,
       .agent_gone = true},
      {.name = "privacy mode on, policy false",
       .cmd = hc::SetBlackout{true},
       .result = R{"set_blackout", "privacy mode disabled by host policy"},
       .warning = "SetBlackout(true) rejected by policy (allow_blackout=false)",
       .allow_blackout = false},
      {.name = "privacy mode off, policy false",
       .cmd = hc::SetBlackout{false},
       .result = R{"set_blackout", std::nullopt},
       .to_agent = ab::SetBlackout{false},
       .allow_blackout = false,
       .flags_before = {.blackout_active = true}},
      {.name = "privacy mode on, policy true",
       .cmd = hc::SetBlackout{true},
       .result = R{"set_blackout", std::nullopt},
       .to_agent = ab::SetBlackout{true},
       .allow_blackout = true,
       .flags_after = {.blackout_active = true}},
      {.name = "wallpaper", .cmd = hc::SetWallpaperRemoved{true}, .result = R{"set_wallpaper_removed", std::nullopt},
       .to_agent = ab::SetWallpaperRemoved{true}},
      {.name = "host cursor", .cmd = hc::SetShowHostCursor{false}, .result = R{"set_show_host_cursor", std::nullopt},
       .to_agent = ab::SetShowHostCursor{false}},
      {.name = "quality", .cmd = hc::SetQuality{proto::StreamQuality::Medium},
       .result = R{"set_quality", std::nullopt}, .to_agent = ab::SetQuality{proto::StreamQuality::Medium}},
      {.name = "pause", .cmd = hc::SetPaused{true}, .result = R{"set_paused", std::nullopt},
       .to_agent = ab::SetPaused{true}},
      {.name = "resolution", .cmd = hc::SetDisplayResolution{1920, 1080},
       .result = R{"set_display_resolution", std::nullopt}, .to_agent = ab::SetDisplayResolution{1920, 1080}},
      {.name = "capture scale", .cmd = hc::SetCaptureScale{1280, 720}, .result = R{"set_capture_scale", std::nullopt},
       .to_agent = ab::SetCaptureScale{1280, 720}},
      {.name = "system panel", .cmd = hc::OpenSystemPanel{proto::SystemPanel::DeviceManager},
       .result = R{"open_system_panel", std::nullopt}, .to_agent = ab::OpenSystemPanel{proto::SystemPanel::DeviceManager}},
      {.name = "monitor",
       .cmd = hc::SetMonitor{"\\\\.\\DISPLAY2"},
       .result = R{"set_monitor", std::nullopt},
       .to_agent = ab::SetMonitor{"\\\\.\\DISPLAY2"},
       .to_dispatcher = dispatcher_message::SetActiveMonitor{"\\\\.\\DISPLAY2"}},
      {.name = "monitor without the agent writer",
       .cmd = hc::SetMonitor{"\\\\.\\DISPLAY2"},
       .result = R{"set_monitor", gone},
       .to_dispatcher = dispatcher_message::SetActiveMonitor{"\\\\.\\DISPLAY2"},
       .agent_gone = true},
      {.name = "monitor without the input dispatcher",
       .cmd = hc::SetMonitor{"\\\\.\\DISPLAY1"},
       .result = R{"set_monitor", std::nullopt},
       .to_agent = ab::SetMonitor{"\\\\.\\DISPLAY1"},
       .dispatcher_gone = true},
      {.name = "a command this host does not know", .cmd = hc::Unknown{},
       .result = R{"unknown", "unknown host-control command (upgrade host)"}},
  };
  return cases;
}

TEST(HostControl, EachCommandTakesItsRouteAndAnswersWithItsText) {
  runtime::BlockingPool pool(2);
  for (const Case& c : dispatch_cases()) {
    SCOPED_TRACE(c.name);
    brimvale::testing::run_async([&]() -> awaitable<void> {
      log::CaptureLogs logs;
      PowerRecord power;
      power.failure = c.power_failure;
      const PowerActions actions = power.actions();
      auto [agent_tx, agent_rx] = make_agent_bound_channel();
      auto [dispatcher_tx, dispatcher_rx] = make_input_dispatcher_channel();
      auto [fanout, viewer] = make_video_fanout();
      if (c.agent_gone) agent_rx.close();
      if (c.dispatcher_gone) dispatcher_rx.close();
      SharedFlag input_blocked = make_shared_flag();
      SharedFlag blackout_active = make_shared_flag();
      input_blocked->store(c.flags_before.input_blocked);
      blackout_active->store(c.flags_before.blackout_active);

      const bool delivered = co_await dispatch_host_control(
          c.cmd, HostControlContext{agent_tx, dispatcher_tx, input_blocked, blackout_active, c.allow_input_blocking,
                                    c.allow_blackout, fanout, pool, actions});
      EXPECT_TRUE(delivered);

      auto item = viewer.try_recv();
      const auto& sent = std::get<host_engine::viewer_outbound::HostControlResult>(
          *std::get<host_engine::SharedOutbound>(item));
      EXPECT_EQ(proto::HostControlResult({sent.cmd, sent.error}), c.result);

      auto queued = agent_rx.try_recv();
      if (c.to_agent) {
        EXPECT_EQ(std::get<proto::AgentBound>(queued), *c.to_agent);
      } else {
        EXPECT_FALSE(std::holds_alternative<proto::AgentBound>(queued));
      }
      auto dispatched = dispatcher_rx.try_recv();
      if (c.to_dispatcher) {
        EXPECT_EQ(std::get<InputDispatcherMessage>(dispatched), *c.to_dispatcher);
      } else {
        EXPECT_FALSE(std::holds_alternative<InputDispatcherMessage>(dispatched));
      }
      EXPECT_EQ(power.calls, c.power_calls);
      EXPECT_EQ((Flags{input_blocked->load(), blackout_active->load()}), c.flags_after);
      EXPECT_EQ(session_line(logs, "WARN", ""), c.warning);
      EXPECT_EQ(session_lines(logs, "WARN", ""), c.warning.empty() ? 0u : 1u);
    });
  }
}

TEST(HostControl, EveryViewerGetsTheResultAndNoViewerMeansItIsLost) {
  runtime::BlockingPool pool(1);
  brimvale::testing::run_async([&]() -> awaitable<void> {
    PowerRecord power;
    const PowerActions actions = power.actions();
    auto [agent_tx, agent_rx] = make_agent_bound_channel();
    auto [dispatcher_tx, dispatcher_rx] = make_input_dispatcher_channel();
    auto [fanout, first_viewer] = make_video_fanout();
    std::optional<VideoFanoutReceiver> viewers[] = {std::move(first_viewer), fanout.subscribe()};
    SharedFlag input_blocked = make_shared_flag();
    SharedFlag blackout_active = make_shared_flag();
    const HostControlContext ctx{agent_tx, dispatcher_tx, input_blocked, blackout_active, false, false,
                                 fanout,   pool,          actions};

    EXPECT_TRUE(co_await dispatch_host_control(hc::SetBlackout{true}, ctx));
    for (auto& viewer : viewers) {
      auto item = viewer->try_recv();
      const auto& result = std::get<host_engine::viewer_outbound::HostControlResult>(
          *std::get<host_engine::SharedOutbound>(item));
      EXPECT_EQ(result.error, std::optional<std::string>("privacy mode disabled by host policy"));
    }

    for (auto& viewer : viewers) viewer.reset();
    EXPECT_FALSE(co_await dispatch_host_control(hc::ForceKeyframe{}, ctx));
    // Carried out all the same: only its answer is lost.
    EXPECT_EQ(std::get<proto::AgentBound>(agent_rx.try_recv()), proto::AgentBound(ab::ForceKeyframe{}));
  });
}

}  // namespace host_control_test
}  // namespace brimvale::host_service::win::session
