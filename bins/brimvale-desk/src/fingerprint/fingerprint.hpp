#pragma once
// The fingerprint that identifies this computer to the conductor when it is registered.

#include <string>
#include <string_view>

#include "brimvale/platform/machine_identity.hpp"

namespace brimvale::desk {

inline constexpr std::string_view kFingerprintLogTarget = "brimvale_desk_lib::fingerprint";

// Lower-case hex SHA-256 of the machine GUID with surrounding white space removed (case kept);
// when the GUID cannot be read, a warning and a fresh random UUID (a new one each call).
std::string desk_machine_fingerprint(const platform::MachineGuidSource& source);

}  // namespace brimvale::desk
