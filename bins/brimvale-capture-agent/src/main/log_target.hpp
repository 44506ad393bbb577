#pragma once

#include <string_view>

namespace brimvale::capture_agent {

// The target of every log line of the agent's core.
inline constexpr std::string_view kAgentLogTarget = "brimvale_capture_agent";

}  // namespace brimvale::capture_agent
