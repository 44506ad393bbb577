#include "brimvale/platform/display_adapters.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "brimvale/testing/sysfs_tree.hpp"
#include "brimvale/testing/temp_dir.hpp"

namespace brimvale::platform {
namespace {

using testing::SysfsTree;

TEST(DisplayAdapters, CardsComeFromTheKernelsDrmClassWithTheirPciIdsAndDriver) {
  SysfsTree sysfs;
  sysfs.add_pci_card("card10", "0000:03:00.0", "0x1af4", "0x0010", "virtio_gpu");
  sysfs.add_pci_card("card1", "0000:01:00.0", "0x10de", "0x2204", "nvidia");
  sysfs.set_module_version("nvidia", "535.183.01");
  sysfs.add_pci_card("card2", "0000:02:00.0", "0x1d0f", "0xabcd", "");
  sysfs.add_platform_card("card0", "simple-framebuffer");
  // Connectors and render nodes sit beside the cards and are not adapters.
  sysfs.add_class_entry_only("card1-HDMI-A-1");
  sysfs.add_class_entry_only("renderD128");
  sysfs.add_class_entry_only("version");

  const auto adapters = list_display_adapters(sysfs.root());
  const std::vector<DisplayAdapter> expected = {
      {"card0", 0, 0, "simple-framebuffer", ""},
      {"card1", 0x10de, 0x2204, "nvidia", "535.183.01"},
      {"card2", 0x1d0f, 0xabcd, "", ""},
      {"card10", 0x1af4, 0x0010, "virtio_gpu", ""},
  };
  EXPECT_EQ(adapters, expected);

  std::vector<std::string> described;
  for (const auto& adapter : adapters) described.push_back(describe_display_adapter(adapter));
  EXPECT_EQ(described, (std::vector<std::string>{"firmware framebuffer (simple-framebuffer)", "NVIDIA [10de:2204] (nvidia)",
                                                 "PCI vendor 1d0f [1d0f:abcd] (no driver)",
                                                 "Red Hat VirtIO [1af4:0010] (virtio_gpu)"}));
}

TEST(DisplayAdapters, AMissingTreeListsNone) {
  testing::TempDir empty{"brimvale-sysfs"};
  EXPECT_TRUE(list_display_adapters(empty.path()).empty());
  EXPECT_TRUE(list_display_adapters(empty.path() / "absent").empty());
}

}  // namespace
}  // namespace brimvale::platform
