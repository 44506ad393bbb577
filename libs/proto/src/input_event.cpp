#include "brimvale/proto/input_event.hpp"

#include "brimvale/proto/tables/debug_form.hpp"
#include "brimvale/proto/tables/input_event.hpp"

namespace brimvale::proto {

InputEvent decode_input_event(std::string_view json) { return json::from_json<InputEvent>(json); }

template void append_debug_form(std::string&, const InputEvent&);
template void append_debug_form(std::string&, const KeyCode&);
template void append_debug_form(std::string&, const PointerButton&);
template void append_debug_form(std::string&, const KeyModifiers&);

}  // namespace brimvale::proto
