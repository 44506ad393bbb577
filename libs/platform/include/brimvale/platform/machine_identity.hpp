#pragma once
// The machine's identity as Windows gives it: the machine GUID and the NetBIOS computer
// name. Blocking (short file reads); any thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "brimvale/platform/environment.hpp"
#include "brimvale/platform/registry.hpp"

namespace brimvale::platform {

inline constexpr std::string_view kCryptographyKey = "HKLM\\SOFTWARE\\Microsoft\\Cryptography";
inline constexpr std::string_view kMachineGuidValue = "MachineGuid";
inline constexpr const char* kDefaultMachineIdFile = "/etc/machine-id";
// NetBIOS names are at most 15 characters.
inline constexpr std::size_t kNetbiosNameMaxChars = 15;

// Where the machine GUID comes from (the Host gives the machine's own).
struct MachineGuidSource {
  Registry registry;                                          // the registry stand-in
  std::filesystem::path machine_id_file = kDefaultMachineIdFile;  // the fallback: the systemd machine id
};

// The machine GUID: the `MachineGuid` value of HKLM\SOFTWARE\Microsoft\Cryptography when it
// is REG_SZ or REG_EXPAND_SZ (its text as stored, trailing NULs removed); else the machine
// id file's 32 hex digits as a lower-case GUID (8-4-4-4-12). Throws Error naming the reason
// when neither can be had.
std::string read_machine_guid(const MachineGuidSource& source);

// The NetBIOS-style computer name derived from the host name: its first label, upper case,
// cut to 15 characters. nullopt when the host name cannot be had or is empty.
std::optional<std::string> netbios_computer_name();
// The same derivation from a given host name.
std::string netbios_name_from_host_name(std::string_view host_name);

// Where the host name's NetBIOS form comes from (netbios_computer_name on a real machine).
using HostNameSource = std::function<std::optional<std::string>()>;

// The computer name as Windows gives it to a program: COMPUTERNAME of `env` when it is set and
// valid UTF-8 (as it stands); where nothing sets that variable (any Linux machine), the NetBIOS
// form of the host name from `host_name`. nullopt when neither names the machine.
std::optional<std::string> computer_name(const Environment& env, const HostNameSource& host_name);

}  // namespace brimvale::platform
