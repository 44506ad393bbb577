#pragma once
// The log target of the desk shell's lines: the desk app's own.

#include <string_view>

namespace brimvale::desk {

inline constexpr std::string_view kShellLogTarget = "brimvale_desk_lib";

}  // namespace brimvale::desk
