#pragma once
// The log target of the service's pipe servers (the desk-app, agent and audio pipes).

#include <string_view>

namespace brimvale::host_service::win::pipe {

inline constexpr std::string_view kLogTarget = "brimvale_host_service::win::pipe";

}  // namespace brimvale::host_service::win::pipe
