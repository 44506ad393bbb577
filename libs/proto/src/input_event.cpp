#include "brimvale/proto/input_event.hpp"

namespace brimvale::proto {

InputEvent decode_input_event(std::string_view json) { return json::from_json<InputEvent>(json); }

}  // namespace brimvale::proto
