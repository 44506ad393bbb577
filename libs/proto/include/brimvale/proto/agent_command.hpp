#pragma once
// AgentBound: the service's commands to the capture agent on the agent pipe, one compact JSON
// object per frame, tagged by "kind" (snake_case) with no catch-all (an agent never maps an
// unknown command to a harmless one). Every field is required and always written, except the
// two lists of set_blackout_lists, which are left out when none.
//
//   {"kind":"set_quality","quality":"high"}   {"kind":"shutdown"}
//
// Encode with json::to_json, decode with json::from_json<AgentBound>.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "brimvale/base/bytes.hpp"
#include "brimvale/base/json/codec.hpp"
#include "brimvale/base/json/wire_types.hpp"
#include "brimvale/proto/debug_form.hpp"
#include "brimvale/proto/file_op.hpp"
#include "brimvale/proto/host_control.hpp"
#include "brimvale/proto/input_event.hpp"

namespace brimvale::proto {

namespace agent_bound {
struct HeartbeatPing {
  bool operator==(const HeartbeatPing&) const = default;
};
// One viewer input event to apply on the host.
struct InjectInput {
  InputEvent event;
  bool operator==(const InjectInput&) const = default;
};
struct ForceKeyframe {
  bool operator==(const ForceKeyframe&) const = default;
};
struct SetQuality {
  StreamQuality quality = StreamQuality::Medium;
  bool operator==(const SetQuality&) const = default;
};
// The monitor to capture, by the id of its MonitorInfo.
struct SetMonitor {
  std::string id;
  bool operator==(const SetMonitor&) const = default;
};
struct LockWorkstation {
  bool operator==(const LockWorkstation&) const = default;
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
struct SetFileTransferUnrestricted {
  bool unrestricted = false;
  bool operator==(const SetFileTransferUnrestricted&) const = default;
};
struct SetPaused {
  bool paused = false;
  bool operator==(const SetPaused&) const = default;
};
struct SetDisplayResolution {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const SetDisplayResolution&) const = default;
};
// 0 in either field clears the scale.
struct SetCaptureScale {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const SetCaptureScale&) const = default;
};
struct FileOp {
  FileOpRequest req;
  bool operator==(const FileOp&) const = default;
};
// Upload data; `bytes` is read with the tolerant base64 reader.
struct FileTransferChunk {
  std::uint64_t transfer_id = 0;
  std::uint64_t offset = 0;
  Bytes bytes;
  bool operator==(const FileTransferChunk&) const = default;
};
// Flow-control credit: further bytes the viewer is ready to receive.
struct FileTransferDownloadCredit {
  std::uint64_t transfer_id = 0;
  std::uint64_t bytes = 0;
  bool operator==(const FileTransferDownloadCredit&) const = default;
};
// One text each, one entry per line; none is left out of the JSON.
struct SetBlackoutLists {
  std::optional<std::string> window_classes;
  std::optional<std::string> title_patterns;
  bool operator==(const SetBlackoutLists&) const = default;
};
struct OpenSystemPanel {
  SystemPanel panel = SystemPanel::Unknown;
  bool operator==(const OpenSystemPanel&) const = default;
};
struct SetClipboardFiles {
  std::vector<std::string> paths;
  bool operator==(const SetClipboardFiles&) const = default;
};
struct SetAudioCapture {
  bool enabled = false;
  bool operator==(const SetAudioCapture&) const = default;
};
struct Shutdown {
  bool operator==(const Shutdown&) const = default;
};
}  // namespace agent_bound

struct AgentBound
    : std::variant<agent_bound::HeartbeatPing, agent_bound::InjectInput, agent_bound::ForceKeyframe,
                   agent_bound::SetQuality, agent_bound::SetMonitor, agent_bound::LockWorkstation,
                   agent_bound::SetInputDisabled, agent_bound::SetBlackout, agent_bound::SetWallpaperRemoved,
                   agent_bound::SetShowHostCursor, agent_bound::SetFileTransferUnrestricted, agent_bound::SetPaused,
                   agent_bound::SetDisplayResolution, agent_bound::SetCaptureScale, agent_bound::FileOp,
                   agent_bound::FileTransferChunk, agent_bound::FileTransferDownloadCredit,
                   agent_bound::SetBlackoutLists, agent_bound::OpenSystemPanel, agent_bound::SetClipboardFiles,
                   agent_bound::SetAudioCapture, agent_bound::Shutdown> {
  using variant::variant;
};

// Clipboard file lists are clipboard content: the diagnostic form shows the count only.
template <>
struct DebugSizeOnly<agent_bound::SetClipboardFiles> {
  static constexpr std::array<std::string_view, 1> fields{"paths"};
};

}  // namespace brimvale::proto

