#include "brimvale/proto/viewer_state.hpp"

namespace brimvale::proto {

std::string encode(const HostLockState& v) { return json::to_json(v); }
std::string encode(const MonitorList& v) { return json::to_json(v); }
std::string encode(const EncoderInfo& v) { return json::to_json(v); }
std::string encode(const CursorImage& v) { return json::to_json(v); }
std::string encode(const HostInfo& v) { return json::to_json(v); }
std::string encode(const ClipboardFileList& v) { return json::to_json(v); }
std::string encode(const ControlState& v) { return json::to_json(v); }
std::string encode(const ControlRequest& v) { return json::to_json(v); }
std::string encode(const JoinState& v) { return json::to_json(v); }
std::string encode(const HostControlResult& v) { return json::to_json(v); }

}  // namespace brimvale::proto
