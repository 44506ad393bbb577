#pragma once
// How the service provides capture: which capture-agent supervision the service body runs.

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

namespace brimvale::host_service::win {

enum class SpawnMode : std::uint8_t {
  Disabled = 0,            // no capture-agent supervisor
  Local = 1,               // the agent as an ordinary child process in the caller's session
  WtsSession = 2,          // the agent in the active user session
  CaptureAgentBroker = 3,  // the agent in the console session, SYSTEM before logon
};

// The name log lines show: "Disabled", "Local", "WtsSession", "CaptureAgentBroker".
constexpr std::string_view spawn_mode_name(SpawnMode mode) {
  switch (mode) {
    case SpawnMode::Disabled: return "Disabled";
    case SpawnMode::Local: return "Local";
    case SpawnMode::WtsSession: return "WtsSession";
    case SpawnMode::CaptureAgentBroker: return "CaptureAgentBroker";
  }
  return "Disabled";
}

}  // namespace brimvale::host_service::win

template <>
struct fmt::formatter<brimvale::host_service::win::SpawnMode> : fmt::formatter<std::string_view> {
  auto format(brimvale::host_service::win::SpawnMode mode, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(brimvale::host_service::win::spawn_mode_name(mode), ctx);
  }
};