namespace brimvale::json {

template <>
struct Record<proto::agent_bound::InjectInput> {
  static constexpr std::string_view name = "InjectInput";
  static constexpr auto fields = std::tuple{field("event", &proto::agent_bound::InjectInput::event)};
};
template <>
struct Record<proto::agent_bound::SetQuality> {
  static constexpr std::string_view name = "SetQuality";
  static constexpr auto fields = std::tuple{field("quality", &proto::agent_bound::SetQuality::quality)};
};
template <>
struct Record<proto::agent_bound::SetMonitor> {
  static constexpr std::string_view name = "SetMonitor";
  static constexpr auto fields = std::tuple{field("id", &proto::agent_bound::SetMonitor::id)};
};
template <>
struct Record<proto::agent_bound::SetInputDisabled> {
  static constexpr std::string_view name = "SetInputDisabled";
  static constexpr auto fields = std::tuple{field("disabled", &proto::agent_bound::SetInputDisabled::disabled)};
};
template <>
struct Record<proto::agent_bound::SetBlackout> {
  static constexpr std::string_view name = "SetBlackout";
  static constexpr auto fields = std::tuple{field("enabled", &proto::agent_bound::SetBlackout::enabled)};
};
template <>
struct Record<proto::agent_bound::SetWallpaperRemoved> {
  static constexpr std::string_view name = "SetWallpaperRemoved";
  static constexpr auto fields = std::tuple{field("removed", &proto::agent_bound::SetWallpaperRemoved::removed)};
};
template <>
struct Record<proto::agent_bound::SetShowHostCursor> {
  static constexpr std::string_view name = "SetShowHostCursor";
  static constexpr auto fields = std::tuple{field("shown", &proto::agent_bound::SetShowHostCursor::shown)};
};
template <>
struct Record<proto::agent_bound::SetFileTransferUnrestricted> {
  static constexpr std::string_view name = "SetFileTransferUnrestricted";
  static constexpr auto fields =
      std::tuple{field("unrestricted", &proto::agent_bound::SetFileTransferUnrestricted::unrestricted)};
};
template <>
struct Record<proto::agent_bound::SetPaused> {
  static constexpr std::string_view name = "SetPaused";
  static constexpr auto fields = std::tuple{field("paused", &proto::agent_bound::SetPaused::paused)};
};
template <>
struct Record<proto::agent_bound::SetDisplayResolution> {
  static constexpr std::string_view name = "SetDisplayResolution";
  static constexpr auto fields = std::tuple{field("width", &proto::agent_bound::SetDisplayResolution::width),
                                            field("height", &proto::agent_bound::SetDisplayResolution::height)};
};
template <>
struct Record<proto::agent_bound::SetCaptureScale> {
  static constexpr std::string_view name = "SetCaptureScale";
  static constexpr auto fields = std::tuple{field("width", &proto::agent_bound::SetCaptureScale::width),
                                            field("height", &proto::agent_bound::SetCaptureScale::height)};
};
template <>
struct Record<proto::agent_bound::FileOp> {
  static constexpr std::string_view name = "FileOp";
  static constexpr auto fields = std::tuple{field("req", &proto::agent_bound::FileOp::req)};
};
template <>
struct Record<proto::agent_bound::FileTransferChunk> {
  static constexpr std::string_view name = "FileTransferChunk";
  static constexpr auto fields =
      std::tuple{field("transfer_id", &proto::agent_bound::FileTransferChunk::transfer_id),
                 field("offset", &proto::agent_bound::FileTransferChunk::offset),
                 field("bytes", &proto::agent_bound::FileTransferChunk::bytes).with<Base64Tolerant>()};
};
template <>
struct Record<proto::agent_bound::FileTransferDownloadCredit> {
  static constexpr std::string_view name = "FileTransferDownloadCredit";
  static constexpr auto fields = std::tuple{field("transfer_id", &proto::agent_bound::FileTransferDownloadCredit::transfer_id),
                                            field("bytes", &proto::agent_bound::FileTransferDownloadCredit::bytes)};
};
template <>
struct Record<proto::agent_bound::SetBlackoutLists> {
  static constexpr std::string_view name = "SetBlackoutLists";
  static constexpr auto fields =
      std::tuple{field("window_classes", &proto::agent_bound::SetBlackoutLists::window_classes).skip_if_none(),
                 field("title_patterns", &proto::agent_bound::SetBlackoutLists::title_patterns).skip_if_none()};
};
template <>
struct Record<proto::agent_bound::OpenSystemPanel> {
  static constexpr std::string_view name = "OpenSystemPanel";
  static constexpr auto fields = std::tuple{field("panel", &proto::agent_bound::OpenSystemPanel::panel)};
};
template <>
struct Record<proto::agent_bound::SetClipboardFiles> {
  static constexpr std::string_view name = "SetClipboardFiles";
  static constexpr auto fields = std::tuple{field("paths", &proto::agent_bound::SetClipboardFiles::paths)};
};
template <>
struct Record<proto::agent_bound::SetAudioCapture> {
  static constexpr std::string_view name = "SetAudioCapture";
  static constexpr auto fields = std::tuple{field("enabled", &proto::agent_bound::SetAudioCapture::enabled)};
};
template <>
struct Enum<proto::AgentBound> {
  static constexpr std::string_view name = "AgentBound";
  static constexpr TagStyle style = TagStyle::Internal;
  static constexpr std::string_view tag_key = "kind";
  static constexpr std::array<std::string_view, 22> names{
      "heartbeat_ping",     "inject_input",       "force_keyframe",
      "set_quality",        "set_monitor",        "lock_workstation",
      "set_input_disabled", "set_blackout",       "set_wallpaper_removed",
      "set_show_host_cursor", "set_file_transfer_unrestricted", "set_paused",
      "set_display_resolution", "set_capture_scale", "file_op",
      "file_transfer_chunk", "file_transfer_download_credit", "set_blackout_lists",
      "open_system_panel",  "set_clipboard_files", "set_audio_capture",
      "shutdown"};
};

}  // namespace brimvale::json
