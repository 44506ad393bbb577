#pragma once
// The JSON tables of host_control.hpp. Only proto sources, the peer codecs and tests that
// check the tables include this; everyone else uses the entry points of host_control.hpp.

#include "brimvale/base/json/codec.hpp"
#include "brimvale/proto/host_control.hpp"

namespace brimvale::json {

template <>
struct StringEnum<proto::StreamQuality> {
  static constexpr std::array<std::string_view, 3> names{"low", "medium", "high"};
  static constexpr int catch_all = -1;
};

template <>
struct StringEnum<proto::SystemPanel> {
  static constexpr std::array<std::string_view, 18> names{
      "display_settings", "taskbar_settings", "network_adapters",      "network_advanced", "wifi_settings",
      "system_properties", "device_manager",  "about_system",          "computer_management", "services",
      "event_viewer",      "task_manager",    "disk_management",       "programs_and_features",
      "windows_update",    "work_or_school",  "group_policy",          "unknown"};
  static constexpr int catch_all = 17;
};

template <>
struct Record<proto::DisplayMode> {
  static constexpr std::string_view name = "DisplayMode";
  static constexpr auto fields =
      std::tuple{field("width", &proto::DisplayMode::width), field("height", &proto::DisplayMode::height)};
};

template <>
struct Record<proto::host_control::SetInputDisabled> {
  static constexpr std::string_view name = "SetInputDisabled";
  static constexpr auto fields = std::tuple{field("disabled", &proto::host_control::SetInputDisabled::disabled)};
};
template <>
struct Record<proto::host_control::SetBlackout> {
  static constexpr std::string_view name = "SetBlackout";
  static constexpr auto fields = std::tuple{field("enabled", &proto::host_control::SetBlackout::enabled)};
};
template <>
struct Record<proto::host_control::SetWallpaperRemoved> {
  static constexpr std::string_view name = "SetWallpaperRemoved";
  static constexpr auto fields = std::tuple{field("removed", &proto::host_control::SetWallpaperRemoved::removed)};
};
template <>
struct Record<proto::host_control::SetShowHostCursor> {
  static constexpr std::string_view name = "SetShowHostCursor";
  static constexpr auto fields = std::tuple{field("shown", &proto::host_control::SetShowHostCursor::shown)};
};
template <>
struct Record<proto::host_control::SetQuality> {
  static constexpr std::string_view name = "SetQuality";
  static constexpr auto fields = std::tuple{field("quality", &proto::host_control::SetQuality::quality)};
};
template <>
struct Record<proto::host_control::SetPaused> {
  static constexpr std::string_view name = "SetPaused";
  static constexpr auto fields = std::tuple{field("paused", &proto::host_control::SetPaused::paused)};
};
template <>
struct Record<proto::host_control::SetDisplayResolution> {
  static constexpr std::string_view name = "SetDisplayResolution";
  static constexpr auto fields = std::tuple{field("width", &proto::host_control::SetDisplayResolution::width),
                                            field("height", &proto::host_control::SetDisplayResolution::height)};
};
template <>
struct Record<proto::host_control::SetCaptureScale> {
  static constexpr std::string_view name = "SetCaptureScale";
  static constexpr auto fields = std::tuple{field("width", &proto::host_control::SetCaptureScale::width),
                                            field("height", &proto::host_control::SetCaptureScale::height)};
};
template <>
struct Record<proto::host_control::SetMonitor> {
  static constexpr std::string_view name = "SetMonitor";
  static constexpr auto fields = std::tuple{field("id", &proto::host_control::SetMonitor::id)};
};
template <>
struct Record<proto::host_control::OpenSystemPanel> {
  static constexpr std::string_view name = "OpenSystemPanel";
  static constexpr auto fields = std::tuple{field("panel", &proto::host_control::OpenSystemPanel::panel)};
};
template <>
struct Record<proto::host_control::GrantControl> {
  static constexpr std::string_view name = "GrantControl";
  static constexpr auto fields = std::tuple{field("viewer_id", &proto::host_control::GrantControl::viewer_id)};
};
template <>
struct Record<proto::host_control::DenyControl> {
  static constexpr std::string_view name = "DenyControl";
  static constexpr auto fields = std::tuple{field("viewer_id", &proto::host_control::DenyControl::viewer_id)};
};
template <>
struct Record<proto::host_control::AdmitViewer> {
  static constexpr std::string_view name = "AdmitViewer";
  static constexpr auto fields = std::tuple{field("viewer_id", &proto::host_control::AdmitViewer::viewer_id),
                                            field("allow", &proto::host_control::AdmitViewer::allow)};
};

template <>
struct Enum<proto::HostControlCmd> {
  static constexpr std::string_view name = "HostControlCmd";
  static constexpr TagStyle style = TagStyle::Internal;
  static constexpr std::string_view tag_key = "kind";
  static constexpr std::array<std::string_view, 21> names{
      "send_ctrl_alt_del",  "force_keyframe",         "lock_workstation",  "reboot",
      "set_input_disabled", "set_blackout",           "set_wallpaper_removed", "set_show_host_cursor",
      "set_quality",        "set_paused",             "set_display_resolution", "set_capture_scale",
      "set_monitor",        "logoff_active_session",  "shutdown",          "open_system_panel",
      "request_control",    "grant_control",          "deny_control",      "admit_viewer",
      "unknown"};
  static constexpr int catch_all = 20;
};

}  // namespace brimvale::json
