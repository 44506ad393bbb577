#include "win/state/service_state.hpp"

namespace brimvale::host_service {

std::string encode_service_state(const ServiceState& state) { return json::to_json_pretty(state); }

ServiceState decode_service_state(std::string_view text) { return json::from_json<ServiceState>(text); }

}  // namespace brimvale::host_service
