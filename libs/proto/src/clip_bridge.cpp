#include "brimvale/proto/clip_bridge.hpp"

#include "brimvale/proto/tables/clip_bridge.hpp"
#include "brimvale/proto/tables/debug_form.hpp"

namespace brimvale::proto {

std::size_t deserialize_clip_bridge_identifiers(json::TextReader& reader) {
  constexpr auto& names = json::Enum<ClipboardBridgeEvent>::names;
  return reader.read_identifier(names.data(), names.size(), -1);
}

template <>
ClipboardBridgeEvent decode<ClipboardBridgeEvent>(std::string_view text) {
  return json::from_json<ClipboardBridgeEvent>(text);
}
template <>
ClipboardBridgeCommand decode<ClipboardBridgeCommand>(std::string_view text) {
  return json::from_json<ClipboardBridgeCommand>(text);
}

std::string encode(const ClipboardBridgeEvent& event) { return json::to_json(event); }
std::string encode(const ClipboardBridgeCommand& command) { return json::to_json(command); }

template void append_debug_form(std::string&, const ClipboardBridgeEvent&);
template void append_debug_form(std::string&, const ClipboardBridgeCommand&);

}  // namespace brimvale::proto
