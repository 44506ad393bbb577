#pragma once
// The JSON tables of clip_bridge.hpp. Only proto sources, the peer codecs and tests that
// check the tables include this; everyone else uses the entry points of clip_bridge.hpp.

#include "brimvale/base/json/codec.hpp"
#include "brimvale/proto/clip_bridge.hpp"
#include "brimvale/proto/tables/viewer_state.hpp"

namespace brimvale::json {

template <>
struct Record<proto::clip_bridge_event::Hello> {
  static constexpr std::string_view name = "Hello";
  static constexpr auto fields = std::tuple{field("pid", &proto::clip_bridge_event::Hello::pid),
                                            field("session_id", &proto::clip_bridge_event::Hello::session_id)};
};
template <>
struct Record<proto::clip_bridge_event::ClipboardFileList> {
  static constexpr std::string_view name = "ClipboardFileList";
  static constexpr auto fields = std::tuple{field("files", &proto::clip_bridge_event::ClipboardFileList::files)};
};
template <>
struct Enum<proto::ClipboardBridgeEvent> {
  static constexpr std::string_view name = "ClipboardBridgeEvent";
  static constexpr TagStyle style = TagStyle::External;
  static constexpr std::array<std::string_view, 2> names{"Hello", "ClipboardFileList"};
};

template <>
struct Record<proto::clip_bridge_command::SetClipboardFiles> {
  static constexpr std::string_view name = "SetClipboardFiles";
  static constexpr auto fields =
      std::tuple{field("paths", &proto::clip_bridge_command::SetClipboardFiles::paths)};
};
template <>
struct Enum<proto::ClipboardBridgeCommand> {
  static constexpr std::string_view name = "ClipboardBridgeCommand";
  static constexpr TagStyle style = TagStyle::External;
  static constexpr std::array<std::string_view, 2> names{"SetClipboardFiles", "Shutdown"};
};

}  // namespace brimvale::json
