#pragma once
// An operating-system error as the programs show it: "<system message> (os error <code>)",
// for example "Permission denied (os error 13)". Pure; any thread.

#include <string>
#include <system_error>

namespace brimvale {

// The text of an errno value.
std::string os_error_text(int error_number);

// The text of an error code: its own message and value.
std::string os_error_text(const std::error_code& error);

}  // namespace brimvale
