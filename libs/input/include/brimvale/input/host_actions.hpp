#pragma once
// Host-control actions a viewer can ask of the capture agent: opening a system settings panel,
// blocking the local keyboard and mouse, and removing and restoring the desktop wallpaper. Each
// is a plain blocking call that returns or throws brimvale::Error with the text the agent logs.
// Called by the agent's dispatcher one command at a time and by its exit path afterwards; each
// object holds its own lock for a whole call, so calls of one action never overlap.

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "brimvale/platform/desktop.hpp"
#include "brimvale/proto/host_control.hpp"

namespace brimvale::platform {
class CommandRunner;
class DisplaySettings;
class InputDeviceBlocker;
}  // namespace brimvale::platform

namespace brimvale::input {

inline constexpr std::string_view kHooksLogTarget = "brimvale_input::control::hooks";
inline constexpr std::string_view kWallpaperLogTarget = "brimvale_input::control::wallpaper";

// A settings program and its arguments for one panel (unused slots empty), and the desktop
// whose program it is (Other: any desktop may run it).
struct PanelProgram {
  platform::DesktopEnvironment desktop = platform::DesktopEnvironment::Other;
  std::string_view program;
  std::array<std::string_view, 2> args{};
  constexpr PanelProgram() = default;
  constexpr PanelProgram(platform::DesktopEnvironment d, std::string_view p, std::string_view a = {},
                         std::string_view b = {})
      : desktop(d), program(p), args{a, b} {}
};
// What a panel opens: the system's own target and parameters (as logged), and the settings
// programs that open it on a Linux desktop, in order of preference (unused slots empty).
struct PanelTarget {
  std::string_view target;
  std::optional<std::string_view> params;
  std::array<PanelProgram, 4> programs{};
};
// The panel's row; none for `Unknown`.
std::optional<PanelTarget> panel_target(proto::SystemPanel panel) noexcept;

// How long a started settings program is watched: one that cannot open its window (no session
// bus, no display, another desktop's program) ends within it.
inline constexpr std::chrono::milliseconds kPanelStartWatch{1000};

// Starts the panel's settings program for the session's desktop (XDG_CURRENT_DESKTOP of the
// session): the first of that desktop's own programs that `commands` finds installed, else
// the first installed program any desktop may run; another desktop's program never. Watches it
// for kPanelStartWatch. Throws "open_system_panel: unknown / unsupported panel Unknown" without
// starting anything, or "ShellExecuteW(<target>) failed: code <n>": 2 when no program for the
// panel is installed (logged at WARN with those tried), else the errno of a failed start; or
// "ShellExecuteW(<target>) failed: <program> ended at once with status <n>" when it failed
// within the watch. Blocks up to kPanelStartWatch.
void open_system_panel(platform::CommandRunner& commands, proto::SystemPanel panel, std::string_view session_desktop);

// Local input blocking: on exactly while the blocker's block() succeeded and no unblock came
// since. A block that cannot be installed fails and leaves the state off, so the next block
// tries again.
class InputBlocking {
 public:
  explicit InputBlocking(std::shared_ptr<platform::InputDeviceBlocker> blocker);
  // Unblocks when still on: a disabled device would outlive the process (failures are logged).
  ~InputBlocking();
  InputBlocking(const InputBlocking&) = delete;
  InputBlocking& operator=(const InputBlocking&) = delete;
  // true: blocks (a no-op when on); false: unblocks (a no-op when off). Throws "install
  // input-block hooks: <cause>" or "remove input-block hooks: <cause>"; after an unblock that
  // failed the state is off all the same (nothing is left to undo on a retry).
  void set_input_disabled(bool disabled);
  bool blocked() const;

 private:
  std::shared_ptr<platform::InputDeviceBlocker> blocker_;
  mutable std::mutex mutex_;
  bool on_ = false;
};

// The wallpaper: the first removal saves the wallpaper in force, a restore puts it back. A
// restore that fails keeps the saved path for the next attempt.
class WallpaperControl {
 public:
  // `settings` must outlive the object.
  explicit WallpaperControl(platform::DisplaySettings& settings) : settings_(settings) {}
  // true: removes (saving first when nothing is saved); false: restores the saved one (a
  // no-op with nothing saved). Throws "SPI_SETDESKWALLPAPER (remove) failed: <cause>" or
  // "SPI_SETDESKWALLPAPER (restore) failed: <cause>".
  void set_wallpaper_removed(bool removed);
  // The path saved for the restore; none when nothing is saved.
  std::optional<std::string> saved() const;

 private:
  platform::DisplaySettings& settings_;
  mutable std::mutex mutex_;
  std::optional<std::string> saved_;
};

}  // namespace brimvale::input
