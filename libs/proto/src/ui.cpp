#include "brimvale/proto/ui.hpp"

#include "brimvale/proto/tables/debug_form.hpp"
#include "brimvale/proto/tables/ui.hpp"

namespace brimvale::proto {

std::size_t deserialize_ui_bound_tag(json::TextReader& reader) {
  constexpr auto& names = json::Enum<UiBound>::names;
  return reader.read_identifier(names.data(), names.size(), -1);
}

template <>
UiBound decode<UiBound>(std::string_view text) {
  return json::from_json<UiBound>(text);
}
template <>
UiEvent decode<UiEvent>(std::string_view text) {
  return json::from_json<UiEvent>(text);
}

std::string encode(const UiBound& request) { return json::to_json(request); }
std::string encode(const UiEvent& event) { return json::to_json(event); }

template void append_debug_form(std::string&, const UiEvent&);
template void append_debug_form(std::string&, const CodeSessionPhase&);
template void append_debug_form(std::string&, const SessionMode&);

}  // namespace brimvale::proto
