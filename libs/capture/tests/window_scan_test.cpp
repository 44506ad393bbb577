// The window scan on a private Xvfb with windows the test makes, without a window manager and
// under twm (which reparents each window into a frame of its own).

#include "brimvale/capture/window_scan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brimvale/testing/x_windows.hpp"
#include "brimvale/testing/xvfb.hpp"

namespace brimvale::capture {
namespace {

using brimvale::testing::make_window;
using brimvale::testing::WindowSpec;
using brimvale::testing::XClient;
using brimvale::testing::Xvfb;

struct ScanRig {
  Xvfb xvfb{1024, 768};
  XClient client{xvfb.name()};
  BlackoutConfig config;

  std::vector<BlackoutRect> scan() {
    WindowScanner scanner(xvfb.name());
    return scan_blackout_windows(scanner, config);
  }
};

TEST(WindowScan, BuiltInsFindVisibleWindowsTopMostFirst) {
  ScanRig rig;
  make_window(rig.client, {10, 20, 200, 100, 0x00ff00, "1PasswordWindowClass", "Vault"});
  make_window(rig.client, {300, 40, 150, 80, 0x0000ff, "Firefox", "My BITWARDEN vault"});
  make_window(rig.client, {500, 300, 50, 50, 0xff0000, "1PasswordWindowClass", "hidden", true, false});
  make_window(rig.client, {600, 400, 50, 50, 0xffffff, "Terminal", "plain"});
  // A title set only in WM_NAME (ICCCM STRING) is read too.
  make_window(rig.client, {700, 10, 30, 30, 0xffff00, "Other", "Dashlane", false});
  EXPECT_EQ(rig.scan(), (std::vector<BlackoutRect>{{700, 10, 730, 40}, {300, 40, 450, 120}, {10, 20, 210, 120}}));
}

TEST(WindowScan, PushedListsDecideAndASecondPushDropsTheFirst) {
  ScanRig rig;
  make_window(rig.client, {0, 0, 100, 100, 0x00ff00, "Notes", "Notes - MYVAULT"});
  make_window(rig.client, {200, 0, 100, 100, 0x00ff00, "KeePassXC", "Passwords"});
  struct Push {
    const char* what;
    std::optional<std::string> classes;
    std::optional<std::string> titles;
    std::vector<BlackoutRect> expected;
  };
  const std::vector<Push> pushes = {
      {"nothing matches the built-ins", std::nullopt, std::nullopt, {}},
      {"pattern and exact class", std::string("KeePassXC"), std::string("MyVault"),
       {{200, 0, 300, 100}, {0, 0, 100, 100}}},
      {"a lower-case class misses", std::string("keepassxc"), std::nullopt, {}},
      {"the earlier pattern is gone", std::string("KeePassXC"), std::nullopt, {{200, 0, 300, 100}}},
  };
  for (const auto& p : pushes) {
    apply_blackout_lists(rig.config, p.classes, p.titles);
    EXPECT_EQ(rig.scan(), p.expected) << p.what;
  }
}

TEST(WindowScan, UnderAReparentingManagerTheRectangleIsTheFrames) {
  ScanRig rig;
  brimvale::testing::WindowManager twm(rig.xvfb.name());
  const unsigned long client =
      make_window(rig.client, {100, 100, 300, 200, 0x00ff00, "1PasswordWindowClass", "Vault"});
  const unsigned long frame = brimvale::testing::parent_of(rig.client, client);
  ASSERT_NE(frame, rig.client.root()) << "twm did not reparent the window";
  const auto f = brimvale::testing::root_area(rig.client, frame);
  const auto c = brimvale::testing::root_area(rig.client, client);
  ASSERT_LT(f.top, c.top) << "the frame has a title bar above the client";
  EXPECT_EQ(rig.scan(), (std::vector<BlackoutRect>{{f.left, f.top, f.right, f.bottom}}));
}

TEST(WindowScan, ALostServerIsAFailureNotAnEmptyScan) {
  // An empty answer would unmask every private window; a failure leaves the cache to age.
  Xvfb xvfb(320, 240);
  WindowScanner scanner(xvfb.name());
  BlackoutConfig config;
  EXPECT_TRUE(scan_blackout_windows(scanner, config).empty());
  xvfb.stop();
  try {
    scan_blackout_windows(scanner, config);
    ADD_FAILURE() << "no failure";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "X connection to " + xvfb.name() + " lost");
  }
}

}  // namespace
}  // namespace brimvale::capture
