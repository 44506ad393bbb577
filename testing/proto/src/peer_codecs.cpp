#include "brimvale/testing/proto/peer_codecs.hpp"

#include "brimvale/proto/tables/file_stream.hpp"
#include "brimvale/proto/tables/input_event.hpp"
#include "brimvale/proto/tables/relay.hpp"
#include "brimvale/proto/tables/viewer_state.hpp"

namespace brimvale::proto::peer {

std::string encode(const InputEvent& event) { return json::to_json(event); }
std::string encode(const FileStreamClient& msg) { return json::to_json(msg); }
FileStreamServer decode_file_stream_server(std::string_view json) { return json::from_json<FileStreamServer>(json); }

HostLockState decode_host_lock_state(std::string_view json) { return json::from_json<HostLockState>(json); }
MonitorList decode_monitor_list(std::string_view json) { return json::from_json<MonitorList>(json); }
EncoderInfo decode_encoder_info(std::string_view json) { return json::from_json<EncoderInfo>(json); }
CursorImage decode_cursor_image(std::string_view json) { return json::from_json<CursorImage>(json); }
HostInfo decode_host_info(std::string_view json) { return json::from_json<HostInfo>(json); }
ClipboardFileList decode_clipboard_file_list(std::string_view json) {
  return json::from_json<ClipboardFileList>(json);
}
ControlState decode_control_state(std::string_view json) { return json::from_json<ControlState>(json); }
ControlRequest decode_control_request(std::string_view json) { return json::from_json<ControlRequest>(json); }
JoinState decode_join_state(std::string_view json) { return json::from_json<JoinState>(json); }
HostControlResult decode_host_control_result(std::string_view json) {
  return json::from_json<HostControlResult>(json);
}

std::string encode(const RelayHello& hello) { return json::to_json(hello); }
RelayRequest decode_relay_request(std::string_view json) { return json::from_json<RelayRequest>(json); }

}  // namespace brimvale::proto::peer
