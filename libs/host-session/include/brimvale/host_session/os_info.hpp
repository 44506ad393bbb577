#pragma once
// What kind of machine the viewer is connected to: the system family and edition with its
// release, the build number, and whether a wireless adapter is present. On a Windows-shaped
// registry the version values decide; where the registry has none (a Linux machine) the
// family and edition come from os-release. Never fails: what cannot be read is left empty.
// Blocking (file and registry reads); call it from a thread that may block.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "brimvale/proto/viewer_state.hpp"

namespace brimvale::platform {
class Registry;
}

namespace brimvale::host_session {

inline constexpr std::string_view kOsInfoLogTarget = "brimvale_host_session::os_info";
inline constexpr std::string_view kWindowsVersionKey = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

struct HostInfoSources {
  // The registry holding the version key; nullptr: none, as on a machine without one.
  const platform::Registry* registry = nullptr;
  // Read when the version key cannot be opened.
  std::filesystem::path os_release = "/etc/os-release";
  // Whether a wireless adapter is present; empty: one is looked for under /sys/class/net.
  std::function<bool()> has_wifi;
};

proto::HostInfo detect_host_info(const HostInfoSources& sources);

// The build number as stored: white space trimmed, an optional '+', decimal digits only and no
// overflow of 32 bits; anything else (missing digits, a dot, a minus sign) is 0.
std::uint32_t parse_build_number(std::string_view text) noexcept;
// "Windows 11 Pro 23H2": the family by build (22000 and up: Windows 11), the edition's name
// (an unknown edition as it stands) and the release, empty parts left out.
std::string windows_version_line(std::uint32_t build, std::string_view edition, std::string_view release);

// The family and edition from an os-release document: `version` is NAME, VARIANT and
// VERSION_ID joined (PRETTY_NAME when NAME is missing), `edition` is VARIANT; quotes and
// escapes are undone as the format defines. `os` is "linux", `build` 0.
proto::HostInfo host_info_from_os_release(std::string_view document);

}  // namespace brimvale::host_session
