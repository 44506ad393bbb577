#pragma once
// AgentEvent: what the capture agent reports to the service, one JSON object per frame on the
// agent pipe (and `audio` on the agent audio pipe), tagged by "kind" (snake_case) with no
// catch-all. Every field is required and always written; byte fields are base64 read by the
// tolerant reader, except the cursor picture, which is an array of byte values.
//
//   {"kind":"cursor_position","x":0.5,"y":0.25}   {"kind":"heartbeat"}
//
// Video frames do not travel as JSON: the agent sends each `frame` event as an agent binary
// frame (length word with bit 31 set) whose body is encoded by encode_agent_frame_body.
// Encode with encode(), decode one frame body with decode<AgentEvent> (blanks may follow the
// value; any failure is a json::JsonError).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brimvale/base/bytes.hpp"
#include "brimvale/proto/debug_form.hpp"
#include "brimvale/proto/decode.hpp"
#include "brimvale/proto/file_op_result.hpp"
#include "brimvale/proto/viewer_state.hpp"

namespace brimvale::json {
class TextReader;
}  // namespace brimvale::json

namespace brimvale::proto {

namespace agent_event {
struct Heartbeat {
  bool operator==(const Heartbeat&) const = default;
};
// One encoded video frame.
struct Frame {
  std::uint64_t pts_us = 0;
  bool keyframe = false;
  Bytes data;
  bool operator==(const Frame&) const = default;
};
struct CursorChanged {
  CursorShape cursor = CursorShape::Default;
  bool operator==(const CursorChanged&) const = default;
};
// Fractions of the captured monitor's width and height; off-monitor values are carried as is.
struct CursorPosition {
  float x = 0;
  float y = 0;
  bool operator==(const CursorPosition&) const = default;
};
struct MonitorsChanged {
  MonitorList list;
  bool operator==(const MonitorsChanged&) const = default;
};
// encoder_info, host_info, host_locked and cursor_image carry the viewer records of the same
// fields (EncoderInfo, HostInfo, HostLockState, CursorImage) and are passed on as those.
struct ClipboardChanged {
  std::string text;
  bool operator==(const ClipboardChanged&) const = default;
};
struct ClipboardImageChanged {
  Bytes png;
  bool operator==(const ClipboardImageChanged&) const = default;
};
struct ClipboardFileList {
  std::vector<ClipboardFileEntry> files;
  bool operator==(const ClipboardFileList&) const = default;
};
// One Opus packet of 20 ms at 48 kHz; pts_us counts from the start of audio capture.
struct Audio {
  std::uint64_t pts_us = 0;
  Bytes encoded;
  bool operator==(const Audio&) const = default;
};
struct FileOpResponse {
  proto::FileOpResponse resp;
  bool operator==(const FileOpResponse&) const = default;
};
struct FileTransferAck {
  std::uint64_t transfer_id = 0;
  std::uint64_t written_through = 0;
  bool operator==(const FileTransferAck&) const = default;
};
struct FileTransferChunk {
  std::uint64_t transfer_id = 0;
  std::uint64_t offset = 0;
  Bytes bytes;
  bool eof = false;
  bool operator==(const FileTransferChunk&) const = default;
};
struct Exiting {
  bool operator==(const Exiting&) const = default;
};
}  // namespace agent_event

struct AgentEvent
    : std::variant<agent_event::Heartbeat, agent_event::Frame, agent_event::CursorChanged,
                   agent_event::CursorPosition, agent_event::MonitorsChanged, EncoderInfo, HostInfo, HostLockState,
                   CursorImage, agent_event::ClipboardChanged, agent_event::ClipboardImageChanged,
                   agent_event::ClipboardFileList, agent_event::Audio, agent_event::FileOpResponse,
                   agent_event::FileTransferAck, agent_event::FileTransferChunk, agent_event::Exiting> {
  using variant::variant;
};

// Clipboard content never reaches a log line: its diagnostic form shows sizes only.
template <>
struct DebugSizeOnly<agent_event::ClipboardChanged> {
  static constexpr std::array<std::string_view, 1> fields{"text"};
};
template <>
struct DebugSizeOnly<agent_event::ClipboardImageChanged> {
  static constexpr std::array<std::string_view, 1> fields{"png"};
};
template <>
struct DebugSizeOnly<agent_event::ClipboardFileList> {
  static constexpr std::array<std::string_view, 1> fields{"files"};
};

// The agent binary frame body: pts_us as 8 bytes big-endian, the keyframe byte, then data.
inline constexpr std::size_t kAgentFrameHeaderBytes = 9;
// Bit 31 of the length word marks an agent binary frame.
inline constexpr std::uint32_t kAgentBinaryFrameFlag = 0x8000'0000u;
// The agent sends no body above 64 MiB: data of at most this many bytes.
inline constexpr std::size_t kAgentFrameMaxDataBytes = 64 * 1024 * 1024 - kAgentFrameHeaderBytes;
// The service reads bodies of at most 16 MiB.
inline constexpr std::size_t kAgentFrameMaxBodyBytes = 16 * 1024 * 1024;

// The body of the binary frame that carries `frame`. Throws Error "frame too large: {body
// length}" when the data exceeds kAgentFrameMaxDataBytes.
Bytes encode_agent_frame_body(const agent_event::Frame& frame);
// The frame event of a binary frame body; any non-zero keyframe byte means a key frame.
// Throws Error "binary frame too short: {} < header 9" or "binary frame too large: {}" for a
// body outside 9 to kAgentFrameMaxBodyBytes bytes.
agent_event::Frame decode_agent_frame_body(std::span<const std::uint8_t> body);

// Reads the "kind" value of an AgentEvent from JSON text and gives its position 0 to 16
// ("heartbeat" to "exiting"); any other text fails as an unknown variant listing the 17, a
// non-string as invalid type. Errors carry the position in the text.
std::size_t deserialize_agent_event_tag(json::TextReader& reader);

template <>
AgentEvent decode<AgentEvent>(std::string_view text);

// Compact JSON, one frame body (a `frame` event too, though the agent sends those as binary
// frames). Cannot fail.
std::string encode(const AgentEvent& event);

}  // namespace brimvale::proto
