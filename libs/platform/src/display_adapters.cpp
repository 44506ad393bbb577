#include "brimvale/platform/display_adapters.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "brimvale/base/file_io.hpp"

namespace brimvale::platform {
namespace {

// "card" and digits only: "card0-HDMI-A-1" is a connector, "renderD128" a render node.
std::optional<unsigned> card_number(std::string_view name) {
  constexpr std::string_view kPrefix = "card";
  if (name.size() <= kPrefix.size() || name.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  const std::string_view digits = name.substr(kPrefix.size());
  unsigned number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

std::string trimmed_file(const std::filesystem::path& path) {
  try {
    std::string text = read_file(path);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  } catch (const std::exception&) {
    return {};
  }
}

// sysfs writes PCI ids as "0x10de".
std::uint16_t pci_id(const std::filesystem::path& path) {
  const std::string owned = trimmed_file(path);
  std::string_view text = owned;
  if (text.substr(0, 2) == "0x") text.remove_prefix(2);
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc() || end != text.data() + text.size() || value > 0xffff) return 0;
  return static_cast<std::uint16_t>(value);
}

constexpr std::array<std::pair<std::uint16_t, std::string_view>, 10> kVendorNames{{
    {0x10de, "NVIDIA"},
    {0x1002, "AMD"},
    {0x8086, "Intel"},
    {0x1af4, "Red Hat VirtIO"},
    {0x1b36, "Red Hat QXL"},
    {0x1234, "QEMU"},
    {0x15ad, "VMware"},
    {0x80ee, "VirtualBox"},
    {0x1414, "Microsoft Hyper-V"},
    {0x1013, "Cirrus Logic"},
}};

}  // namespace

std::vector<DisplayAdapter> list_display_adapters(const std::filesystem::path& sysfs_root) {
  std::vector<std::pair<unsigned, DisplayAdapter>> found;
  std::error_code ec;
  std::filesystem::directory_iterator cards(sysfs_root / "class" / "drm", ec);
  if (ec) return {};
  for (const auto& entry : cards) {
    const std::string name = entry.path().filename().string();
    const auto number = card_number(name);
    if (!number) continue;
    const auto device = entry.path() / "device";
    DisplayAdapter adapter;
    adapter.card = name;
    adapter.vendor_id = pci_id(device / "vendor");
    adapter.device_id = pci_id(device / "device");
    std::error_code link_error;
    const auto driver = std::filesystem::read_symlink(device / "driver", link_error);
    if (!link_error) {
      adapter.driver = driver.filename().string();
      adapter.driver_version = trimmed_file(sysfs_root / "module" / adapter.driver / "version");
    }
    found.emplace_back(*number, std::move(adapter));
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<DisplayAdapter> adapters;
  adapters.reserve(found.size());
  for (auto& [number, adapter] : found) adapters.push_back(std::move(adapter));
  return adapters;
}

std::string describe_display_adapter(const DisplayAdapter& adapter) {
  const std::string driver = adapter.driver.empty() ? std::string("no driver") : adapter.driver;
  if (adapter.vendor_id == 0) return fmt::format("firmware framebuffer ({})", driver);
  const auto known = std::find_if(kVendorNames.begin(), kVendorNames.end(),
                                  [&](const auto& row) { return row.first == adapter.vendor_id; });
  const std::string vendor =
      known != kVendorNames.end() ? std::string(known->second) : fmt::format("PCI vendor {:04x}", adapter.vendor_id);
  return fmt::format("{} [{:04x}:{:04x}] ({})", vendor, adapter.vendor_id, adapter.device_id, driver);
}

}  // namespace brimvale::platform
