#include "brimvale/input/host_actions.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brimvale/base/error.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/command_runner.hpp"
#include "brimvale/platform/display_settings.hpp"
#include "brimvale/platform/input_blocking.hpp"
#include "brimvale/proto/debug_form.hpp"
#include "brimvale/testing/error_text.hpp"
#include "brimvale/testing/temp_dir.hpp"
#include "brimvale/testing/test_files.hpp"

namespace brimvale::input {
namespace {

using proto::SystemPanel;
using namespace std::chrono_literals;

// A folder of settings programs standing in for a desktop's: each records its arguments in
// "<name>.ran" beside itself, the way the real ones would open their window.
class SettingsPrograms {
 public:
  void install(const std::string& name) {
    // Shell builtins only: the runner's PATH holds this folder alone. "end" marks a whole record.
    const auto path = dir_ / name;
    testing::put_file(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" end > \"$0.ran\"\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  platform::SystemCommandRunner runner() const { return platform::SystemCommandRunner({{"PATH", dir_.path().string()}}); }
  std::filesystem::path ran_file(const std::string& name) const { return dir_ / (name + ".ran"); }
  // The arguments the program was started with, waited for (bounded); none when it never ran.
  std::optional<std::vector<std::string>> ran(const std::string& name) const {
    for (int i = 0; i < 500; ++i) {
      std::vector<std::string> args;
      std::istringstream lines(testing::file_text(ran_file(name)));
      for (std::string line; std::getline(lines, line);) args.push_back(line);
      if (!args.empty() && args.back() == "end") {
        args.pop_back();
        return args;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

 private:
  testing::TempDir dir_{"brimvale-panels"};
};

// The program is the session's desktop's own where it is installed, else one any desktop
// runs; another desktop's program never (GNOME's refuses to run elsewhere, and would act on
// settings the session's desktop does not read), whatever is installed.
TEST(SystemPanels, EachPanelStartsTheSessionsDesktopsProgramWithItsPanelName) {
  const struct {
    const char* desktop;  // XDG_CURRENT_DESKTOP of the session
    SystemPanel panel;
    std::vector<std::string> installed;
    std::string started;
    std::vector<std::string> args;
    const char* logged;
  } cases[] = {
      {"GNOME", SystemPanel::DisplaySettings, {"gnome-control-center", "systemsettings", "xfce4-display-settings"},
       "gnome-control-center", {"display"}, "target=\"ms-settings:display\""},
      {"ubuntu:GNOME", SystemPanel::DisplaySettings, {"gnome-control-center"}, "gnome-control-center", {"display"},
       "ms-settings:display"},
      {"KDE", SystemPanel::DisplaySettings, {"gnome-control-center", "systemsettings"}, "systemsettings", {"kcm_kscreen"},
       "target=\"ms-settings:display\""},
      {"XFCE", SystemPanel::DisplaySettings, {"gnome-control-center", "xfce4-display-settings"}, "xfce4-display-settings",
       {}, "ms-settings:display"},
      {"XFCE", SystemPanel::TaskbarSettings, {"gnome-control-center", "xfce4-panel"}, "xfce4-panel", {"--preferences"},
       "ms-settings:taskbar"},
      {"GNOME", SystemPanel::TaskbarSettings, {"gnome-control-center"}, "gnome-control-center", {"multitasking"},
       "ms-settings:taskbar"},
      {"KDE", SystemPanel::NetworkAdapters, {"systemsettings"}, "systemsettings", {"kcm_networkmanagement"}, "ncpa.cpl"},
      {"XFCE", SystemPanel::NetworkAdapters, {"gnome-control-center", "nm-connection-editor"}, "nm-connection-editor", {},
       "ncpa.cpl"},
      {"GNOME", SystemPanel::NetworkAdvanced, {"gnome-control-center", "nm-connection-editor"}, "gnome-control-center",
       {"network"}, "target=\"control.exe\" params=\"/name Microsoft.NetworkAndSharingCenter\""},
      {"GNOME", SystemPanel::WifiSettings, {"gnome-control-center"}, "gnome-control-center", {"wifi"},
       "ms-settings:network-wifi"},
      {"KDE", SystemPanel::SystemProperties, {"kinfocenter", "xfce4-about"}, "kinfocenter", {}, "sysdm.cpl"},
      {"XFCE", SystemPanel::AboutSystem, {"gnome-control-center", "xfce4-about"}, "xfce4-about", {}, "ms-settings:about"},
      {"XFCE", SystemPanel::DeviceManager, {"kinfocenter", "hardinfo"}, "hardinfo", {}, "devmgmt.msc"},
      {"KDE", SystemPanel::EventViewer, {"ksystemlog"}, "ksystemlog", {}, "eventvwr.msc"},
      {"XFCE", SystemPanel::TaskManager, {"gnome-system-monitor", "xfce4-taskmanager"}, "xfce4-taskmanager", {},
       "target=\"taskmgr.exe\""},
      {"", SystemPanel::TaskManager, {"gnome-system-monitor"}, "gnome-system-monitor", {}, "target=\"taskmgr.exe\""},
      {"XFCE", SystemPanel::DiskManagement, {"gnome-disks", "gparted"}, "gnome-disks", {}, "diskmgmt.msc"},
      {"KDE", SystemPanel::ProgramsAndFeatures, {"plasma-discover"}, "plasma-discover", {}, "appwiz.cpl"},
      {"GNOME", SystemPanel::WindowsUpdate, {"gnome-software"}, "gnome-software", {"--mode=updates"},
       "ms-settings:windowsupdate"},
      {"KDE", SystemPanel::WindowsUpdate, {"plasma-discover"}, "plasma-discover", {"--mode", "update"},
       "ms-settings:windowsupdate"},
      {"GNOME", SystemPanel::WorkOrSchool, {"gnome-control-center"}, "gnome-control-center", {"online-accounts"},
       "ms-settings:workplace"},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(c.desktop) + " " + std::string(proto::debug_form(c.panel)) + " with " + c.started;
    SettingsPrograms programs;
    for (const auto& name : c.installed) programs.install(name);
    auto runner = programs.runner();
    log::CaptureLogs logs;
    open_system_panel(runner, c.panel, c.desktop);
    EXPECT_EQ(programs.ran(c.started), c.args) << label;
    EXPECT_NE(logs.text().find("open_system_panel via ShellExecuteW panel="), std::string::npos) << label;
    EXPECT_NE(logs.text().find(c.logged), std::string::npos) << label << logs.text();
    for (const auto& other : c.installed) {
      if (other != c.started) EXPECT_FALSE(std::filesystem::exists(programs.ran_file(other))) << label << other;
    }
  }
}

TEST(SystemPanels, APanelWithNoProgramForTheDesktopOrAnUnknownPanelIsAnError) {
  const struct {
    const char* desktop;
    SystemPanel panel;
    std::vector<std::string> installed;
    const char* error;
    const char* tried;
  } cases[] = {
      {"GNOME", SystemPanel::Services, {"gnome-control-center"}, "ShellExecuteW(services.msc) failed: code 2",
       "tried=\"none\""},
      {"GNOME", SystemPanel::GroupPolicy, {}, "ShellExecuteW(gpedit.msc) failed: code 2", "tried=\"none\""},
      {"XFCE", SystemPanel::ComputerManagement, {}, "ShellExecuteW(compmgmt.msc) failed: code 2", "tried=\"none\""},
      {"GNOME", SystemPanel::DiskManagement, {"gnome-control-center"}, "ShellExecuteW(diskmgmt.msc) failed: code 2",
       "tried=\"gnome-disks, partitionmanager, gnome-disks, gparted\""},
      // Only another desktop's own program is installed.
      {"XFCE", SystemPanel::WorkOrSchool, {"gnome-control-center", "systemsettings"},
       "ShellExecuteW(ms-settings:workplace) failed: code 2", "desktop=\"XFCE\""},
      {"KDE", SystemPanel::TaskbarSettings, {"xfce4-panel", "gnome-control-center"},
       "ShellExecuteW(ms-settings:taskbar) failed: code 2", "desktop=\"KDE\""},
  };
  for (const auto& c : cases) {
    SettingsPrograms programs;
    for (const auto& name : c.installed) programs.install(name);
    auto runner = programs.runner();
    log::CaptureLogs logs;
    EXPECT_EQ(testing::error_text([&] { open_system_panel(runner, c.panel, c.desktop); }), c.error);
    EXPECT_NE(logs.text().find("no settings program for this panel is installed"), std::string::npos) << c.error;
    EXPECT_NE(logs.text().find(c.tried), std::string::npos) << logs.text();
    for (const auto& name : c.installed) EXPECT_FALSE(std::filesystem::exists(programs.ran_file(name))) << c.error;
  }

  platform::RecordingCommandRunner commands;
  EXPECT_EQ(testing::error_text([&] { open_system_panel(commands, SystemPanel::Unknown, "GNOME"); }),
            "open_system_panel: unknown / unsupported panel Unknown");
  EXPECT_TRUE(commands.calls().empty());

  // Every panel but Unknown has a row of its own.
  for (int p = 0; p < static_cast<int>(SystemPanel::Unknown); ++p) EXPECT_TRUE(panel_target(static_cast<SystemPanel>(p))) << p;
}

// A settings window stays open until the user closes it: the agent does not wait for it. One
// that cannot open (no session bus, no display) ends at once: that is the panel's failure, not
// a success; one that hands its window to a running instance and ends well is a success.
TEST(SystemPanels, AProgramThatEndsAtOnceWithAFailureFailsThePanelAndOneThatRunsIsNotWaitedFor) {
  testing::TempDir dir{"brimvale-panels"};
  const auto pid_file = dir / "pid";
  const struct {
    const char* script;
    std::optional<std::string> error;
  } cases[] = {
      {"echo $$ > \"{pid}.part\" && mv \"{pid}.part\" \"{pid}\"\nexec sleep 30\n", std::nullopt},
      {"echo 'Failed to show the preferences dialog' >&2\nexit 1\n",
       "ShellExecuteW(ms-settings:display) failed: xfce4-display-settings ended at once with status 1"},
      {"exit 0\n", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string script = c.script;
    for (std::size_t at; (at = script.find("{pid}")) != std::string::npos;) script.replace(at, 5, pid_file.string());
    const auto program = dir / "xfce4-display-settings";
    testing::put_file(program, "#!/bin/sh\n" + script);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    std::filesystem::remove(pid_file);
    platform::SystemCommandRunner runner({{"PATH", dir.path().string() + ":/usr/bin:/bin"}});
    const auto begin = std::chrono::steady_clock::now();
    if (c.error) {
      EXPECT_EQ(testing::error_text([&] { open_system_panel(runner, SystemPanel::DisplaySettings, "XFCE"); }), *c.error);
      continue;
    }
    open_system_panel(runner, SystemPanel::DisplaySettings, "XFCE");
    EXPECT_LT(std::chrono::steady_clock::now() - begin, kPanelStartWatch + 5s);
    if (std::string(c.script).find("sleep") == std::string::npos) continue;
    for (int i = 0; i < 500 && !std::filesystem::exists(pid_file); ++i) std::this_thread::sleep_for(10ms);
    const pid_t pid = std::atoi(testing::file_text(pid_file).c_str());
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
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
