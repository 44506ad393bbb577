#pragma once
// The agent's host routines on the session's X display: monitor enumeration, the capture and
// encode loop (libs/host-session over libs/capture and libs/codec) and input injection
// (libs/input). Routines this build has no implementation for stay on AgentHost's seam.
//
// One DisplayLayoutCell joins the two sides: every enumeration stores the monitors'
// placements in it, and the input thread maps the viewer's pointer through it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brimvale/input/display_layout.hpp"
#include "brimvale/platform/clock.hpp"
#include "brimvale/platform/registry.hpp"
#include "main/agent_host.hpp"
#include "main/cursor_routines.hpp"
#include "main/host_controls.hpp"

namespace brimvale::capture_agent {

struct DisplayHostOptions {
  // The session's X display (as DISPLAY names it); none: the session has no display, so
  // capture fails and input goes to a recording sink.
  std::optional<std::string> display;
  // The name of the input desktop ("Default", or "Winlogon" while the session is at its
  // greeter or locked); none: it could not be named. Called on the encode thread.
  std::function<std::optional<std::string>()> input_desktop_name = [] { return std::string("Default"); };
  // The monotonic clock of the loop's desktop checks and of the input thread; null: the
  // system clock.
  std::shared_ptr<const platform::Clock> clock;
  // Where the host information's version values are read; none: no registry (os-release).
  std::optional<platform::Registry> registry;
  // What the host-control actions reach; an empty member: the X stand-in of `display` (the
  // in-memory record when there is no display) and the system's command runner.
  HostControlParts controls;
};

class DisplayHost : public AgentHost {
 public:
  explicit DisplayHost(DisplayHostOptions options);

  // The RandR monitors of the display; also refreshes the layout the input thread maps onto.
  std::vector<proto::MonitorInfo> enumerate_monitors() override;
  // Injects through XTest on the display (a recording sink when no display is named at all).
  void run_input_loop(InputReceiver items) override;
  void run_capture_loop(CaptureCells cells, EventSender events, InputSender input) override;
  // The XFixes cursor on the display (the default shape alone when there is none).
  void run_cursor_loop(EventSender events, std::shared_ptr<AgentCells> cells,
                       std::shared_ptr<ProcessFlags> process) override;
  void nudge_cursor() noexcept override;

  // Host control over the display's settings, input devices and the command runner.
  void set_input_disabled(bool disabled) override;
  void set_wallpaper_removed(bool removed) override;
  std::pair<std::uint32_t, std::uint32_t> set_display_resolution(const std::optional<std::string>& monitor_id,
                                                                 std::uint32_t width, std::uint32_t height) override;
  // Every display changed during the run, whatever is selected now.
  void restore_display_modes(const std::optional<std::string>& selected_monitor, bool changed) override;
  void open_system_panel(proto::SystemPanel panel) override;

  // The monitors as the input thread sees them. Any thread.
  std::shared_ptr<const input::DisplayLayoutCell> layout() const { return layout_; }

 private:
  friend class DisplayCapturePlatform;
  // Reads the monitors' placements into the layout; a failure leaves the layout as it was.
  void refresh_layout() noexcept;

  DisplayHostOptions options_;
  std::unique_ptr<HostControls> controls_;
  std::unique_ptr<PointerNudger> nudger_;  // null without a display
  std::shared_ptr<input::DisplayLayoutCell> layout_ = std::make_shared<input::DisplayLayoutCell>();
};

}  // namespace brimvale::capture_agent
