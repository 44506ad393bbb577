#pragma once
// The viewer's and the relay's side of the messages the host exchanges with them: encoders
// of what the host reads and decoders of what the host writes. Same JSON forms as the host's
// codecs (one table per type). Decoders throw json::JsonError; encoders cannot fail. Pure
// functions, callable from any thread.

#include <string>
#include <string_view>

#include "brimvale/proto/file_stream.hpp"
#include "brimvale/proto/input_event.hpp"
#include "brimvale/proto/relay.hpp"
#include "brimvale/proto/viewer_state.hpp"

namespace brimvale::proto::peer {

// ---- viewer

std::string encode(const InputEvent& event);
std::string encode(const FileStreamClient& msg);
FileStreamServer decode_file_stream_server(std::string_view json);

HostLockState decode_host_lock_state(std::string_view json);
MonitorList decode_monitor_list(std::string_view json);
EncoderInfo decode_encoder_info(std::string_view json);
CursorImage decode_cursor_image(std::string_view json);
HostInfo decode_host_info(std::string_view json);
ClipboardFileList decode_clipboard_file_list(std::string_view json);
ControlState decode_control_state(std::string_view json);
ControlRequest decode_control_request(std::string_view json);
JoinState decode_join_state(std::string_view json);
HostControlResult decode_host_control_result(std::string_view json);

// ---- relay

std::string encode(const RelayHello& hello);
RelayRequest decode_relay_request(std::string_view json);

}  // namespace brimvale::proto::peer
