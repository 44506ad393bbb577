#include "brimvale/proto/host_control.hpp"

#include "brimvale/proto/tables/debug_form.hpp"
#include "brimvale/proto/tables/host_control.hpp"

namespace brimvale::proto {

std::string_view host_control_tag(const HostControlCmd& cmd) { return json::Enum<HostControlCmd>::names[cmd.index()]; }

void serialize_stream_quality(json::Writer& w, StreamQuality quality) {
  w.key("quality");
  json::Codec<StreamQuality>::write(w, quality);
}

void serialize_system_panel(json::Writer& w, SystemPanel panel) {
  w.key("panel");
  json::Codec<SystemPanel>::write(w, panel);
}

StreamQuality deserialize_stream_quality(const json::Content& value) { return json::from_content<StreamQuality>(value); }

template void append_debug_form(std::string&, const HostControlCmd&);
template void append_debug_form(std::string&, const StreamQuality&);
template void append_debug_form(std::string&, const SystemPanel&);
template void append_debug_form(std::string&, const DisplayMode&);

}  // namespace brimvale::proto
