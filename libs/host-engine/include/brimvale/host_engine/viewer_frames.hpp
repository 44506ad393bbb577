#pragma once
// Viewer frames: everything the host sends a viewer as binary data is one sealed frame
// whose plaintext is a 16-byte VideoFrameHeader followed by its payload, nothing else.
// This header fixes the header, the frame kinds, the item the session's producers hand
// to each viewer's writer (ViewerOutbound) and the writers of the multi-viewer state
// frames. Plain data and pure functions unless said otherwise: any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "brimvale/base/bytes.hpp"
#include "brimvale/proto/agent_event.hpp"
#include "brimvale/proto/viewer_state.hpp"

namespace brimvale::transport {
class ChannelCipher;
class SendStream;
}  // namespace brimvale::transport

namespace brimvale::host_engine {

// The kind of a frame. The host writes exactly one of these per frame, or 0 (a video
// frame that is not a keyframe, or the empty keepalive after a stream swap).
inline constexpr std::uint32_t kVideoFlagKeyframe = 0x1;         // H.264 keyframe
inline constexpr std::uint32_t kVideoFlagSwapMarker = 0x2;       // no payload: next frames on the direct stream
inline constexpr std::uint32_t kVideoFlagCursorShape = 0x4;      // 1 byte: CursorShape position
inline constexpr std::uint32_t kVideoFlagControlResult = 0x8;    // HostControlResult JSON
inline constexpr std::uint32_t kVideoFlagMonitors = 0x10;        // MonitorList JSON
inline constexpr std::uint32_t kVideoFlagCursorPosition = 0x20;  // 8 bytes: x, y
inline constexpr std::uint32_t kVideoFlagClipboardText = 0x40;   // UTF-8 text, no terminator
inline constexpr std::uint32_t kVideoFlagClipboardFiles = 0x80;  // ClipboardFileList JSON
inline constexpr std::uint32_t kVideoFlagAudio = 0x100;          // one Opus packet
inline constexpr std::uint32_t kVideoFlagEncoderInfo = 0x200;    // EncoderInfo JSON
inline constexpr std::uint32_t kVideoFlagClipboardImage = 0x400; // PNG bytes
inline constexpr std::uint32_t kVideoFlagHostLock = 0x800;       // HostLockState JSON
inline constexpr std::uint32_t kVideoFlagCursorImage = 0x1000;   // CursorImage JSON
inline constexpr std::uint32_t kVideoFlagHostInfo = 0x2000;      // HostInfo JSON
inline constexpr std::uint32_t kVideoFlagControlState = 0x4000;  // ControlState JSON
inline constexpr std::uint32_t kVideoFlagControlRequest = 0x8000;  // ControlRequest JSON
inline constexpr std::uint32_t kVideoFlagJoinState = 0x10000;      // JoinState JSON

inline constexpr std::size_t kVideoFrameHeaderBytes = 16;

// The header in front of every payload, little-endian on the wire: pts_us (8 bytes),
// flags (4), payload length (4). pts_us is the media time of video and audio frames,
// 0 for every other kind.
struct VideoFrameHeader {
  std::uint64_t pts_us = 0;
  std::uint32_t flags = 0;
  std::uint32_t length = 0;

  void write_to(std::span<std::uint8_t, kVideoFrameHeaderBytes> out) const;
  static VideoFrameHeader read_from(std::span<const std::uint8_t, kVideoFrameHeaderBytes> in);
  bool operator==(const VideoFrameHeader&) const = default;
};

// One frame's plaintext in one buffer of exactly 16 + payload bytes: the header with
// these values and the payload's length, then the payload. Throws brimvale::Error
// "viewer frame payload too large: {}" for a payload above 4 GiB − 1 (nothing is built).
Bytes make_viewer_frame(std::uint64_t pts_us, std::uint32_t flags, std::span<const std::uint8_t> payload);

namespace viewer_outbound {
struct Agent {
  proto::AgentEvent event;
};
// A host-control command refused by the session, answered to the viewers.
struct HostControlResult {
  std::string cmd;
  std::optional<std::string> error;
};
// The last frame on the current stream before the writer moves to the direct stream.
struct SwapMarker {};
struct ControlState {
  proto::ControlState state;
};
struct ControlRequest {
  proto::ControlRequest request;
};
struct JoinState {
  proto::JoinState state;
};
}  // namespace viewer_outbound

// One item for the viewers' writers: created once by its producer and never changed.
struct ViewerOutbound
    : std::variant<viewer_outbound::Agent, viewer_outbound::HostControlResult, viewer_outbound::SwapMarker,
                   viewer_outbound::ControlState, viewer_outbound::ControlRequest, viewer_outbound::JoinState> {
  using variant::variant;
};

// One allocation per item, shared read-only by every writer that receives it; freed
// when the last holder drops it.
using SharedOutbound = std::shared_ptr<const ViewerOutbound>;

// The most recent keyframe item the session published, so that a viewer joining late
// starts from a picture. Shared by std::shared_ptr; the mutex is held only to copy or
// replace `item`, never across a wait.
struct KeyframeCache {
  std::mutex mutex;
  SharedOutbound item;
  // The newest host and encoder info: a viewer needs both before its first picture, also when
  // it joins later or lost part of the fan-out.
  SharedOutbound host_info;
  SharedOutbound encoder_info;
};

// The plaintext of the state frames, encoded compactly ("encode ControlState",
// "encode ControlRequest", "encode JoinState", "encode HostControlResult" as the
// context of a failure).
Bytes control_state_frame(const proto::ControlState& state);
Bytes control_request_frame(const proto::ControlRequest& request);
Bytes join_state_frame(const proto::JoinState& state);
Bytes host_control_result_frame(const proto::HostControlResult& result);

// Write one state frame, sealed with `cipher` (the viewer's host-to-viewer primary
// cipher), on `stream` (the viewer's current send stream), and wait for the write.
// Throws the encoding error (nothing written, counter unchanged) or the write's error.
// The stream and the cipher are used exclusively until the call ends.
boost::asio::awaitable<void> send_control_state(transport::SendStream& stream, transport::ChannelCipher& cipher,
                                                const proto::ControlState& state);
boost::asio::awaitable<void> send_control_request(transport::SendStream& stream, transport::ChannelCipher& cipher,
                                                  const proto::ControlRequest& request);
boost::asio::awaitable<void> send_join_state(transport::SendStream& stream, transport::ChannelCipher& cipher,
                                             const proto::JoinState& state);

}  // namespace brimvale::host_engine
