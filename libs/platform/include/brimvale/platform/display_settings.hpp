#pragma once
// The display-settings stand-in: the mode (resolution) of each display and the desktop
// wallpaper. On X the modes are XRandR's: a display is named by its RandR monitor or output
// name, and the mode in force before this process first changed a display plays the part of
// the mode the system keeps for it, to which a restore returns. The wallpaper is the session's
// desktop's setting (make_x_display_settings). Tests use the in-memory record.
//
// Calls block (X round trips, a command); one caller at a time per object (the host-control
// actions hold their own locks). Failures throw brimvale::Error; a refused mode change throws
// DisplayModeRefused with the result code.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brimvale/base/error.hpp"

namespace brimvale::platform {

class CommandRunner;

struct DisplayResolution {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const DisplayResolution&) const = default;
};

// Result codes of a refused change, as the system's display-change call numbers them.
inline constexpr int kDisplayChangeFailed = -1;
inline constexpr int kDisplayChangeBadMode = -2;

class DisplayModeRefused : public Error {
 public:
  DisplayModeRefused(int code, std::string text) : Error(std::move(text)), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

class DisplaySettings {
 public:
  virtual ~DisplaySettings() = default;
  // The mode in force on the display (none: the primary one). Throws Error when the display
  // does not exist or cannot be read.
  virtual DisplayResolution current_mode(const std::optional<std::string>& display) = 0;
  // Sets the display to a mode of that size, for the running session only. Throws
  // DisplayModeRefused (kDisplayChangeBadMode for a size the display does not offer), or
  // Error when the display does not exist.
  virtual void change_mode(const std::optional<std::string>& display, std::uint32_t width, std::uint32_t height) = 0;
  // Returns the display to the mode the system keeps for it; a display never changed stays
  // as it is. Throws DisplayModeRefused when the mode cannot be set again.
  virtual void restore_mode(const std::optional<std::string>& display) = 0;
  // The wallpaper in force, as a text set_wallpaper puts back exactly (empty: none). Throws
  // Error when it cannot be read.
  virtual std::string wallpaper() = 0;
  // Applies what wallpaper() gave, or removes the wallpaper for "". Throws Error when it cannot
  // be applied or did not take.
  virtual void set_wallpaper(const std::string& path) = 0;
};

// The settings of an X display (empty name: DISPLAY). The wallpaper is kept by the session's
// desktop, as `session_desktop` names it at each wallpaper call (XDG_CURRENT_DESKTOP of the
// session; none or empty: a bare X session): GNOME's, KDE Plasma's and Xfce's settings through
// `commands` (the session user's, on the session's bus; it must outlive the object), else the
// root window's background pixmap. A wallpaper read names the way it was read with, and is
// put back only through that way. A change counts once it reads back: set_wallpaper throws
// Error "<settings> did not take the change (read back \"…\")" when the desktop kept another
// value (a settings program that ended well and wrote nothing).
std::unique_ptr<DisplaySettings> make_x_display_settings(std::string display, CommandRunner& commands,
                                                         std::function<std::string()> session_desktop = {});

// The in-memory record. Displays are added by name with the sizes they offer (the first one
// in force and kept as the system's mode); the primary display is the first added. Any thread.
class InMemoryDisplaySettings final : public DisplaySettings {
 public:
  void add_display(std::string name, std::vector<DisplayResolution> modes);
  // The next wallpaper read or write fails (once each).
  void fail_next_wallpaper_read();
  void fail_next_wallpaper_write();
  // The next restore of any display is refused (once).
  void fail_next_restore();
  // Every wallpaper applied, in order.
  std::vector<std::string> wallpapers_applied() const;
  void set_current_wallpaper(std::string path);

  DisplayResolution current_mode(const std::optional<std::string>& display) override;
  void change_mode(const std::optional<std::string>& display, std::uint32_t width, std::uint32_t height) override;
  void restore_mode(const std::optional<std::string>& display) override;
  std::string wallpaper() override;
  void set_wallpaper(const std::string& path) override;

 private:
  struct Display {
    std::string name;
    std::vector<DisplayResolution> modes;
    DisplayResolution current;
    DisplayResolution kept;
  };
  Display& find(const std::optional<std::string>& display);

  mutable std::mutex mutex_;
  std::vector<Display> displays_;
  std::string wallpaper_;
  std::vector<std::string> applied_;
  bool fail_read_ = false;
  bool fail_write_ = false;
  bool fail_restore_ = false;
};

}  // namespace brimvale::platform
