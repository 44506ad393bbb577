#include "brimvale/input/host_actions.hpp"

#include <fmt/format.h>

#include <array>
#include <system_error>
#include <utility>
#include <vector>

#include "brimvale/base/error.hpp"
#include "brimvale/input/control.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/command_runner.hpp"
#include "brimvale/platform/display_settings.hpp"
#include "brimvale/platform/input_blocking.hpp"
#include "brimvale/proto/debug_form.hpp"

namespace brimvale::input {
namespace {

using proto::SystemPanel;

struct PanelRow {
  SystemPanel panel;
  PanelTarget target;
};

// Each desktop's own programs (GNOME 43, KDE Plasma 5.27 and Xfce 4.18 as Debian 12 ships them:
// the panel and module names are the ones those packages install), and those any desktop may
// run. An empty list: no Linux desktop has such a panel.
using P = PanelProgram;
constexpr auto kGnome = platform::DesktopEnvironment::Gnome;
constexpr auto kPlasma = platform::DesktopEnvironment::Plasma;
constexpr auto kXfce = platform::DesktopEnvironment::Xfce;
constexpr auto kAny = platform::DesktopEnvironment::Other;
constexpr std::array<PanelRow, 17> kPanelRows{{
    {SystemPanel::DisplaySettings,
     {"ms-settings:display",
      std::nullopt,
      {P{kGnome, "gnome-control-center", "display"}, P{kPlasma, "systemsettings", "kcm_kscreen"},
       P{kXfce, "xfce4-display-settings"}, P{kAny, "arandr"}}}},
    {SystemPanel::TaskbarSettings,
     {"ms-settings:taskbar",
      std::nullopt,
      {P{kGnome, "gnome-control-center", "multitasking"}, P{kXfce, "xfce4-panel", "--preferences"}}}},
    {SystemPanel::NetworkAdapters,
     {"ncpa.cpl",
      std::nullopt,
      {P{kGnome, "gnome-control-center", "network"}, P{kPlasma, "systemsettings", "kcm_networkmanagement"},
       P{kAny, "nm-connection-editor"}}}},
    {SystemPanel::NetworkAdvanced,
     {"control.exe",
      "/name Microsoft.NetworkAndSharingCenter",
      {P{kGnome, "gnome-control-center", "network"}, P{kPlasma, "systemsettings", "kcm_networkmanagement"},
       P{kAny, "nm-connection-editor"}}}},
    {SystemPanel::WifiSettings,
     {"ms-settings:network-wifi",
      std::nullopt,
      {P{kGnome, "gnome-control-center", "wifi"}, P{kPlasma, "systemsettings", "kcm_networkmanagement"},
       P{kAny, "nm-connection-editor"}}}},
    {SystemPanel::SystemProperties,
     {"sysdm.cpl",
      std::nullopt,
      {P{kGnome, "gnome-control-center", "info-overview"}, P{kPlasma, "kinfocenter"}, P{kXfce, "xfce4-about"}}}},
    {SystemPanel::DeviceManager, {"devmgmt.msc", std::nullopt, {P{kPlasma, "kinfocenter"}, P{kAny, "hardinfo"}}}},
    {SystemPanel::AboutSystem,
     {"ms-settings:about",
      std::nullopt,
      {P{kGnome, "gnome-control-center", "info-overview"}, P{kPlasma, "kinfocenter"}, P{kXfce, "xfce4-about"}}}},
    {SystemPanel::ComputerManagement, {"compmgmt.msc", std::nullopt, {}}},
    {SystemPanel::Services, {"services.msc", std::nullopt, {}}},
    {SystemPanel::EventViewer, {"eventvwr.msc", std::nullopt, {P{kAny, "gnome-logs"}, P{kAny, "ksystemlog"}}}},
    {SystemPanel::TaskManager,
     {"taskmgr.exe",
      std::nullopt,
      {P{kGnome, "gnome-system-monitor"}, P{kPlasma, "plasma-systemmonitor"}, P{kXfce, "xfce4-taskmanager"},
       P{kAny, "gnome-system-monitor"}}}},
    {SystemPanel::DiskManagement,
     {"diskmgmt.msc",
      std::nullopt,
      {P{kGnome, "gnome-disks"}, P{kPlasma, "partitionmanager"}, P{kAny, "gnome-disks"}, P{kAny, "gparted"}}}},
    {SystemPanel::ProgramsAndFeatures,
     {"appwiz.cpl",
      std::nullopt,
      {P{kGnome, "gnome-software"}, P{kPlasma, "plasma-discover"}, P{kAny, "synaptic"}}}},
    {SystemPanel::WindowsUpdate,
     {"ms-settings:windowsupdate",
      std::nullopt,
      {P{kGnome, "gnome-software", "--mode=updates"}, P{kPlasma, "plasma-discover", "--mode", "update"}}}},
    {SystemPanel::WorkOrSchool,
     {"ms-settings:workplace",
      std::nullopt,
      {P{kGnome, "gnome-control-center", "online-accounts"}, P{kPlasma, "systemsettings", "kcm_kaccounts"}}}},
    {SystemPanel::GroupPolicy, {"gpedit.msc", std::nullopt, {}}},
}};

// What the system's panel launcher answers when the program is not found.
constexpr int kPanelNotFoundCode = 2;

std::string program_names(const PanelTarget& target) {
  std::string names;
  for (const auto& program : target.programs) {
    if (program.program.empty()) break;
    if (!names.empty()) names += ", ";
    names += program.program;
  }
  return names.empty() ? std::string("none") : names;
}

}  // namespace

std::optional<PanelTarget> panel_target(SystemPanel panel) noexcept {
  for (const auto& row : kPanelRows) {
    if (row.panel == panel) return row.target;
  }
  return std::nullopt;
}

void open_system_panel(platform::CommandRunner& commands, SystemPanel panel, std::string_view session_desktop) {
  const auto target = panel_target(panel);
  if (!target) {
    throw Error(fmt::format("open_system_panel: unknown / unsupported panel {}", proto::debug_form(panel)));
  }
  if (target->params) {
    BV_LOG_INFO(kControlLogTarget, "open_system_panel via ShellExecuteW", log::display("panel", proto::debug_form(panel)),
                log::field("target", target->target), log::field("params", *target->params));
  } else {
    BV_LOG_INFO(kControlLogTarget, "open_system_panel via ShellExecuteW", log::display("panel", proto::debug_form(panel)),
                log::field("target", target->target));
  }
  // The session's own desktop first, then what any desktop runs: another desktop's settings
  // program refuses to run, or acts on settings this desktop does not read.
  const auto desktop = platform::desktop_environment(session_desktop);
  for (const auto wanted : {desktop, platform::DesktopEnvironment::Other}) {
    for (const auto& program : target->programs) {
      if (program.program.empty()) break;
      if (program.desktop != wanted || !commands.available(program.program)) continue;
      std::vector<std::string> argv{std::string(program.program)};
      for (const auto arg : program.args) {
        if (!arg.empty()) argv.emplace_back(arg);
      }
      std::optional<int> ended;
      try {
        ended = commands.start(argv, kPanelStartWatch);
      } catch (const std::system_error& e) {
        throw Error(fmt::format("ShellExecuteW({}) failed: code {}", target->target, e.code().value()));
      }
      if (ended && *ended != 0) {
        throw Error(fmt::format("ShellExecuteW({}) failed: {} ended at once with status {}", target->target,
                                program.program, *ended));
      }
      BV_LOG_INFO(kControlLogTarget, "settings program started", log::field("program", program.program));
      return;
    }
    if (wanted == platform::DesktopEnvironment::Other) break;
  }
  BV_LOG_WARN(kControlLogTarget, "no settings program for this panel is installed",
              log::display("panel", proto::debug_form(panel)), log::field("desktop", session_desktop),
              log::field("tried", program_names(*target)));
  throw Error(fmt::format("ShellExecuteW({}) failed: code {}", target->target, kPanelNotFoundCode));
}

InputBlocking::InputBlocking(std::shared_ptr<platform::InputDeviceBlocker> blocker) : blocker_(std::move(blocker)) {}

InputBlocking::~InputBlocking() {
  try {
    set_input_disabled(false);
  } catch (const std::exception& e) {
    BV_LOG_WARN(kHooksLogTarget, "unblocking local input at exit failed", log::error_field("error", e));
  }
}

void InputBlocking::set_input_disabled(bool disabled) {
  std::lock_guard lock(mutex_);
  if (disabled) {
    if (on_) return;
    try {
      blocker_->block();
    } catch (const std::exception&) {
      BV_LOG_ERROR(kHooksLogTarget, "input-block hooks could not be installed; local input stays unblocked");
      throw Error("install input-block hooks", std::current_exception());
    }
    on_ = true;
    BV_LOG_INFO(kHooksLogTarget, "input-block hooks installed");
    return;
  }
  if (!std::exchange(on_, false)) return;
  BV_LOG_INFO(kHooksLogTarget, "stopping input-block hooks");
  try {
    blocker_->unblock();
  } catch (const std::exception&) {
    throw Error("remove input-block hooks", std::current_exception());
  }
}

bool InputBlocking::blocked() const {
  std::lock_guard lock(mutex_);
  return on_;
}

void WallpaperControl::set_wallpaper_removed(bool removed) {
  std::lock_guard lock(mutex_);
  if (removed) {
    if (!saved_) {
      try {
        saved_ = settings_.wallpaper();
        BV_LOG_INFO(kWallpaperLogTarget, "saved current wallpaper for restore on disconnect",
                    log::field("path", *saved_));
      } catch (const std::exception&) {
        BV_LOG_WARN(kWallpaperLogTarget, "SPI_GETDESKWALLPAPER failed; wallpaper restore won't be possible");
        saved_ = std::string();
      }
    }
    try {
      settings_.set_wallpaper("");
    } catch (const std::exception& e) {
      throw Error(fmt::format("SPI_SETDESKWALLPAPER (remove) failed: {}", describe(e)));
    }
    BV_LOG_INFO(kWallpaperLogTarget, "wallpaper removed (empty path applied)");
    return;
  }
  if (!saved_) {
    BV_LOG_DEBUG(kWallpaperLogTarget, "wallpaper restore requested but no saved path cached \u2014 no-op");
    return;
  }
  try {
    settings_.set_wallpaper(*saved_);
  } catch (const std::exception& e) {
    // Kept: the exit path or a later restore tries again.
    throw Error(fmt::format("SPI_SETDESKWALLPAPER (restore) failed: {}", describe(e)));
  }
  saved_.reset();
  BV_LOG_INFO(kWallpaperLogTarget, "wallpaper restored from saved path");
}

std::optional<std::string> WallpaperControl::saved() const {
  std::lock_guard lock(mutex_);
  return saved_;
}

}  // namespace brimvale::input
