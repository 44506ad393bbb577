#pragma once
// The JSON tables of agent_event.hpp. Only proto sources, the peer codecs and tests that
// check the tables include this; everyone else uses the entry points of agent_event.hpp.

#include "brimvale/base/json/codec.hpp"
#include "brimvale/base/json/wire_types.hpp"
#include "brimvale/proto/agent_event.hpp"
#include "brimvale/proto/tables/file_op_result.hpp"
#include "brimvale/proto/tables/viewer_state.hpp"

namespace brimvale::json {

template <>
struct Record<proto::agent_event::Frame> {
  using T = proto::agent_event::Frame;
  static constexpr std::string_view name = "Frame";
  static constexpr auto fields = std::tuple{field("pts_us", &T::pts_us), field("keyframe", &T::keyframe),
                                            field("data", &T::data).with<Base64Tolerant>()};
};
template <>
struct Record<proto::agent_event::CursorChanged> {
  static constexpr std::string_view name = "CursorChanged";
  static constexpr auto fields = std::tuple{field("cursor", &proto::agent_event::CursorChanged::cursor)};
};
template <>
struct Record<proto::agent_event::CursorPosition> {
  static constexpr std::string_view name = "CursorPosition";
  static constexpr auto fields = std::tuple{field("x", &proto::agent_event::CursorPosition::x),
                                            field("y", &proto::agent_event::CursorPosition::y)};
};
template <>
struct Record<proto::agent_event::MonitorsChanged> {
  static constexpr std::string_view name = "MonitorsChanged";
  static constexpr auto fields = std::tuple{field("list", &proto::agent_event::MonitorsChanged::list)};
};
template <>
struct Record<proto::agent_event::ClipboardChanged> {
  static constexpr std::string_view name = "ClipboardChanged";
  static constexpr auto fields = std::tuple{field("text", &proto::agent_event::ClipboardChanged::text)};
};
template <>
struct Record<proto::agent_event::ClipboardImageChanged> {
  static constexpr std::string_view name = "ClipboardImageChanged";
  static constexpr auto fields =
      std::tuple{field("png", &proto::agent_event::ClipboardImageChanged::png).with<Base64Tolerant>()};
};
template <>
struct Record<proto::agent_event::ClipboardFileList> {
  static constexpr std::string_view name = "ClipboardFileList";
  static constexpr auto fields = std::tuple{field("files", &proto::agent_event::ClipboardFileList::files)};
};
template <>
struct Record<proto::agent_event::Audio> {
  using T = proto::agent_event::Audio;
  static constexpr std::string_view name = "Audio";
  static constexpr auto fields =
      std::tuple{field("pts_us", &T::pts_us), field("encoded", &T::encoded).with<Base64Tolerant>()};
};
template <>
struct Record<proto::agent_event::FileOpResponse> {
  static constexpr std::string_view name = "FileOpResponse";
  static constexpr auto fields = std::tuple{field("resp", &proto::agent_event::FileOpResponse::resp)};
};
template <>
struct Record<proto::agent_event::FileTransferAck> {
  using T = proto::agent_event::FileTransferAck;
  static constexpr std::string_view name = "FileTransferAck";
  static constexpr auto fields =
      std::tuple{field("transfer_id", &T::transfer_id), field("written_through", &T::written_through)};
};
template <>
struct Record<proto::agent_event::FileTransferChunk> {
  using T = proto::agent_event::FileTransferChunk;
  static constexpr std::string_view name = "FileTransferChunk";
  static constexpr auto fields =
      std::tuple{field("transfer_id", &T::transfer_id), field("offset", &T::offset),
                 field("bytes", &T::bytes).with<Base64Tolerant>(), field("eof", &T::eof)};
};
template <>
struct Enum<proto::AgentEvent> {
  static constexpr std::string_view name = "AgentEvent";
  static constexpr TagStyle style = TagStyle::Internal;
  static constexpr std::string_view tag_key = "kind";
  static constexpr std::array<std::string_view, 17> names{
      "heartbeat",         "frame",         "cursor_changed",    "cursor_position",   "monitors_changed",
      "encoder_info",      "host_info",     "host_locked",       "cursor_image",      "clipboard_changed",
      "clipboard_image_changed", "clipboard_file_list", "audio", "file_op_response", "file_transfer_ack",
      "file_transfer_chunk", "exiting"};
};

}  // namespace brimvale::json
