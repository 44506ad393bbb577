#include "brimvale/input/host_actions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brimvale/base/error.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/command_runner.hpp"
#include "brimvale/platform/display_settings.hpp"
#include "brimvale/platform/input_blocking.hpp"

namespace brimvale::input {
namespace {

using proto::SystemPanel;
using Argv = std::vector<std::string>;

TEST(SystemPanels, EachPanelOpensItsSettingsUri) {
  const struct {
    SystemPanel panel;
    const char* uri;
    const char* logged;
  } cases[] = {
      {SystemPanel::DisplaySettings, "settings://display", "target=\"ms-settings:display\""},
      {SystemPanel::NetworkAdvanced, "settings://network-advanced",
       "target=\"control.exe\" params=\"/name Microsoft.NetworkAndSharingCenter\""},
      {SystemPanel::TaskManager, "settings://task-manager", "target=\"taskmgr.exe\""},
      {SystemPanel::GroupPolicy, "settings://group-policy", "target=\"gpedit.msc\""},
  };
  for (const auto& c : cases) {
    log::CaptureLogs logs;
    platform::RecordingCommandRunner commands;
    open_system_panel(commands, c.panel);
    EXPECT_EQ(commands.calls(), (std::vector<Argv>{{"xdg-open", c.uri}})) << c.uri;
    EXPECT_NE(logs.text().find(std::string("open_system_panel via ShellExecuteW panel=")), std::string::npos);
    EXPECT_NE(logs.text().find(c.logged), std::string::npos) << logs.text();
  }
  // Every panel but Unknown has a row of its own.
  std::vector<std::string_view> uris;
  for (int p = 0; p < static_cast<int>(SystemPanel::Unknown); ++p) {
    const auto target = panel_target(static_cast<SystemPanel>(p));
    ASSERT_TRUE(target) << p;
    for (const auto seen : uris) EXPECT_NE(seen, target->uri) << p;
    uris.push_back(target->uri);
  }
}

TEST(SystemPanels, UnknownPanelAndFailedLaunchAreErrors) {
  platform::RecordingCommandRunner commands;
  try {
    open_system_panel(commands, SystemPanel::Unknown);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(describe(e), "open_system_panel: unknown / unsupported panel Unknown");
  }
  EXPECT_TRUE(commands.calls().empty());

  commands.answer({"xdg-open"}, platform::CommandResult{3, ""});
  try {
    open_system_panel(commands, SystemPanel::Services);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(describe(e), "ShellExecuteW(services.msc) failed: code 3");
  }
}

TEST(InputBlockingState, BlockAndUnblockAreIdempotentAndAFailedBlockIsNotSilent) {
  auto blocker = std::make_shared<platform::RecordingInputBlocker>();
  InputBlocking blocking(blocker);
  blocking.set_input_disabled(false);  // never blocked: nothing to do
  blocking.set_input_disabled(true);
  blocking.set_input_disabled(true);
  EXPECT_EQ(blocker->block_calls(), 1);
  EXPECT_TRUE(blocker->blocked());
  blocking.set_input_disabled(false);
  blocking.set_input_disabled(false);
  EXPECT_FALSE(blocker->blocked());
  EXPECT_FALSE(blocking.blocked());

  // The blocking cannot be installed: the command fails and the state stays off ...
  blocker->fail_next_block();
  try {
    blocking.set_input_disabled(true);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(describe(e), "install input-block hooks: disable input device 6: BadAccess (10)");
  }
  EXPECT_FALSE(blocking.blocked());
  // ... so the next block really blocks instead of being a no-op.
  blocking.set_input_disabled(true);
  EXPECT_EQ(blocker->block_calls(), 3);
  EXPECT_TRUE(blocker->blocked());
  EXPECT_TRUE(blocking.blocked());
}

TEST(InputBlockingState, BlockingStillOnIsUndoneWhenTheOwnerGoes) {
  auto blocker = std::make_shared<platform::RecordingInputBlocker>();
  {
    InputBlocking blocking(blocker);
    blocking.set_input_disabled(true);
  }
  EXPECT_FALSE(blocker->blocked());
}

TEST(Wallpaper, RemoveAndRestoreKeepTheFirstSavedPath) {
  struct Step {
    bool removed;
    bool fail_read = false;
    bool fail_write = false;
    bool expect_error = false;
  };
  const struct {
    const char* label;
    std::vector<Step> steps;
    std::vector<std::string> applied;
    std::optional<std::string> saved_after;
  } cases[] = {
      {"remove twice, restore once", {{true}, {true}, {false}}, {"", "", "/pics/lake.png"}, std::nullopt},
      {"restore without removal", {{false}}, {}, std::nullopt},
      {"second restore is a no-op", {{true}, {false}, {false}}, {"", "/pics/lake.png"}, std::nullopt},
      {"unreadable wallpaper restores none", {{true, true}, {false}}, {"", ""}, std::nullopt},
      {"failed removal keeps the saved path", {{true, false, true, true}}, {}, "/pics/lake.png"},
      {"failed restore keeps the saved path for the next attempt",
       {{true}, {false, false, true, true}, {false}},
       {"", "/pics/lake.png"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    platform::InMemoryDisplaySettings settings;
    settings.set_current_wallpaper("/pics/lake.png");
    WallpaperControl control(settings);
    for (const auto& step : c.steps) {
      if (step.fail_read) settings.fail_next_wallpaper_read();
      if (step.fail_write) settings.fail_next_wallpaper_write();
      bool failed = false;
      try {
        control.set_wallpaper_removed(step.removed);
      } catch (const Error& e) {
        failed = true;
        EXPECT_EQ(describe(e), std::string("SPI_SETDESKWALLPAPER (") + (step.removed ? "remove" : "restore") +
                                   ") failed: wallpaper setting refused")
            << c.label;
      }
      EXPECT_EQ(failed, step.expect_error) << c.label;
    }
    EXPECT_EQ(settings.wallpapers_applied(), c.applied) << c.label;
    EXPECT_EQ(control.saved(), c.saved_after) << c.label;
  }
}

}  // namespace
}  // namespace brimvale::input
