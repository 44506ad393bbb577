#pragma once
// Changing and restoring a display's resolution for a viewer. Every display whose mode was
// changed is remembered until it is restored, so that the agent's exit puts back each one, not
// only the display selected at that moment. One caller at a time (the object holds a lock for a
// whole call); blocking.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brimvale::platform {
class DisplaySettings;
}

namespace brimvale::capture {

inline constexpr std::string_view kDisplayModeLogTarget = "brimvale_capture::display_mode";

class DisplayModeControl {
 public:
  // `settings` must outlive the object.
  explicit DisplayModeControl(platform::DisplaySettings& settings) : settings_(settings) {}

  // width and height both 0: restores the display (none: the primary) to the mode the system
  // keeps for it; otherwise sets that size as it is given (1920 x 0 is a change, not a
  // restore). Returns the mode in force afterwards. Throws
  // "EnumDisplaySettingsExW(ENUM_CURRENT_SETTINGS) failed" (nothing changed),
  // "ChangeDisplaySettingsExW(<w>x<h>) returned DISP_CHANGE(<code>)" (mode unchanged),
  // "ChangeDisplaySettingsExW(restore) returned DISP_CHANGE(<code>)", or
  // "EnumDisplaySettingsExW failed" when the mode cannot be read afterwards (the change stays).
  std::pair<std::uint32_t, std::uint32_t> set_display_resolution(const std::optional<std::string>& display,
                                                                 std::uint32_t width, std::uint32_t height);
  // The display's current (width, height); throws "EnumDisplaySettingsExW failed".
  std::pair<std::uint32_t, std::uint32_t> current_display_mode(const std::optional<std::string>& display);

  // Restores every display changed and not yet restored, each once; a display whose restore
  // fails stays remembered. Throws the first failure after trying them all.
  void restore_all();
  // The displays changed and not yet restored, in the order first changed.
  std::vector<std::optional<std::string>> changed() const;

 private:
  std::pair<std::uint32_t, std::uint32_t> restore_locked(const std::optional<std::string>& display);
  std::pair<std::uint32_t, std::uint32_t> current_locked(const std::optional<std::string>& display);

  platform::DisplaySettings& settings_;
  mutable std::mutex mutex_;
  std::vector<std::optional<std::string>> changed_;
};

}  // namespace brimvale::capture
