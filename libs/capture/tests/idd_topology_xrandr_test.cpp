// The placement at capture start on a real X server: the XRandR topology of a private Xvfb,
// whose one output the registry names as the indirect display.

#include <gtest/gtest.h>

#include <string>

#include "brimvale/capture/idd_topology.hpp"
#include "brimvale/platform/display_topology.hpp"
#include "brimvale/testing/xvfb.hpp"

namespace brimvale::capture {
namespace {

TEST(IddTopologyXrandr, TheServersOutputAtTheOriginIsLeftAlone) {
  testing::Xvfb server(800, 600);
  const auto plain = platform::make_xrandr_display_topology(server.name(), std::nullopt);
  const auto devices = plain->display_devices();
  ASSERT_FALSE(devices.empty());
  const std::string output = devices.front().device_name;
  const auto primary = plain->current_settings(std::nullopt);
  ASSERT_TRUE(primary.has_value());
  EXPECT_EQ(primary->width, 800u);
  EXPECT_EQ(primary->height, 600u);
  EXPECT_EQ(primary->x, 0);
  // Without a named output there is no indirect display to find.
  EXPECT_THROW((void)find_idd_device_name(*plain), Error);

  const auto marked = platform::make_xrandr_display_topology(server.name(), output);
  EXPECT_EQ(find_idd_device_name(*marked), output);
  EXPECT_TRUE(is_idd_primary_at_origin(*marked));
  place_idd_for_capture(*marked);  // nothing to change
  EXPECT_EQ(marked->current_settings(output), primary);
}

}  // namespace
}  // namespace brimvale::capture
