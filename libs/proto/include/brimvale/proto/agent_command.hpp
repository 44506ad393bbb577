#pragma once
// AgentBound: the service's commands to the capture agent on the agent pipe, one compact JSON
// object per frame, tagged by "kind" (snake_case) with no catch-all (an agent never maps an
// unknown command to a harmless one). Every field is required and always written, except the
// two lists of set_blackout_lists, which are left out when none.
//
//   {"kind":"set_quality","quality":"high"}   {"kind":"shutdown"}
//
// Encode with encode(), decode one frame body with decode<AgentBound> (blanks may follow the
// value; any failure is a json::JsonError).

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brimvale/base/bytes.hpp"
#include "brimvale/proto/debug_form.hpp"
#include "brimvale/proto/decode.hpp"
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

template <>
AgentBound decode<AgentBound>(std::string_view text);

// Compact JSON, one frame body. Cannot fail.
std::string encode(const AgentBound& command);

// How a test framework (GoogleTest finds it by its name) shows a command, in a failed comparison
// for one: its diagnostic form, which names the command and its fields, instead of the object's
// bytes.
void PrintTo(const AgentBound& command, std::ostream* out);

}  // namespace brimvale::proto
