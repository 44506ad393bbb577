// `install --headless` arranging the indirect display on the in-memory display machine: the
// layout each option chooses, the operator's texts, and an install that completes when the
// layout fails.

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../support/host_service_test_support.hpp"
#include "brimvale/platform/display_topology.hpp"
#include "win/service_install.hpp"
#include "win/service_main.hpp"

namespace brimvale::host_service::win {
namespace {

using platform::InMemoryDisplay;
using platform::InMemoryDisplayTopology;

InMemoryDisplay install_display(std::string name, std::string device_id, std::string monitor, std::int32_t x, bool active) {
  InMemoryDisplay d;
  d.device = {name, name, std::move(device_id)};
  d.target = {monitor, monitor};
  d.active = active;
  d.current = {1920, 1080, 60, 32, x, 0};
  d.modes = {{1920, 1080, 60, 32, 0, 0}};
  d.preferred = platform::DisplayPreferredMode{2560, 1440, {2560, 1440, 60}};
  return d;
}

class HeadlessInstallTest : public host_service::testing::HostServiceTest {
 protected:
  HeadlessInstallTest() { std::filesystem::create_directories(root_ / "services"); }  // the service records' folder

  std::string install(bool clone, std::shared_ptr<InMemoryDisplayTopology> topology) {
    std::ostringstream out;
    Install options;
    options.headless = true;
    options.clone = clone;
    install_service(host_.services(), options, out,
                    topology_layout_hooks([topology]() -> std::shared_ptr<platform::DisplayTopology> { return topology; }),
                    [this] { return root_ / "bin" / "brimvale-host-service"; });
    return out.str();
  }
};

TEST_F(HeadlessInstallTest, EachOptionArrangesTheIndirectDisplay) {
  struct Case {
    std::string name;
    bool clone;
    bool with_idd;
    std::vector<std::string> printed;
    std::int32_t monitor_x;  // where the real monitor ends up
    bool cloned;
  };
  const std::vector<Case> cases = {
      {"persistent primary", false, true,
       {"Headless install: writing IDD-as-primary to display database (persistent across reboots)...",
        "  ok — IDD (IDD1) is now the persistent primary.",
        "  Logon UI will render to IDD on next boot, even with no user logged in."},
       2560, false},
      {"clone", true, true,
       {"Headless install (--clone): switching desktop to clone topology...", "  ok — IDD (IDD1) now clones the primary.",
        "  Capture sees whatever the user is seeing on their primary monitor."},
       0, true},
      {"no indirect display", false, false,
       {"  WARN: set_as_persistent_primary() failed: IDD path not found among 1 CCD paths.",
        "  Re-run `brimvale-host-service install --headless` after fixing."},
       0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<InMemoryDisplay> displays{install_display("MON1", "PCI\\VEN_1", "Dell", 0, true)};
    if (c.with_idd) displays.push_back(install_display("IDD1", "Root\\GlimmerframeIdd\\0000", "Glimmerframe", 0, false));
    auto topology = std::make_shared<InMemoryDisplayTopology>(displays);
    const std::string printed = install(c.clone, topology);
    for (const auto& line : c.printed) EXPECT_NE(printed.find(line), std::string::npos) << line << "\n" << printed;
    EXPECT_EQ(topology->displays()[0].current.x, c.monitor_x);
    EXPECT_EQ(topology->clone_applied(), c.cloned);
  }
  // The layout never fails the install: the service is registered.
  EXPECT_NO_THROW((void)host_.services().open(platform::kScManagerConnect).open_service(kServiceName, 0));
}

}  // namespace
}  // namespace brimvale::host_service::win
