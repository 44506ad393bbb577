#pragma once
// A sysfs tree for tests, as the kernel lays it out. Removed with its folder.

#include <filesystem>
#include <string>

#include "brimvale/testing/temp_dir.hpp"
#include "brimvale/testing/test_files.hpp"

namespace brimvale::testing {

// A sysfs tree laid out as the kernel lays it: class/drm entries are links into the device
// tree, a card's driver is a link to the driver's folder, a module may state its version.
class SysfsTree {
 public:
  void add_pci_card(const std::string& card, const std::string& pci_address, const std::string& vendor,
                    const std::string& device, const std::string& driver) {
    const std::filesystem::path device_dir = root() / "devices/pci0000:00" / pci_address;
    put_file(device_dir / "vendor", vendor + "\n");
    put_file(device_dir / "device", device + "\n");
    std::filesystem::create_directories(device_dir / "drm" / card);
    if (!driver.empty()) {
      std::filesystem::create_directories(root() / "bus/pci/drivers" / driver);
      std::filesystem::create_symlink(std::filesystem::relative(root() / "bus/pci/drivers" / driver, device_dir), device_dir / "driver");
    }
    std::filesystem::create_symlink(device_dir, device_dir / "drm" / card / "device");
    link_class_entry(card, device_dir / "drm" / card);
  }
  void add_platform_card(const std::string& card, const std::string& driver) {
    const std::filesystem::path device_dir = root() / "devices/platform/simple-framebuffer.0";
    std::filesystem::create_directories(device_dir / "drm" / card);
    std::filesystem::create_directories(root() / "bus/platform/drivers" / driver);
    std::filesystem::create_symlink(root() / "bus/platform/drivers" / driver, device_dir / "driver");
    std::filesystem::create_symlink(device_dir, device_dir / "drm" / card / "device");
    link_class_entry(card, device_dir / "drm" / card);
  }
  void add_class_entry_only(const std::string& name) {
    std::filesystem::create_directories(root() / "devices/virtual/drm" / name);
    link_class_entry(name, root() / "devices/virtual/drm" / name);
  }
  void set_module_version(const std::string& driver, const std::string& version) {
    put_file(root() / "module" / driver / "version", version + "\n");
  }
  const std::filesystem::path& root() const { return dir_.path(); }

 private:
  void link_class_entry(const std::string& name, const std::filesystem::path& target) {
    std::filesystem::create_directories(root() / "class/drm");
    std::filesystem::create_symlink(target, root() / "class/drm" / name);
  }
  TempDir dir_{"brimvale-sysfs"};
};

}  // namespace brimvale::testing
