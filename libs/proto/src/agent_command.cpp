#include "brimvale/proto/agent_command.hpp"

#include <ostream>

#include "brimvale/proto/tables/agent_command.hpp"
#include "brimvale/proto/tables/debug_form.hpp"

namespace brimvale::proto {

template <>
AgentBound decode<AgentBound>(std::string_view text) {
  return json::from_json<AgentBound>(text);
}

std::string encode(const AgentBound& command) { return json::to_json(command); }

template void append_debug_form(std::string&, const AgentBound&);

void PrintTo(const AgentBound& command, std::ostream* out) { *out << debug_form(command); }

}  // namespace brimvale::proto
