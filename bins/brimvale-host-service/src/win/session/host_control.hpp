#pragma once
// Host-control dispatch: carries out one host-control command of the viewer that holds input
// control and answers every viewer of the session with one HostControlResult on the video
// fan-out. Power actions run in the service on the blocking pool; every other command is a
// setting or action of the capture agent, queued on agent_bound_channel. Blocking the host's
// local input and blanking its screen pass the session policy's gates first.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brimvale/base/error.hpp"
#include "brimvale/proto/host_control.hpp"
#include "brimvale/proto/viewer_state.hpp"
#include "brimvale/runtime/blocking_pool.hpp"
#include "win/session/session_channels.hpp"

namespace brimvale::host_service::win::session {

// Refusal and failure texts of the results.
inline constexpr std::string_view kInputBlockingRefused = "input blocking disabled by host policy";
inline constexpr std::string_view kPrivacyModeRefused = "privacy mode disabled by host policy";
inline constexpr std::string_view kAgentDisconnected = "agent disconnected";
inline constexpr std::string_view kUnknownHostControl = "unknown host-control command (upgrade host)";

// The service shell's power actions: blocking calls, run one at a time on the blocking pool.
// Each reports a failure by throwing brimvale::Error, whose own message (not its causes)
// becomes the result's error text.
struct PowerActions {
  std::function<void()> send_ctrl_alt_del_as_system;
  // mode name ("reboot", "shutdown") and the arguments of shutdown.exe
  std::function<void(const std::string& mode, const std::vector<std::string>& args)> run_shutdown_exe;
  std::function<void()> logoff_active_console_session;
};

// Power actions for a session given none: each refuses with WARN "power action not available
// on this host" and the error "{action} is not available on this host".
std::shared_ptr<const PowerActions> stand_in_power_actions();

// What one dispatch uses, lent by the caller for the call.
struct HostControlContext {
  AgentBoundSender& agent_bound;
  InputDispatcherSender& input_dispatcher;
  const SharedFlag& input_blocked;
  const SharedFlag& blackout_active;
  std::optional<bool> allow_input_blocking;  // a gate closes only on an explicit false
  std::optional<bool> allow_blackout;
  VideoFanoutSender& video_fanout;
  runtime::BlockingPool& blocking_pool;
  const PowerActions& power;
};

// Carries out `cmd` and returns its result (not yet published):
//   power actions: run on the pool and awaited; a failure logs WARN ("send_ctrl_alt_del_as_system
//     failed", "reboot failed", "logoff_active_console_session failed", "shutdown failed") with
//     `error` and answers the action's message;
//   set_input_disabled / set_blackout turning on while the policy says false: WARN
//     "SetInputDisabled(true) rejected by policy (allow_input_blocking=false)" / "SetBlackout(true)
//     rejected by policy (allow_blackout=false)", nothing queued, the refusal text; otherwise
//     queued, and once queued the value is stored in input_blocked / blackout_active;
//   set_monitor: SetActiveMonitor to the input dispatcher first (outcome ignored), then queued;
//   every other agent command: queued (waiting for room), "agent disconnected" when the channel
//     is closed (shared flags unchanged);
//   unknown: nothing done, kUnknownHostControl.
// The four control-broker commands never come here; given one, it is answered as unknown.
// Cancellable; a cancelled call publishes nothing.
boost::asio::awaitable<proto::HostControlResult> carry_out_host_control(const proto::HostControlCmd& cmd,
                                                                          HostControlContext ctx);

// carry_out_host_control, then the result on the video fan-out: false when the fan-out has no
// subscriber left (the result is lost), true when delivered.
boost::asio::awaitable<bool> dispatch_host_control(const proto::HostControlCmd& cmd, HostControlContext ctx);

// The error of a blocking job that did not end with an error of its own (anything but a
// brimvale::Error): "spawn_blocking join: {}" with what is known of the failure.
Error spawn_blocking_join_error(const std::exception_ptr& failure);

}  // namespace brimvale::host_service::win::session
