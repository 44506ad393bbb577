// The indirect display's placement and layouts on real X servers: a private Xvfb, whose one
// output the registry names as the indirect display, and an Xorg with the dummy driver, whose
// several outputs are monitors of different sizes.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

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

using Origin = std::optional<std::pair<std::int32_t, std::int32_t>>;

// Three monitors side by side; DUMMY1 in the middle is the indirect display.
class SeveralMonitors : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::XorgDummy::available()) GTEST_SKIP() << "needs root and Xorg's dummy driver";
    server_.emplace();
    client_.emplace(server_->name());
    client_->show_output("DUMMY0", 1024, 768, 0, 0);
    client_->show_output("DUMMY1", 800, 600, 1024, 0);
    client_->show_output("DUMMY2", 640, 480, 1824, 0);
    topology_ = platform::make_xrandr_display_topology(server_->name(), std::string("DUMMY1"));
  }
  Origin origin_of(const std::string& output) const {
    const auto settings = topology_->current_settings(output);
    if (!settings) return std::nullopt;
    return std::pair{settings->x, settings->y};
  }
  std::uint32_t width_of(const std::string& output) const {
    const auto settings = topology_->current_settings(output);
    return settings ? settings->width : 0;
  }

  std::optional<testing::XorgDummy> server_;
  std::optional<testing::XClient> client_;
  std::unique_ptr<platform::DisplayTopology> topology_;
};

TEST_F(SeveralMonitors, ThePersistentPrimaryIsTheIndirectDisplayAtTheOriginWithTheOthersToItsRight) {
  EXPECT_FALSE(is_idd_primary_at_origin(*topology_));
  EXPECT_EQ(set_as_persistent_primary(*topology_), "DUMMY1");
  EXPECT_EQ(origin_of("DUMMY1"), (Origin{{0, 0}}));
  EXPECT_EQ(origin_of("DUMMY0"), (Origin{{800, 0}}));
  EXPECT_EQ(origin_of("DUMMY2"), (Origin{{1824, 0}}));
  EXPECT_TRUE(is_idd_primary_at_origin(*topology_));
  const auto primary = topology_->current_settings(std::nullopt);
  ASSERT_TRUE(primary);
  EXPECT_EQ(std::pair(primary->width, primary->height), std::pair(800u, 600u));
}

TEST_F(SeveralMonitors, AMonitorThatWentAwayStaysOffAndTheRestAreLaidOut) {
  client_->turn_off_output("DUMMY0");
  EXPECT_EQ(set_as_persistent_primary(*topology_), "DUMMY1");
  EXPECT_EQ(origin_of("DUMMY1"), (Origin{{0, 0}}));
  EXPECT_EQ(origin_of("DUMMY2"), (Origin{{800, 0}}));
  EXPECT_EQ(origin_of("DUMMY0"), Origin{});
}

TEST_F(SeveralMonitors, AnIndirectDisplayThatWentAwayComesBackInItsPreferredModeAsThePrimary) {
  client_->turn_off_output("DUMMY1");
  EXPECT_EQ(set_as_persistent_primary(*topology_), "DUMMY1");
  // Its preferred mode is the first the output offers, which may be larger than before.
  const auto preferred = topology_->advertised_mode("DUMMY1", 0);
  ASSERT_TRUE(preferred);
  EXPECT_EQ(width_of("DUMMY1"), preferred->width);
  const auto idd_width = static_cast<std::int32_t>(preferred->width);
  EXPECT_EQ(origin_of("DUMMY1"), (Origin{{0, 0}}));
  EXPECT_EQ(origin_of("DUMMY0"), (Origin{{idd_width, 0}}));
  EXPECT_EQ(origin_of("DUMMY2"), (Origin{{idd_width + 1024, 0}}));
  EXPECT_TRUE(is_idd_primary_at_origin(*topology_));
}

TEST_F(SeveralMonitors, TheCaptureStartsMirrorThePrimaryOntoTheIndirectDisplay) {
  place_idd_for_capture(*topology_);
  const auto idd = topology_->current_settings("DUMMY1");
  ASSERT_TRUE(idd);
  // A clone: the indirect display shows the primary's picture, from the origin.
  EXPECT_EQ(std::pair(idd->x, idd->y), std::pair(0, 0));
  EXPECT_EQ(std::pair(idd->width, idd->height), std::pair(1024u, 768u));
}

TEST_F(SeveralMonitors, AModeChangeOnAMonitorAtTheRightAndItsRestore) {
  // The larger mode reaches past the screen's right and bottom edges: the screen must grow.
  client_->add_output_mode("DUMMY2", 1280, 1024);
  const platform::DisplayModeSettings larger{1280, 1024, 60, 32, 1824, 0};
  EXPECT_EQ(topology_->change_display_settings("DUMMY2", larger, 0, 0), platform::kDispChangeSuccessful);
  EXPECT_EQ(width_of("DUMMY2"), 1280u);
  const platform::DisplayModeSettings back{640, 480, 60, 32, 1824, 0};
  EXPECT_EQ(topology_->change_display_settings("DUMMY2", back, 0, 0), platform::kDispChangeSuccessful);
  EXPECT_EQ(width_of("DUMMY2"), 640u);
  EXPECT_EQ(origin_of("DUMMY2"), (Origin{{1824, 0}}));
  EXPECT_EQ(origin_of("DUMMY0"), (Origin{{0, 0}}));
}

}  // namespace
}  // namespace brimvale::capture
