#include "main/agent_host.hpp"

#include <string_view>

#include "brimvale/base/error.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/runtime/channel_end.hpp"
#include "main/log_target.hpp"

namespace brimvale::capture_agent {
namespace {

[[noreturn]] void not_available(std::string_view what) {
  throw Error(std::string(what) + " is not available in this build");
}

}  // namespace

PendingLock AgentHost::lock_workstation() { not_available("workstation lock"); }

void AgentHost::set_input_disabled(bool) { not_available("local input blocking"); }

void AgentHost::set_wallpaper_removed(bool) { not_available("wallpaper control"); }

std::pair<std::uint32_t, std::uint32_t> AgentHost::set_display_resolution(const std::optional<std::string>&,
                                                                          std::uint32_t, std::uint32_t) {
  not_available("display mode control");
}

void AgentHost::restore_display_modes(const std::optional<std::string>& selected_monitor, bool changed) {
  if (changed) set_display_resolution(selected_monitor, 0, 0);
}

void AgentHost::open_system_panel(proto::SystemPanel) { not_available("system panel launch"); }

void AgentHost::apply_blackout_lists(const std::optional<std::string>&, const std::optional<std::string>&) {
  not_available("blackout window matching");
}

void AgentHost::blackout_worker(BlackoutReceiver commands, std::promise<std::uint32_t> reply) {
  // No overlay in this build: the worker ends at once, and commands find it gone. Its command
  // queue closes before its reply breaks: the starter goes on at the broken reply, and a
  // command sent then must already find the worker gone.
  runtime::done_reading(std::move(commands));
  { const std::promise<std::uint32_t> broken = std::move(reply); }
}

void AgentHost::set_host_clipboard_text(std::string, AgentCells&) {
  BV_LOG_WARN(kAgentLogTarget, "host clipboard set failed",
              log::display("error", "host clipboard is not available in this build"));
}

void AgentHost::set_host_clipboard_image(Bytes, AgentCells&) {
  BV_LOG_WARN(kAgentLogTarget, "host clipboard image set failed",
              log::display("error", "host clipboard is not available in this build"));
}

void AgentHost::set_host_clipboard_files(std::vector<std::string>, AgentCells&) {
  BV_LOG_WARN(kAgentLogTarget, "set_clipboard_file_paths failed (host clipboard not updated)",
              log::display("error", "host clipboard is not available in this build"));
}

std::vector<proto::MonitorInfo> AgentHost::enumerate_monitors() { not_available("monitor enumeration"); }

void AgentHost::run_input_loop(InputReceiver) {
  BV_LOG_WARN(kAgentLogTarget, "new_platform_input failed; input thread exiting",
              log::display("error", "input injection is not available in this build"));
}

void AgentHost::run_cursor_loop(EventSender, std::shared_ptr<AgentCells>, std::shared_ptr<ProcessFlags>) {}

void AgentHost::clipboard_monitor(EventSender, std::shared_ptr<AgentCells>) {}

void AgentHost::audio_worker(EventSender, std::shared_ptr<AgentCells>) {}

void AgentHost::run_capture_loop(CaptureCells, EventSender, InputSender) {
  not_available("screen capture");
}

}  // namespace brimvale::capture_agent
