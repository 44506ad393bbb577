#pragma once

#include <string_view>

namespace brimvale::host_engine {

// Every log line of the engine (relay connection, writer, reader) carries this target.
inline constexpr std::string_view kEngineLogTarget = "brimvale_host_engine";

}  // namespace brimvale::host_engine
