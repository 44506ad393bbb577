#pragma once
// The JSON tables of agent_command.hpp. Only proto sources, the peer codecs and tests that
// check the tables include this; everyone else uses the entry points of agent_command.hpp.

#include "brimvale/base/json/codec.hpp"
#include "brimvale/base/json/wire_types.hpp"
#include "brimvale/proto/agent_command.hpp"
#include "brimvale/proto/tables/file_op.hpp"
#include "brimvale/proto/tables/host_control.hpp"
#include "brimvale/proto/tables/input_event.hpp"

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
