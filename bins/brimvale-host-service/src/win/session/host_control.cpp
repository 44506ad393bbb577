#include "win/session/host_control.hpp"

#include <utility>
#include <variant>

#include "brimvale/logging/logging.hpp"
#include "brimvale/runtime/failure_of.hpp"
#include "brimvale/runtime/supervisor.hpp"

namespace brimvale::host_service::win::session {

namespace asio = boost::asio;
namespace hc = proto::host_control;
namespace ab = proto::agent_bound;

namespace {

[[noreturn]] void refuse_power_action(std::string_view action) {
  BV_LOG_WARN(kSessionLogTarget, "power action not available on this host", log::field("action", action));
  throw Error(std::string(action) + " is not available on this host");
}

}  // namespace

std::shared_ptr<const PowerActions> stand_in_power_actions() {
  auto actions = std::make_shared<PowerActions>();
  actions->send_ctrl_alt_del_as_system = [] { refuse_power_action("send_ctrl_alt_del_as_system"); };
  actions->run_shutdown_exe = [](const std::string& mode, const std::vector<std::string>&) {
    refuse_power_action(mode);
  };
  actions->logoff_active_console_session = [] { refuse_power_action("logoff_active_console_session"); };
  return actions;
}

namespace {

// Runs one power action on the pool; the error text of the result, or nullopt on success.
asio::awaitable<std::optional<std::string>> run_power_action(HostControlContext& ctx, std::string_view failed_line,
                                                             std::function<void()> action) {
  const std::exception_ptr failure = co_await runtime::failure_of(ctx.blocking_pool.run(std::move(action)));
  if (!failure) co_return std::nullopt;
  // The reader itself is being stopped: not the action's outcome.
  if (runtime::is_cancellation(failure)) std::rethrow_exception(failure);
  std::string message;
  try {
    std::rethrow_exception(failure);
  } catch (const Error& e) {
    BV_LOG_WARN(kSessionLogTarget, failed_line, log::error_field("error", e));
    message = e.message();
  } catch (...) {
    const Error joined = spawn_blocking_join_error(failure);
    BV_LOG_WARN(kSessionLogTarget, failed_line, log::error_field("error", joined));
    message = joined.message();
  }
  co_return message;
}

// Queues one agent command: nullopt when queued, else the result's error.
asio::awaitable<std::optional<std::string>> queue_for_agent(HostControlContext& ctx, proto::AgentBound command) {
  if (co_await ctx.agent_bound.send(std::move(command))) co_return std::nullopt;
  co_return std::string(kAgentDisconnected);
}

// The jobs hold copies of the actions: an abandoned job may outlive the caller's PowerActions.
std::function<void()> shutdown_exe(const PowerActions& power, std::string mode, std::vector<std::string> args) {
  return [run = power.run_shutdown_exe, mode = std::move(mode), args = std::move(args)] { run(mode, args); };
}

}  // namespace

Error spawn_blocking_join_error(const std::exception_ptr& failure) {
  std::string what = "unknown failure";
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  return Error("spawn_blocking join: " + what);
}

asio::awaitable<proto::HostControlResult> carry_out_host_control(const proto::HostControlCmd& cmd,
                                                                   HostControlContext ctx) {
  proto::HostControlResult result{std::string(proto::host_control_tag(cmd)), std::nullopt};
  const PowerActions& power = ctx.power;

  if (std::holds_alternative<hc::SendCtrlAltDel>(cmd)) {
    result.error = co_await run_power_action(ctx, "send_ctrl_alt_del_as_system failed",
                                             power.send_ctrl_alt_del_as_system);
  } else if (std::holds_alternative<hc::Reboot>(cmd)) {
    result.error = co_await run_power_action(ctx, "reboot failed", shutdown_exe(power, "reboot", {"/r", "/t", "5", "/f"}));
  } else if (std::holds_alternative<hc::Shutdown>(cmd)) {
    result.error =
        co_await run_power_action(ctx, "shutdown failed", shutdown_exe(power, "shutdown", {"/s", "/t", "5", "/f"}));
  } else if (std::holds_alternative<hc::LogoffActiveSession>(cmd)) {
    result.error = co_await run_power_action(ctx, "logoff_active_console_session failed",
                                             power.logoff_active_console_session);
  } else if (const auto* c = std::get_if<hc::SetInputDisabled>(&cmd)) {
    if (c->disabled && !policy_allows(ctx.allow_input_blocking)) {
      BV_LOG_WARN(kSessionLogTarget, "SetInputDisabled(true) rejected by policy (allow_input_blocking=false)");
      result.error = std::string(kInputBlockingRefused);
    } else {
      result.error = co_await queue_for_agent(ctx, ab::SetInputDisabled{c->disabled});
      if (!result.error) ctx.input_blocked->store(c->disabled);
    }
  } else if (const auto* c = std::get_if<hc::SetBlackout>(&cmd)) {
    if (c->enabled && !policy_allows(ctx.allow_blackout)) {
      BV_LOG_WARN(kSessionLogTarget, "SetBlackout(true) rejected by policy (allow_blackout=false)");
      result.error = std::string(kPrivacyModeRefused);
    } else {
      result.error = co_await queue_for_agent(ctx, ab::SetBlackout{c->enabled});
      if (!result.error) ctx.blackout_active->store(c->enabled);
    }
  } else if (std::holds_alternative<hc::ForceKeyframe>(cmd)) {
    result.error = co_await queue_for_agent(ctx, ab::ForceKeyframe{});
  } else if (std::holds_alternative<hc::LockWorkstation>(cmd)) {
    result.error = co_await queue_for_agent(ctx, ab::LockWorkstation{});
  } else if (const auto* c = std::get_if<hc::SetWallpaperRemoved>(&cmd)) {
    result.error = co_await queue_for_agent(ctx, ab::SetWallpaperRemoved{c->removed});
  } else if (const auto* c = std::get_if<hc::SetShowHostCursor>(&cmd)) {
    result.error = co_await queue_for_agent(ctx, ab::SetShowHostCursor{c->shown});
  } else if (const auto* c = std::get_if<hc::SetQuality>(&cmd)) {
    result.error = co_await queue_for_agent(ctx, ab::SetQuality{c->quality});
  } else if (const auto* c = std::get_if<hc::SetPaused>(&cmd)) {
    result.error = co_await queue_for_agent(ctx, ab::SetPaused{c->paused});
  } else if (const auto* c = std::get_if<hc::SetDisplayResolution>(&cmd)) {
    result.error = co_await queue_for_agent(ctx, ab::SetDisplayResolution{c->width, c->height});
  } else if (const auto* c = std::get_if<hc::SetCaptureScale>(&cmd)) {
    result.error = co_await queue_for_agent(ctx, ab::SetCaptureScale{c->width, c->height});
  } else if (const auto* c = std::get_if<hc::SetMonitor>(&cmd)) {
    // Pointer input follows the newly chosen monitor even when the agent is gone.
    (void)ctx.input_dispatcher.try_send(dispatcher_message::SetActiveMonitor{c->id});
    result.error = co_await queue_for_agent(ctx, ab::SetMonitor{c->id});
  } else if (const auto* c = std::get_if<hc::OpenSystemPanel>(&cmd)) {
    result.error = co_await queue_for_agent(ctx, ab::OpenSystemPanel{c->panel});
  } else {
    result.error = std::string(kUnknownHostControl);
  }
  co_return result;
}

asio::awaitable<bool> dispatch_host_control(const proto::HostControlCmd& cmd, HostControlContext ctx) {
  proto::HostControlResult result = co_await carry_out_host_control(cmd, ctx);
  host_engine::SharedOutbound item = std::make_shared<const host_engine::ViewerOutbound>(
      host_engine::viewer_outbound::HostControlResult{std::move(result.cmd), std::move(result.error)});
  co_return ctx.video_fanout.send(std::move(item)) > 0;
}

}  // namespace brimvale::host_service::win::session
