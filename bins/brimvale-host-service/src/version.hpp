#pragma once

#include <string_view>

#include "brimvale/version.hpp"

namespace brimvale::host_service {

// The version the command line reports.
inline constexpr std::string_view kVersion = kProductVersion;

}  // namespace brimvale::host_service
