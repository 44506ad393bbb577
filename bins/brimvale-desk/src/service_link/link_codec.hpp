#pragma once
// The JSON of the ui pipe as the desk writes and reads it: the desk writes Hello and UiBound,
// reads HelloAck and UiEvent. The message types and their tables are the shared ones of
// brimvale/proto; this is the desk's narrow entry to them.
//
// Writers give compact JSON with absent optional fields left out and cannot fail. Readers are
// strict: any order of members, unknown members skipped, a second "kind" or field refused,
// 127 levels of nesting at most, only blanks after the object; a failure is a DecodeError
// (json::JsonError: its text is the message, plus " at line L column C" where a position
// applies). The text forms never show a password. Pure; any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "brimvale/base/json/error.hpp"
#include "brimvale/proto/hello.hpp"
#include "brimvale/proto/ui.hpp"

namespace brimvale::desk {

using DecodeError = json::JsonError;

// The protocol version the desk announces in its one Hello.
inline constexpr std::uint32_t kUiProtocolVersion = proto::kPipeProtocolVersion;

// The desk's one Hello: ui at kUiProtocolVersion.
proto::Hello ui_hello();

std::string serialize_hello(const proto::Hello& hello);
std::string serialize_ui_bound(const proto::UiBound& request);
// Throw DecodeError.
proto::HelloAck deserialize_hello_ack(std::string_view payload);
proto::UiEvent deserialize_ui_event(std::string_view payload);

// Diagnostic text forms: "Ok", "VersionMismatch { service_version: 5 }", "Pong",
// "Status { connected_to_relay: true, ... }"; a present password shows as a fixed mask.
std::string hello_ack_debug_text(const proto::HelloAck& ack);
std::string ui_event_debug_text(const proto::UiEvent& event);

}  // namespace brimvale::desk
