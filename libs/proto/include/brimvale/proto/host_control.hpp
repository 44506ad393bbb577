#pragma once
// Host-control commands a viewer sends inside InputEvent::HostControl, and the value types
// they carry (also used by the agent commands set_quality and open_system_panel, and by
// MonitorInfo's display modes). JSON: {"kind":"snake_case_tag", fields...}.
// Values own their texts and lists. Encoders and decoders are pure functions: any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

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
