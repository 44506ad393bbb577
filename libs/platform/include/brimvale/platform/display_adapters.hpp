#pragma once
// The machine's display adapters as the kernel lists them: every DRM card under
// <sysfs>/class/drm, with its PCI vendor and device ids and the driver bound to it. Reads
// files only; any thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace brimvale::platform {

inline constexpr std::string_view kDefaultSysfsRoot = "/sys";

struct DisplayAdapter {
  std::string card;            // "card0"
  std::uint16_t vendor_id = 0;  // PCI ids; 0 for an adapter that is no PCI device
  std::uint16_t device_id = 0;
  std::string driver;          // the bound driver's name ("i915", "virtio_gpu"); empty when none
  std::string driver_version;  // the driver module's version; empty when it states none
  bool operator==(const DisplayAdapter&) const = default;
};

// The cards in name order (card0, card1, … card10). Connectors (card0-HDMI-A-1) and render
// nodes are not adapters. A missing or unreadable tree gives none; a card whose files cannot
// be read keeps what could be.
std::vector<DisplayAdapter> list_display_adapters(const std::filesystem::path& sysfs_root);

// One line naming the adapter for people: "NVIDIA [10de:2204] (nvidia)", "firmware
// framebuffer (simple-framebuffer)" for one that is no PCI device, the vendor's id where its name is not known.
std::string describe_display_adapter(const DisplayAdapter& adapter);

}  // namespace brimvale::platform
