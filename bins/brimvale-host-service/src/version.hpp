#pragma once

#include <string_view>

namespace brimvale::host_service {

// The version the command line reports.
inline constexpr std::string_view kVersion = "0.7.7";

}  // namespace brimvale::host_service
