#pragma once
// Which H.264 encoder this host would use and why, for support staff: the display adapters the
// registry and the kernel list, every candidate's probe result, one verdict sentence and, when a driver
// problem is likely, a hint for the user. Blocking (it opens test encoders and reads the
// registry): run it on a blocking pool, never on a runtime worker. Any thread.

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brimvale/codec/h264_encoder.hpp"

namespace brimvale::platform {
class Registry;
}

namespace brimvale::codec {

inline constexpr std::string_view kDiagnosticsLogTarget = "brimvale_host_session::diagnostics";
// The display adapters' class key; each adapter is a subkey named by four digits.
inline constexpr std::string_view kDisplayClassKey =
    "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}";
// Lower-case parts of an adapter description that mark it virtual or basic, in test order.
inline constexpr std::array<std::string_view, 10> kVirtualAdapterMarkers{
    "hyper-v", "basic render", "basic display", "microsoft remote display", "citrix",
    "vmware svga", "virtualbox", "parsec", "ddvirtual", "idd"};
// The kernel drivers of virtual or firmware-only adapters; a kernel-listed adapter's
// description ends with its driver in parentheses, so these mark it virtual the same way.
inline constexpr std::array<std::string_view, 10> kVirtualDrmDrivers{
    "(virtio_gpu)", "(qxl)", "(bochs", "(cirrus", "(vmwgfx)", "(vboxvideo)", "(hyperv_drm)",
    "(simple-framebuffer)", "(efi-framebuffer)", "(vkms)"};
inline constexpr std::string_view kDriverHint =
    "A hardware H.264 encoder is available in this build but did not open on this host. Your GPU driver may be "
    "outdated, or this GPU may not support hardware H.264 encoding. Updating the GPU driver from the vendor "
    "(NVIDIA / AMD / Intel) may enable hardware encoding. (This is a heuristic and may not be 100% accurate.)";

struct GpuInfo {
  std::string name;            // DriverDesc
  std::string driver_version;  // empty when missing
  std::string driver_date;     // empty when missing
  bool operator==(const GpuInfo&) const = default;
};

struct EncoderCandidateReport {
  std::string name;
  bool hardware = false;
  bool present_in_build = false;
  bool opened = false;
  std::string detail;
  bool operator==(const EncoderCandidateReport&) const = default;
};

struct EncoderDiagnostics {
  std::string selected;  // the first candidate that opened; empty when none did
  bool hardware = false;
  std::vector<GpuInfo> gpus;
  std::vector<EncoderCandidateReport> encoders;  // candidate order
  std::string verdict;
  bool needs_attention = false;  // exactly when driver_hint is present
  std::optional<std::string> driver_hint;
  bool operator==(const EncoderDiagnostics&) const = default;
};

struct EncoderDiagnosticsSources {
  // The candidate probe; empty: probe_encoder_candidates.
  std::function<std::vector<EncoderProbeRow>()> probe;
  // Where the display adapters are listed: the registry's display class (nullptr: none there)
  // and the kernel's DRM cards under this sysfs root (none: not read).
  const platform::Registry* registry = nullptr;
  std::optional<std::filesystem::path> sysfs_root;
};

EncoderDiagnostics collect_encoder_diagnostics(const EncoderDiagnosticsSources& sources);

// The report of given probe rows and adapters. Pure.
EncoderDiagnostics diagnose_encoders(const std::vector<EncoderProbeRow>& rows, std::vector<GpuInfo> gpus);

// The adapters under kDisplayClassKey, in enumeration order: subkeys named by exactly four ASCII
// digits that have a DriverDesc text. An unreadable class key gives none (logged at debug).
std::vector<GpuInfo> read_display_adapters(const platform::Registry& registry);

// The kernel's DRM cards under `sysfs_root`, described as "NVIDIA [10de:2204] (nvidia)", with the
// driver module's version; no date.
std::vector<GpuInfo> read_drm_display_adapters(const std::filesystem::path& sysfs_root);

// Every adapter's description (ASCII letters lower-cased) holds a virtual marker or names a
// virtual driver; true for none.
bool all_adapters_virtual(const std::vector<GpuInfo>& gpus);

}  // namespace brimvale::codec
