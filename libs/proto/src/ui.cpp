#include "brimvale/proto/ui.hpp"

namespace brimvale::proto {

std::size_t deserialize_ui_bound_tag(json::TextReader& reader) {
  constexpr auto& names = json::Enum<UiBound>::names;
  return reader.read_identifier(names.data(), names.size(), -1);
}

}  // namespace brimvale::proto
