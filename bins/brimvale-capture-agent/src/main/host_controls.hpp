#pragma once
// The host-control actions the agent carries out for a viewer (system panels, local input
// blocking, wallpaper, display modes) over the display's stand-ins. One object per agent run,
// called by the dispatcher one command at a time and by the daemon's exit path; every action
// holds its own lock, so any thread may call.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "brimvale/capture/display_mode.hpp"
#include "brimvale/input/host_actions.hpp"
#include "brimvale/proto/host_control.hpp"

namespace brimvale::platform {
class CommandRunner;
class DisplaySettings;
class InputDeviceBlocker;
}  // namespace brimvale::platform

namespace brimvale::capture_agent {

struct HostControlParts {
  std::shared_ptr<platform::DisplaySettings> display_settings;
  std::shared_ptr<platform::InputDeviceBlocker> input_blocker;
  // Runs the programs started for the viewer (panels, wallpaper commands); shared so that it
  // lives as long as the controls.
  std::shared_ptr<platform::CommandRunner> commands;
  // XDG_CURRENT_DESKTOP of the session the programs run in, asked at each action; empty: none
  // known. Unset: none.
  std::function<std::string()> session_desktop;
};

class HostControls {
 public:
  // Every part must be set.
  explicit HostControls(HostControlParts parts);

  void open_system_panel(proto::SystemPanel panel);
  void set_input_disabled(bool disabled);
  void set_wallpaper_removed(bool removed);
  std::pair<std::uint32_t, std::uint32_t> set_display_resolution(const std::optional<std::string>& monitor,
                                                                 std::uint32_t width, std::uint32_t height);
  // Every display changed and not yet restored goes back to its kept mode.
  void restore_display_modes();

 private:
  HostControlParts parts_;
  input::InputBlocking input_;
  input::WallpaperControl wallpaper_;
  capture::DisplayModeControl modes_;
};

}  // namespace brimvale::capture_agent
