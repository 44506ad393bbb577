// Blocking local input on a private Xvfb: the server itself reports the physical devices
// disabled while the XTest devices, and the pointer moves they carry, go on.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "brimvale/base/error.hpp"
#include "brimvale/platform/input_blocking.hpp"
#include "brimvale/testing/xvfb.hpp"

// X last: its macros clash with names in our headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

namespace brimvale::platform {
namespace {

using brimvale::testing::XClient;
using brimvale::testing::Xvfb;

std::map<std::string, bool> enabled_by_name(const std::string& display) {
  std::map<std::string, bool> out;
  for (const auto& d : x_input_devices(display)) out[d.name] = d.enabled;
  return out;
}

TEST(XInputBlocking, OnlyXTestDevicesStayEnabledAndInjectedMotionStillMoves) {
  Xvfb xvfb(320, 240);
  XClient client(xvfb.name());
  const auto before = x_input_devices(xvfb.name());
  int physical = 0;
  int xtest = 0;
  for (const auto& d : before) {
    EXPECT_TRUE(d.enabled) << d.name;
    (d.xtest ? xtest : physical) += 1;
  }
  ASSERT_GT(physical, 0);
  ASSERT_GT(xtest, 0);

  auto blocker = make_x_input_blocker(xvfb.name());
  blocker->block();
  blocker->block();  // a second block changes nothing
  for (const auto& d : x_input_devices(xvfb.name())) EXPECT_EQ(d.enabled, d.xtest) << d.name;

  // Injected input still reaches the desktop.
  XTestFakeMotionEvent(client.get(), 0, 123, 45, CurrentTime);
  XSync(client.get(), False);
  EXPECT_EQ(client.pointer(), (std::pair<int, int>(123, 45)));

  blocker->unblock();
  blocker->unblock();  // nothing left to restore
  for (const auto& d : x_input_devices(xvfb.name())) EXPECT_TRUE(d.enabled) << d.name;
}

TEST(XInputBlocking, UnblockRestoresEachDevicesEarlierState) {
  Xvfb xvfb(320, 240);
  XClient client(xvfb.name());
  // One physical device was already off before blocking: it stays off afterwards.
  int off_id = 0;
  std::string off_name;
  for (const auto& d : x_input_devices(xvfb.name())) {
    if (!d.xtest && off_id == 0) {
      off_id = d.id;
      off_name = d.name;
    }
  }
  ASSERT_NE(off_id, 0);
  const Atom enabled = XInternAtom(client.get(), "Device Enabled", False);
  unsigned char zero = 0;
  XIChangeProperty(client.get(), off_id, enabled, XA_INTEGER, 8, PropModeReplace, &zero, 1);
  XSync(client.get(), False);
  const auto before = enabled_by_name(xvfb.name());
  ASSERT_FALSE(before.at(off_name));

  auto blocker = make_x_input_blocker(xvfb.name());
  blocker->block();
  blocker->unblock();
  EXPECT_EQ(enabled_by_name(xvfb.name()), before);
}

TEST(XInputBlocking, NoServerFailsTheBlock) {
  auto blocker = make_x_input_blocker(":nonexistent");
  EXPECT_THROW(blocker->block(), Error);
  EXPECT_NO_THROW(blocker->unblock());  // nothing was blocked
}

}  // namespace
}  // namespace brimvale::platform
