#include "win/input_smoke.hpp"

#include <string>
#include <thread>
#include <variant>

#include "brimvale/base/utf8.hpp"
#include "brimvale/conductor_client/unicode_space.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/proto/debug_form.hpp"
#include "brimvale/proto/input_event.hpp"
#include "brimvale/proto/tables/host_control.hpp"
#include "brimvale/proto/tables/input_event.hpp"
#include "brimvale/runtime/runtime.hpp"
#include "win/input/input_dispatcher_thread.hpp"
#include "win/service_body.hpp"

namespace brimvale::host_service::win {
namespace {

namespace ie = proto::input_event;
namespace hc = proto::host_control;

// The event as logged: in full for pointer and control events; only its kind where it carries
// what the user types or copies, which never reaches a log line.
std::string loggable_event(const proto::InputEvent& event) {
  if (std::holds_alternative<ie::Key>(event)) return "Key { .. }";
  if (std::holds_alternative<ie::TypeChar>(event)) return "TypeChar { .. }";
  if (std::holds_alternative<ie::ClipboardText>(event)) return "ClipboardText { .. }";
  if (std::holds_alternative<ie::ClipboardImage>(event)) return "ClipboardImage { .. }";
  if (std::holds_alternative<ie::SetClipboardFiles>(event)) return "SetClipboardFiles { .. }";
  if (std::holds_alternative<ie::FileOp>(event)) return "FileOp { .. }";
  return proto::debug_form(event);
}

// Runs the action of a command the smoke run supports; false for any other command.
bool run_power_action(const ::brimvale::input::ControlPlatform& control, const proto::HostControlCmd& cmd) {
  using ::brimvale::input::kRebootArgs;
  using ::brimvale::input::kShutdownArgs;
  static const std::vector<std::string> reboot(kRebootArgs.begin(), kRebootArgs.end());
  static const std::vector<std::string> shutdown(kShutdownArgs.begin(), kShutdownArgs.end());
  if (std::holds_alternative<hc::SendCtrlAltDel>(cmd)) {
    ::brimvale::input::send_ctrl_alt_del_as_system(control);
  } else if (std::holds_alternative<hc::LockWorkstation>(cmd)) {
    ::brimvale::input::lock_workstation(control);
  } else if (std::holds_alternative<hc::Reboot>(cmd)) {
    ::brimvale::input::run_shutdown_exe(control, reboot, ::brimvale::input::kRebootLabel);
  } else if (std::holds_alternative<hc::LogoffActiveSession>(cmd)) {
    ::brimvale::input::logoff_active_console_session(control);
  } else if (std::holds_alternative<hc::Shutdown>(cmd)) {
    ::brimvale::input::run_shutdown_exe(control, shutdown, ::brimvale::input::kShutdownLabel);
  } else {
    return false;
  }
  return true;
}

void carry_out(const ::brimvale::input::ControlPlatform& control, const proto::HostControlCmd& cmd) {
  const std::string shown = proto::debug_form(cmd);
  BV_LOG_INFO(kShellLogTarget, "host control", log::display("cmd", shown));
  try {
    if (!run_power_action(control, cmd)) {
      BV_LOG_WARN(kShellLogTarget, "unsupported HostControlCmd in input-smoke (use through real session for full set)",
                  log::display("other", shown));
    }
  } catch (const std::exception& e) {
    BV_LOG_WARN(kShellLogTarget, "host control failed", log::error_field("error", e), log::display("cmd", shown));
  }
}

}  // namespace

InputSmokeOptions machine_input_smoke_options(const platform::Host& host) {
  InputSmokeOptions options;
  options.control = ::brimvale::input::control_platform_of(host);
  options.dispatcher_threads = std::make_shared<OwnedThreadSet>();
  options.spawn_dispatcher = [&host, threads = options.dispatcher_threads](const boost::asio::any_io_executor&) {
    return input::spawn_input_dispatcher_thread(input::InputDispatcherEnv{.host = &host, .threads = threads.get()});
  };
  options.settle = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  return options;
}

std::uint64_t run_input_smoke(std::istream& in, const InputSmokeOptions& options) {
  BV_LOG_INFO(kShellLogTarget, "Path B input smoke: initializing dispatcher");
  runtime::Runtime dispatcher_runtime(1, 1);
  std::optional<session::InputDispatcherSender> dispatcher = options.spawn_dispatcher(dispatcher_runtime.executor());
  BV_LOG_INFO(kShellLogTarget, "dispatcher initialized; reading InputEvent JSON from stdin");

  std::uint64_t count = 0;
  std::string raw;
  while (std::getline(in, raw)) {
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    if (!is_valid_utf8(raw)) {
      BV_LOG_WARN(kShellLogTarget, "stdin read error; exiting smoke loop",
                  log::display("error", "stream did not contain valid UTF-8"));
      break;
    }
    const std::string line(conductor_client::trim_unicode_space(raw));
    if (line.empty() || line.starts_with('#')) continue;
    proto::InputEvent event;
    try {
      event = proto::decode_input_event(line);
    } catch (const std::exception& e) {
      BV_LOG_WARN(kShellLogTarget, "skipping invalid InputEvent JSON", log::error_field("error", e),
                  log::field("line", line));
      continue;
    }
    if (const auto* control = std::get_if<ie::HostControl>(&event)) {
      carry_out(options.control, control->cmd);
      ++count;
      continue;
    }
    BV_LOG_INFO(kShellLogTarget, "forwarding to dispatcher", log::display("ev", loggable_event(event)));
    if (dispatcher->try_send(session::InputDispatcherMessage(std::move(event))) != runtime::TrySend::Sent) {
      BV_LOG_WARN(kShellLogTarget, "dispatcher channel closed; exiting smoke loop");
      break;
    }
    ++count;
  }
  if (in.bad()) {
    BV_LOG_WARN(kShellLogTarget, "stdin read error; exiting smoke loop", log::display("error", "read failed"));
  }
  BV_LOG_INFO(kShellLogTarget, "input smoke done \u2014 dropping dispatcher tx, dispatcher will exit",
              log::field("count", count));
  dispatcher.reset();
  options.settle(kInputSmokeSettle);
  if (options.dispatcher_threads) input::join_input_dispatcher_threads(*options.dispatcher_threads);
  return count;
}

}  // namespace brimvale::host_service::win
