#include "main/host_controls.hpp"

#include "brimvale/platform/command_runner.hpp"
#include "brimvale/platform/display_settings.hpp"
#include "brimvale/platform/input_blocking.hpp"

namespace brimvale::capture_agent {

HostControls::HostControls(HostControlParts parts)
    : parts_(std::move(parts)),
      input_(parts_.input_blocker),
      wallpaper_(*parts_.display_settings),
      modes_(*parts_.display_settings) {}

void HostControls::open_system_panel(proto::SystemPanel panel) {
  input::open_system_panel(*parts_.commands, panel, parts_.session_desktop ? parts_.session_desktop() : std::string());
}

void HostControls::set_input_disabled(bool disabled) { input_.set_input_disabled(disabled); }

void HostControls::set_wallpaper_removed(bool removed) { wallpaper_.set_wallpaper_removed(removed); }

std::pair<std::uint32_t, std::uint32_t> HostControls::set_display_resolution(const std::optional<std::string>& monitor,
                                                                             std::uint32_t width, std::uint32_t height) {
  return modes_.set_display_resolution(monitor, width, height);
}

void HostControls::restore_display_modes() { modes_.restore_all(); }

}  // namespace brimvale::capture_agent
