#include "brimvale/proto/viewer_state.hpp"

#include "brimvale/proto/tables/debug_form.hpp"
#include "brimvale/proto/tables/viewer_state.hpp"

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

template void append_debug_form(std::string&, const HostLockState&);
template void append_debug_form(std::string&, const MonitorInfo&);
template void append_debug_form(std::string&, const MonitorList&);
template void append_debug_form(std::string&, const EncoderInfo&);
template void append_debug_form(std::string&, const CursorImage&);
template void append_debug_form(std::string&, const HostInfo&);
template void append_debug_form(std::string&, const ControlState&);
template void append_debug_form(std::string&, const ControlRequest&);
template void append_debug_form(std::string&, const JoinState&);
template void append_debug_form(std::string&, const HostControlResult&);
template void append_debug_form(std::string&, const ClipboardFileEntry&);
template void append_debug_form(std::string&, const ClipboardFileList&);
template void append_debug_form(std::string&, const CursorShape&);

}  // namespace brimvale::proto
