#include "brimvale/capture/display_mode.hpp"

#include <gtest/gtest.h>

#include "brimvale/base/error.hpp"
#include "brimvale/platform/display_settings.hpp"

namespace brimvale::capture {
namespace {

using Mode = std::pair<std::uint32_t, std::uint32_t>;

struct TwoDisplays {
  TwoDisplays() {
    settings.add_display("DP-1", {{1920, 1080}, {1280, 720}, {1024, 768}});
    settings.add_display("HDMI-1", {{2560, 1440}, {1920, 1080}});
  }
  std::string error_of(const std::optional<std::string>& display, std::uint32_t w, std::uint32_t h) {
    try {
      control.set_display_resolution(display, w, h);
    } catch (const Error& e) {
      return describe(e);
    }
    return "no error";
  }
  platform::InMemoryDisplaySettings settings;
  DisplayModeControl control{settings};
};

TEST(DisplayMode, ChangesAndRestoresReturnTheModeInForce) {
  TwoDisplays t;
  EXPECT_EQ(t.control.set_display_resolution(std::nullopt, 0, 0), Mode(1920, 1080));  // nothing changed: fine
  EXPECT_EQ(t.control.set_display_resolution(std::nullopt, 1280, 720), Mode(1280, 720));
  EXPECT_EQ(t.control.current_display_mode("DP-1"), Mode(1280, 720));
  EXPECT_EQ(t.control.set_display_resolution(std::nullopt, 0, 0), Mode(1920, 1080));
  EXPECT_TRUE(t.control.changed().empty());

  EXPECT_EQ(t.error_of(std::nullopt, 1920, 0), "ChangeDisplaySettingsExW(1920x0) returned DISP_CHANGE(-2): DP-1 offers no 1920x0 mode");
  EXPECT_EQ(t.error_of("DISPLAY9", 800, 600),
            "EnumDisplaySettingsExW(ENUM_CURRENT_SETTINGS) failed: no display named DISPLAY9");
  EXPECT_TRUE(t.control.changed().empty());
}

TEST(DisplayMode, ExitRestorePutsBackEveryChangedDisplay) {
  TwoDisplays t;
  t.control.set_display_resolution("HDMI-1", 1920, 1080);
  t.control.set_display_resolution("DP-1", 1024, 768);
  t.control.set_display_resolution("DP-1", 1280, 720);
  EXPECT_EQ(t.control.changed(), (std::vector<std::optional<std::string>>{"HDMI-1", "DP-1"}));

  // The first restore is refused: that display stays remembered, the other is restored.
  t.settings.fail_next_restore();
  EXPECT_THROW(t.control.restore_all(), Error);
  EXPECT_EQ(t.control.changed(), (std::vector<std::optional<std::string>>{"HDMI-1"}));
  EXPECT_EQ(t.control.current_display_mode("DP-1"), Mode(1920, 1080));

  t.control.restore_all();
  EXPECT_TRUE(t.control.changed().empty());
  EXPECT_EQ(t.control.current_display_mode("HDMI-1"), Mode(2560, 1440));

  t.settings.fail_next_restore();
  EXPECT_EQ(t.error_of("DP-1", 0, 0), "ChangeDisplaySettingsExW(restore) returned DISP_CHANGE(-1): DP-1 refused its mode");
}

}  // namespace
}  // namespace brimvale::capture
