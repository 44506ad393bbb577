#pragma once
// The computer's identity as the service presents it: the machine fingerprint sent to the
// conductor and the relay, and the computer name used as display name and in diagnostics.
// Both are short blocking calls (a registry file read at most); they never fail.

#include <optional>
#include <string>
#include <string_view>

#include "brimvale/platform/environment.hpp"
#include "brimvale/platform/machine_identity.hpp"

namespace brimvale::host_service {

inline constexpr std::string_view kBootstrapLogTarget = "brimvale_host_service::win::bootstrap";

// 64 lower-case hex digits: SHA-256 of the trimmed machine GUID, or, when it cannot be
// read (logged as a WARN), of "gfhost:" and COMPUTERNAME of `env` ("unknown" when unset or
// not UTF-8).
std::string machine_fingerprint(const platform::MachineGuidSource& source, const platform::Environment& env);

// The NetBIOS computer name, trimmed; nullopt when it is unknown or blank.
std::optional<std::string> read_computer_name();
// The same cleaning of a raw name as the system gives it (bad UTF-8 replaced, trimmed,
// blank = nothing).
std::optional<std::string> computer_name_from(const std::optional<std::string>& raw);

// The display name sent with the install exchange: `computer_name` (read_computer_name()),
// else COMPUTERNAME of `env` when set and valid UTF-8 (unchanged), else "Brimvale Host".
std::string exchange_display_name(const std::optional<std::string>& computer_name, const platform::Environment& env);

}  // namespace brimvale::host_service
