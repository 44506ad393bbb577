#include "brimvale/proto/clip_bridge.hpp"

namespace brimvale::proto {

std::size_t deserialize_clip_bridge_identifiers(json::TextReader& reader) {
  constexpr auto& names = json::Enum<ClipboardBridgeEvent>::names;
  return reader.read_identifier(names.data(), names.size(), -1);
}

}  // namespace brimvale::proto
