// DisplayHost's clipboard routines: the session display's CLIPBOARD through one Clipboard.
#include "main/display_host.hpp"

#include "brimvale/logging/logging.hpp"
#include "main/clipboard_monitor.hpp"
#include "main/clipboard_setters.hpp"
#include "main/log_target.hpp"

namespace brimvale::capture_agent {

void DisplayHost::set_host_clipboard_text(std::string text, AgentCells& cells) {
  capture_agent::set_host_clipboard_text(*clipboard_, std::move(text), cells);
}

void DisplayHost::set_host_clipboard_image(Bytes png, AgentCells& cells) {
  capture_agent::set_host_clipboard_image(*clipboard_, png, cells);
}

void DisplayHost::set_host_clipboard_files(std::vector<std::string> paths, AgentCells& cells) {
  capture_agent::set_host_clipboard_files(*clipboard_, std::move(paths), cells,
                                          ClipboardPathRules{options_.safe_root, options_.process});
}

void DisplayHost::clipboard_monitor(EventSender events, std::shared_ptr<AgentCells> cells) {
  if (!options_.display) {
    // Every read would fail: say so once instead of at every pass.
    BV_LOG_WARN(kAgentLogTarget, "clipboard monitor: the session has no X display; host clipboard not watched");
    return;
  }
  // The monitor holds the cells for as long as it runs.
  StopWake& wake = cells->stop_wake;
  ClipboardMonitor monitor(*clipboard_, std::move(events), std::move(cells));
  monitor.run([&wake](std::chrono::milliseconds pause) { wake.pause(pause); });
}

}  // namespace brimvale::capture_agent
