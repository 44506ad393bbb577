#pragma once
// Whether the input desktop is a secure one (the logon or lock screen), where the capture
// loop builds the plain X capture directly. The desktop's name comes from the session
// stand-in of the platform ("Default" or "Winlogon"). Pure; any thread.

#include <optional>
#include <string_view>

namespace brimvale::capture {

// True for any name but "default" in any letter case; false when there is no name (the input
// desktop could not be opened or named).
bool is_secure_input_desktop(std::optional<std::string_view> input_desktop_name) noexcept;

}  // namespace brimvale::capture
