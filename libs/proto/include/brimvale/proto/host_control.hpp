#pragma once
// Host-control commands a viewer sends inside InputEvent::HostControl, and the value types
// they carry (also used by the agent commands set_quality and open_system_panel, and by
// MonitorInfo's display modes). JSON: {"kind":"snake_case_tag", fields...}.
// Values own their texts and lists. Encoders and decoders are pure functions: any thread.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "brimvale/base/json/codec.hpp"
#include "brimvale/base/json/content.hpp"
#include "brimvale/base/json/writer.hpp"

namespace brimvale::proto {

// Video quality preset; no catch-all (an unlisted text is an unknown-variant error).
enum class StreamQuality : std::uint8_t { Low, Medium, High };

// System panel to open on the host; every unlisted text reads as Unknown.
enum class SystemPanel : std::uint8_t {
  DisplaySettings,
  TaskbarSettings,
  NetworkAdapters,
  NetworkAdvanced,
  WifiSettings,
  SystemProperties,
  DeviceManager,
  AboutSystem,
  ComputerManagement,
  Services,
  EventViewer,
  TaskManager,
  DiskManagement,
  ProgramsAndFeatures,
  WindowsUpdate,
  WorkOrSchool,
  GroupPolicy,
  Unknown,
};

// One display mode a monitor offers.
struct DisplayMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const DisplayMode&) const = default;
};

namespace host_control {
struct SendCtrlAltDel {
  bool operator==(const SendCtrlAltDel&) const = default;
};
struct ForceKeyframe {
  bool operator==(const ForceKeyframe&) const = default;
};
struct LockWorkstation {
  bool operator==(const LockWorkstation&) const = default;
};
struct Reboot {
  bool operator==(const Reboot&) const = default;
};
struct SetInputDisabled {
  bool disabled = false;
  bool operator==(const SetInputDisabled&) const = default;
};
struct SetBlackout {
  bool enabled = false;
  bool operator==(const SetBlackout&) const = default;
};
struct SetWallpaperRemoved {
  bool removed = false;
  bool operator==(const SetWallpaperRemoved&) const = default;
};
struct SetShowHostCursor {
  bool shown = false;
  bool operator==(const SetShowHostCursor&) const = default;
};
struct SetQuality {
  StreamQuality quality = StreamQuality::Low;
  bool operator==(const SetQuality&) const = default;
};
struct SetPaused {
  bool paused = false;
  bool operator==(const SetPaused&) const = default;
};
// 0 x 0 asks for the stored display mode to be restored.
struct SetDisplayResolution {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const SetDisplayResolution&) const = default;
};
// 0 in either field asks for the native size.
struct SetCaptureScale {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const SetCaptureScale&) const = default;
};
struct SetMonitor {
  std::string id;
  bool operator==(const SetMonitor&) const = default;
};
struct LogoffActiveSession {
  bool operator==(const LogoffActiveSession&) const = default;
};
struct Shutdown {
  bool operator==(const Shutdown&) const = default;
};
struct OpenSystemPanel {
  SystemPanel panel = SystemPanel::Unknown;
  bool operator==(const OpenSystemPanel&) const = default;
};
struct RequestControl {
  bool operator==(const RequestControl&) const = default;
};
struct GrantControl {
  std::uint32_t viewer_id = 0;
  bool operator==(const GrantControl&) const = default;
};
struct DenyControl {
  std::uint32_t viewer_id = 0;
  bool operator==(const DenyControl&) const = default;
};
struct AdmitViewer {
  std::uint32_t viewer_id = 0;
  bool allow = false;
  bool operator==(const AdmitViewer&) const = default;
};
// Catch-all: any tag this side does not know.
struct Unknown {
  bool operator==(const Unknown&) const = default;
};
}  // namespace host_control

struct HostControlCmd
    : std::variant<host_control::SendCtrlAltDel, host_control::ForceKeyframe, host_control::LockWorkstation,
                   host_control::Reboot, host_control::SetInputDisabled, host_control::SetBlackout,
                   host_control::SetWallpaperRemoved, host_control::SetShowHostCursor, host_control::SetQuality,
                   host_control::SetPaused, host_control::SetDisplayResolution, host_control::SetCaptureScale,
                   host_control::SetMonitor, host_control::LogoffActiveSession, host_control::Shutdown,
                   host_control::OpenSystemPanel, host_control::RequestControl, host_control::GrantControl,
                   host_control::DenyControl, host_control::AdmitViewer, host_control::Unknown> {
  using variant::variant;
};

// The command's "kind" value ("send_ctrl_alt_del" ... "unknown"); the service answers a
// command with a HostControlResult naming it.
std::string_view host_control_tag(const HostControlCmd& cmd);

// Field writers for an object the caller has opened: "quality":"high", "panel":"unknown".
// They cannot fail.
void serialize_stream_quality(json::Writer& w, StreamQuality quality);
void serialize_system_panel(json::Writer& w, SystemPanel panel);

// Reads a buffered "quality" value: "low", "medium", "high", or an object with one such key
// whose value is null or {}. Throws json::JsonError (unknown variant, "string or map", ...).
StreamQuality deserialize_stream_quality(const json::Content& value);

}  // namespace brimvale::proto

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
