// Monitor enumeration over XRandR on a private Xvfb (its one output plus RandR monitors that
// the test defines), and the pure parts: mode order and EDID names.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "brimvale/capture/monitors.hpp"
#include "brimvale/testing/error_text.hpp"
#include "brimvale/testing/xvfb.hpp"

namespace brimvale::proto {
// Readable failures.
void PrintTo(const DisplayMode& m, std::ostream* os) { *os << m.width << "x" << m.height; }
void PrintTo(const MonitorInfo& m, std::ostream* os) {
  *os << "{" << m.id << " \"" << m.name << "\" " << m.width << "x" << m.height << (m.is_primary ? " primary" : "")
      << (m.is_selected ? " selected" : "") << " modes";
  for (const auto& mode : m.available_modes) *os << " " << mode.width << "x" << mode.height;
  *os << "}";
}
}  // namespace brimvale::proto

namespace brimvale::capture {
namespace {

using brimvale::testing::error_text;
using proto::DisplayMode;
using proto::MonitorInfo;
using brimvale::testing::XClient;
using brimvale::testing::Xvfb;

MonitorInfo monitor(std::string id, std::uint32_t width, std::uint32_t height, bool primary,
                    std::vector<DisplayMode> modes) {
  MonitorInfo m;
  m.id = std::move(id);
  m.width = width;
  m.height = height;
  m.is_primary = primary;
  m.available_modes = std::move(modes);
  return m;
}

TEST(MonitorEnumeration, ModesAreDistinctAndLargestFirst) {
  struct Case {
    const char* what;
    std::vector<DisplayMode> given;
    std::vector<DisplayMode> expected;
  };
  const std::vector<Case> cases = {
      {"refresh variants of one size",
       {{1920, 1080}, {2560, 1440}, {1920, 1080}, {1280, 1024}},
       {{2560, 1440}, {1920, 1080}, {1280, 1024}}},
      {"equal pixel count: wider first", {{1440, 1000}, {1600, 900}}, {{1600, 900}, {1440, 1000}}},
      {"zero sizes are never listed", {{0, 768}, {1024, 0}, {800, 600}}, {{800, 600}}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sort_display_modes(c.given), c.expected) << c.what;
  }
}

TEST(MonitorEnumeration, EdidMonitorName) {
  std::vector<unsigned char> edid(128, 0);
  const unsigned char header[8] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
  std::copy(std::begin(header), std::end(header), edid.begin());
  // Second descriptor (byte 72): the monitor name, ended by a line feed and blank padding.
  const unsigned char name[] = {0, 0, 0, 0xfc, 0, 'D', 'E', 'L', 'L', ' ', 'U', '2', '7', '\n', ' ', ' ', ' ', ' '};
  std::copy(std::begin(name), std::end(name), edid.begin() + 72);
  EXPECT_EQ(edid_monitor_name(edid), "DELL U27");

  std::vector<unsigned char> no_name = edid;
  no_name[72 + 3] = 0xfe;  // some other text descriptor
  EXPECT_EQ(edid_monitor_name(no_name), "");
  std::vector<unsigned char> not_edid = edid;
  not_edid[0] = 0x42;
  EXPECT_EQ(edid_monitor_name(not_edid), "");
  EXPECT_EQ(edid_monitor_name({}), "");
}

TEST(MonitorEnumeration, OneTwoAndThreeMonitors) {
  // The output shows the left third of the screen; monitors of no output cover the rest.
  // The server lists those before the output's, so the primary (at the origin) comes last.
  Xvfb server(1200, 600);
  XClient client(server.name());
  client.place_output(400, 600, 0, 0);
  const std::vector<DisplayMode> output_modes = {{1200, 600}, {400, 600}};
  EXPECT_EQ(enumerate_monitors(server.name()),
            (std::vector<MonitorInfo>{monitor("screen", 400, 600, true, output_modes)}));

  client.add_monitor("MIDDLE", 400, 0, 400, 600);
  EXPECT_EQ(enumerate_monitors(server.name()), (std::vector<MonitorInfo>{
                                                   monitor("MIDDLE", 400, 600, false, {{400, 600}}),
                                                   monitor("screen", 400, 600, true, output_modes),
                                               }));

  client.add_monitor("RIGHT", 800, 100, 400, 500);
  EXPECT_EQ(enumerate_monitors(server.name()), (std::vector<MonitorInfo>{
                                                   monitor("MIDDLE", 400, 600, false, {{400, 600}}),
                                                   monitor("RIGHT", 400, 500, false, {{400, 500}}),
                                                   monitor("screen", 400, 600, true, output_modes),
                                               }));
  // The same monitors in the same order, placed on the screen.
  EXPECT_EQ(monitor_placements(server.name()), (std::vector<MonitorPlacement>{
                                                   {"MIDDLE", 400, 0, 400, 600, false},
                                                   {"RIGHT", 800, 100, 400, 500, false},
                                                   {"screen", 0, 0, 400, 600, true},
                                               }));
}

TEST(MonitorEnumeration, AnUnreachableDisplayIsTheOnlyError) {
  Xvfb server;
  server.stop_and_hold_name();
  const std::string gone = server.name();
  EXPECT_EQ(error_text([&] { enumerate_monitors(gone); }), "Monitor::enumerate: open X display " + gone);
  EXPECT_EQ(error_text([&] { monitor_placements(gone); }), "Monitor::enumerate: open X display " + gone);
}

}  // namespace
}  // namespace brimvale::capture
