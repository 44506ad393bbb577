// Display modes through XRandR on a private Xvfb, and the wallpaper setting through the
// command runner.

#include <gtest/gtest.h>

#include "brimvale/base/error.hpp"
#include "brimvale/platform/command_runner.hpp"
#include "brimvale/platform/display_settings.hpp"
#include "brimvale/testing/xvfb.hpp"

namespace brimvale::platform {
namespace {

using brimvale::testing::XClient;
using brimvale::testing::Xvfb;

TEST(XDisplaySettings, ChangeAndRestoreAModeTheOutputOffers) {
  Xvfb xvfb(800, 600);
  XClient client(xvfb.name());
  // The output offers a 640 x 480 mode besides the server's own 800 x 600; 640 x 480 is in force.
  client.resize(640, 480);  // the screen shrinks with it: the change must grow it again
  RecordingCommandRunner commands;
  auto settings = make_x_display_settings(xvfb.name(), commands);
  EXPECT_EQ(settings->current_mode(std::nullopt), (DisplayResolution{640, 480}));

  settings->change_mode(std::nullopt, 800, 600);
  EXPECT_EQ(settings->current_mode("screen"), (DisplayResolution{800, 600}));
  // A second change keeps the first mode as the one to return to.
  settings->change_mode("screen", 800, 600);
  settings->restore_mode("screen");
  EXPECT_EQ(settings->current_mode(std::nullopt), (DisplayResolution{640, 480}));
  settings->restore_mode(std::nullopt);  // nothing changed any more: stays
  EXPECT_EQ(settings->current_mode(std::nullopt), (DisplayResolution{640, 480}));

  try {
    settings->change_mode(std::nullopt, 1024, 768);
    FAIL();
  } catch (const DisplayModeRefused& e) {
    EXPECT_EQ(e.code(), kDisplayChangeBadMode);
  }
  EXPECT_THROW(settings->current_mode("DISPLAY9"), Error);
}

TEST(XDisplaySettings, WallpaperIsTheDesktopsPictureSetting) {
  RecordingCommandRunner commands;
  commands.answer({"gsettings", "get"}, CommandResult{0, "'file:///pics/lake.png'\n"});
  auto settings = make_x_display_settings(":nonexistent", commands);
  EXPECT_EQ(settings->wallpaper(), "file:///pics/lake.png");
  settings->set_wallpaper("");
  EXPECT_EQ(commands.calls().back(),
            (std::vector<std::string>{"gsettings", "set", "org.gnome.desktop.background", "picture-uri", ""}));
  commands.answer({"gsettings", "set"}, CommandResult{1, ""});
  EXPECT_THROW(settings->set_wallpaper("file:///pics/lake.png"), Error);
}

}  // namespace
}  // namespace brimvale::platform
