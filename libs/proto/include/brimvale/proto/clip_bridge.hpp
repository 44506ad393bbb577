#pragma once
// Messages of the clip-bridge pipe: ClipboardBridgeEvent from the bridge, ClipboardBridgeCommand
// from the service. Both are externally tagged with no catch-all: a variant with fields is
// an object with one key, its name, holding the fields; Shutdown is the bare string.
//
//   {"Hello":{"pid":4242,"session_id":1}}
//   {"ClipboardFileList":{"files":[{"name":"a.txt","path":"C:\\a.txt","size":3}]}}
//   {"SetClipboardFiles":{"paths":["C:\\a.txt"]}}
//   "Shutdown"
//
// Encode with encode(), decode one frame body with decode<ClipboardBridgeEvent> /
// decode<ClipboardBridgeCommand>; decode errors are json::JsonError carrying the position in
// the frame's text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brimvale/proto/debug_form.hpp"
#include "brimvale/proto/decode.hpp"
#include "brimvale/proto/viewer_state.hpp"

namespace brimvale::json {
class TextReader;
}  // namespace brimvale::json

namespace brimvale::proto {

// Both ends refuse frame bodies above this size.
inline constexpr std::size_t kClipBridgeFrameMaxBytes = 8 * 1024 * 1024;

namespace clip_bridge_event {
// The bridge's first message after it connects.
struct Hello {
  std::uint32_t pid = 0;
  std::uint32_t session_id = 0;  // 0 when the bridge cannot tell
  bool operator==(const Hello&) const = default;
};
// The files now on the user's clipboard, in the order the bridge read them.
struct ClipboardFileList {
  std::vector<ClipboardFileEntry> files;
  bool operator==(const ClipboardFileList&) const = default;
};
}  // namespace clip_bridge_event

struct ClipboardBridgeEvent : std::variant<clip_bridge_event::Hello, clip_bridge_event::ClipboardFileList> {
  using variant::variant;
};

namespace clip_bridge_command {
// Put these host files on the user's clipboard as a file list.
struct SetClipboardFiles {
  std::vector<std::string> paths;
  bool operator==(const SetClipboardFiles&) const = default;
};
// End the bridge process.
struct Shutdown {
  bool operator==(const Shutdown&) const = default;
};
}  // namespace clip_bridge_command

struct ClipboardBridgeCommand
    : std::variant<clip_bridge_command::SetClipboardFiles, clip_bridge_command::Shutdown> {
  using variant::variant;
};

// Clipboard file lists are clipboard content: their diagnostic form shows the count only.
template <>
struct DebugSizeOnly<clip_bridge_event::ClipboardFileList> {
  static constexpr std::array<std::string_view, 1> fields{"files"};
};
template <>
struct DebugSizeOnly<clip_bridge_command::SetClipboardFiles> {
  static constexpr std::array<std::string_view, 1> fields{"paths"};
};

// Reads the variant name of a ClipboardBridgeEvent from JSON text: "Hello" gives 0,
// "ClipboardFileList" 1; any other text fails as an unknown variant listing both, a
// non-string as invalid type. Errors carry the position in the text.
std::size_t deserialize_clip_bridge_identifiers(json::TextReader& reader);

template <>
ClipboardBridgeEvent decode<ClipboardBridgeEvent>(std::string_view text);
template <>
ClipboardBridgeCommand decode<ClipboardBridgeCommand>(std::string_view text);

// Compact JSON, one frame body. Cannot fail.
std::string encode(const ClipboardBridgeEvent& event);
std::string encode(const ClipboardBridgeCommand& command);

}  // namespace brimvale::proto
