// Placing the indirect display in the display topology, on the in-memory display machine:
// what each layout changes, the calls it makes, and the errors it reports.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "brimvale/capture/idd_topology.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/display_topology.hpp"
#include "brimvale/testing/error_text.hpp"

namespace brimvale::capture {
namespace {

using brimvale::testing::error_text;
using platform::DisplayChangeCall;
using platform::InMemoryDisplay;
using platform::InMemoryDisplayTopology;

constexpr std::string_view kIddName = "\\\\.\\DISPLAY9";

InMemoryDisplay monitor(std::string name, std::uint32_t width, std::uint32_t height, std::int32_t x, std::int32_t y,
                        bool active = true) {
  InMemoryDisplay d;
  d.device = {name, "Monitor " + name, "PCI\\VEN_0001&" + name};
  d.target = {"Generic Monitor", "\\\\?\\DISPLAY#GEN#" + name};
  d.active = active;
  d.current = {width, height, 60, 32, x, y};
  d.modes = {{width, height, 60, 32, 0, 0}};
  d.preferred = platform::DisplayPreferredMode{width, height, {width, height, 60}};
  return d;
}

// The indirect display; it offers 1920x1080@60 and 3840x2160@60.
InMemoryDisplay idd(std::int32_t x, std::int32_t y, bool active = true, std::uint32_t width = 3840,
                    std::uint32_t height = 2160) {
  InMemoryDisplay d;
  d.device = {std::string(kIddName), "Glimmerframe Indirect Display", "Root\\GlimmerframeIdd\\0000"};
  d.target = {"Glimmerframe Virtual Monitor", "\\\\?\\DISPLAY#GLM0001#glimmerframe"};
  d.active = active;
  d.current = {width, height, 60, 32, x, y};
  d.modes = {{1920, 1080, 60, 32, 0, 0}, {3840, 2160, 60, 32, 0, 0}};
  d.preferred = platform::DisplayPreferredMode{width, height, {width, height, 60}};
  return d;
}

std::vector<DisplayChangeCall::Kind> kinds(const InMemoryDisplayTopology& topology) {
  std::vector<DisplayChangeCall::Kind> out;
  for (const auto& c : topology.change_calls()) out.push_back(c.kind);
  return out;
}

using Kind = DisplayChangeCall::Kind;

// ---- placement at capture start ----

struct PlacementCase {
  std::string name;
  std::vector<InMemoryDisplay> displays;
  InMemoryDisplayTopology::Failures failures;
  bool idd_listed = true;
  std::vector<Kind> calls;  // the change calls, in order
  bool cloned = false;
};

TEST(IddPlacement, ChangesOnlyWhatTheLayoutNeeds) {
  InMemoryDisplayTopology::Failures no_mode_match;
  no_mode_match.change_display_settings = platform::kDispChangeBadMode;
  const std::vector<PlacementCase> cases = {
      {"already primary at the origin", {idd(0, 0), monitor("\\\\.\\DISPLAY1", 1920, 1080, 3840, 0)}, {}, true, {}, false},
      {"active elsewhere", {monitor("\\\\.\\DISPLAY1", 1920, 1080, 0, 0), idd(1920, 0)}, {}, true,
       {Kind::ChangeDisplaySettings, Kind::SetDisplayConfig}, true},
      {"not among the active paths", {monitor("\\\\.\\DISPLAY1", 1920, 1080, 0, 0), idd(0, 0, false)}, {}, true,
       {Kind::ChangeDisplaySettings, Kind::SetDisplayConfig}, true},
      {"mode match refused, clone all the same", {monitor("\\\\.\\DISPLAY1", 1920, 1080, 0, 0), idd(1920, 0)},
       no_mode_match, true, {Kind::ChangeDisplaySettings, Kind::SetDisplayConfig}, true},
      {"not in this session's display set", {monitor("\\\\.\\DISPLAY1", 1920, 1080, 0, 0), idd(1920, 0)}, {}, false,
       {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InMemoryDisplayTopology topology(c.displays);
    topology.set_failures(c.failures);
    if (!c.idd_listed) topology.set_listed_devices({c.displays[0].device});
    place_idd_for_capture(topology);  // never throws
    EXPECT_EQ(kinds(topology), c.calls);
    EXPECT_EQ(topology.clone_applied(), c.cloned);
  }
}

TEST(IddPlacement, MirrorMatchesThePrimaryModeAtTheOriginThenClones) {
  InMemoryDisplayTopology topology({monitor("\\\\.\\DISPLAY1", 1920, 1080, 0, 0), idd(1920, 0)});
  const IddMode mode = apply_mirror_primary(topology);
  const auto calls = topology.change_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].device, kIddName);
  EXPECT_EQ(calls[0].mode, (platform::DisplayModeSettings{1920, 1080, 60, 32, 0, 0}));
  EXPECT_EQ(calls[0].fields, platform::kDmModeMatchFields);
  EXPECT_EQ(calls[0].flags, platform::kCdsUpdateRegistry);
  EXPECT_EQ(calls[1].flags, platform::kSdcApply | platform::kSdcTopologyClone);
  EXPECT_FALSE(calls[1].supplied.has_value());
  EXPECT_EQ(mode, (IddMode{1920, 1080, 60}));
}

TEST(IddPlacement, MirrorErrorsNameTheFailingStep) {
  struct Case {
    std::string name;
    InMemoryDisplayTopology::Failures failures;
    bool idd_present;
    std::string error;
  };
  InMemoryDisplayTopology::Failures no_primary;
  no_primary.primary_settings = true;
  InMemoryDisplayTopology::Failures clone_refused;
  clone_refused.apply = 31;
  const std::vector<Case> cases = {
      {"primary mode unreadable", no_primary, true,
       "read primary display mode: EnumDisplaySettingsW(primary) returned FALSE"},
      {"no indirect display", {}, false,
       "locate IDD virtual display device: Brimvale IDD device not found in PnP — driver likely not installed. Run "
       "scripts\\install-idd-dev and 'devcon install ... Root\\GlimmerframeIdd' to stage and instantiate the device."},
      {"clone refused", clone_refused, true,
       "CCD SetDisplayConfig(SDC_TOPOLOGY_CLONE): SetDisplayConfig(APPLY|TOPOLOGY_CLONE) returned Win32 error 31 "
       "(0x1f)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<InMemoryDisplay> displays{monitor("\\\\.\\DISPLAY1", 1920, 1080, 0, 0)};
    if (c.idd_present) displays.push_back(idd(1920, 0));
    InMemoryDisplayTopology topology(displays);
    topology.set_failures(c.failures);
    EXPECT_EQ(error_text([&] { apply_mirror_primary(topology); }), c.error);
  }
}

TEST(IddPlacement, MirrorOfAnInactiveDisplayReportsZerosAfterTheSwitch) {
  InMemoryDisplayTopology topology({monitor("\\\\.\\DISPLAY1", 1920, 1080, 0, 0), idd(0, 0, false)});
  EXPECT_EQ(apply_mirror_primary(topology), IddMode{});
  EXPECT_TRUE(topology.clone_applied());
}

// ---- finding the device ----

TEST(IddDevice, NameAndDiagnosisOfAMissingDevice) {
  struct Case {
    std::string name;
    std::vector<platform::DisplayDevice> listed;
    std::optional<std::vector<std::vector<std::string>>> hardware_ids;
    std::string expected;  // the name, or the error
  };
  const platform::DisplayDevice plain{"\\\\.\\DISPLAY1", "Monitor", "PCI\\VEN_0001"};
  const platform::DisplayDevice lower{"\\\\.\\DISPLAY4", "IDD", "root\\glimmerframeidd\\0001"};
  const std::vector<Case> cases = {
      {"prefix in any case", {plain, lower}, std::vector<std::vector<std::string>>{}, "\\\\.\\DISPLAY4"},
      {"present but elsewhere (match not first in its list)",
       {plain},
       std::vector<std::vector<std::string>>{{"PCI\\VEN_0001"}, {"ROOT\\Other", "Root\\GlimmerframeIdd\\0000"}},
       "Brimvale IDD is registered system-wide (PnP sees 'Root\\GlimmerframeIdd') but is NOT in this process's GDI "
       "display set. EnumDisplayDevicesW is session-bound; mirror-primary needs to run in a session where the IDD is "
       "part of the active display layout (typically the user's interactive console session via host-agent, not the "
       "session-0 host service)."},
      {"not present", {plain}, std::vector<std::vector<std::string>>{{"PCI\\VEN_0001"}},
       "Brimvale IDD device not found in PnP — driver likely not installed. Run scripts\\install-idd-dev and 'devcon "
       "install ... Root\\GlimmerframeIdd' to stage and instantiate the device."},
      {"enumeration fails", {plain}, std::nullopt,
       "no display device with hardware-ID prefix 'ROOT\\GLIMMERFRAMEIDD' found, and SetupDi probe failed: "
       "SetupDiGetClassDevsW(Display, PRESENT): device enumeration failed (driver state ambiguous)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InMemoryDisplayTopology topology;
    topology.set_listed_devices(c.listed);
    topology.set_hardware_ids(c.hardware_ids);
    std::string got;
    try {
      got = find_idd_device_name(topology);
    } catch (const std::exception& e) {
      got = describe(e);
    }
    EXPECT_EQ(got, c.expected);
  }
}

// ---- the persistent primary ----

struct Placed {
  std::string name;
  std::int32_t x;
  std::int32_t y;
  bool active;
  bool operator==(const Placed&) const = default;
};

std::vector<Placed> placed(const InMemoryDisplayTopology& topology) {
  std::vector<Placed> out;
  for (const auto& d : topology.displays()) out.push_back({d.device.device_name, d.current.x, d.current.y, d.active});
  return out;
}

TEST(IddPersistentPrimary, LaysOutTheOthersToTheRightInPathOrder) {
  struct Case {
    std::string name;
    std::vector<InMemoryDisplay> displays;
    std::vector<Placed> after;
  };
  const std::vector<Case> cases = {
      {"three displays and an active indirect display",
       {monitor("A", 1920, 1080, 0, 0), monitor("B", 1280, 1024, 1920, 0), idd(3200, 0), monitor("C", 2560, 1440, -2560, 0)},
       {{"A", 3840, 0, true}, {"B", 5760, 0, true}, {std::string(kIddName), 0, 0, true}, {"C", 7040, 0, true}}},
      {"inactive indirect display gets its preferred mode",
       {monitor("A", 1920, 1080, 0, 0), idd(0, 0, false, 2560, 1440)},
       {{"A", 2560, 0, true}, {std::string(kIddName), 0, 0, true}}},
      {"inactive display stays where it is", {monitor("A", 1920, 1080, 0, 0), monitor("Z", 800, 600, 0, 0, false), idd(1920, 0)},
       {{"A", 3840, 0, true}, {"Z", 0, 0, false}, {std::string(kIddName), 0, 0, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InMemoryDisplayTopology topology(c.displays);
    EXPECT_EQ(set_as_persistent_primary(topology), kIddName);
    EXPECT_EQ(placed(topology), c.after);
    const auto calls = topology.change_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].flags, platform::kSdcValidate | platform::kSdcUseSuppliedDisplayConfig);
    EXPECT_EQ(calls[1].flags, 0x7A0u);
  }
}

TEST(IddPersistentPrimary, ActiveCandidateWinsOverAnEarlierInactiveOne) {
  InMemoryDisplay stale = idd(0, 0, false);
  stale.device = {"\\\\.\\DISPLAY7", "Glimmerframe (old)", "SWD\\OLD"};  // found by its monitor name only
  InMemoryDisplayTopology topology({monitor("A", 1920, 1080, 0, 0), stale, idd(1920, 0)});
  EXPECT_EQ(set_as_persistent_primary(topology), kIddName);
  EXPECT_EQ(placed(topology)[1], (Placed{"\\\\.\\DISPLAY7", 0, 0, false}));
}

TEST(IddPersistentPrimary, FoundByItsMonitorPathWhenTheNameCannotBeResolved) {
  InMemoryDisplay virt = idd(1920, 0);
  virt.target = {"Virtual", "\\\\?\\DISPLAY#GLM#GLIMMERFRAME"};
  InMemoryDisplayTopology topology({monitor("A", 1920, 1080, 0, 0), virt});
  topology.set_listed_devices({});  // not in this session's display set
  EXPECT_EQ(set_as_persistent_primary(topology), kIddName);
  EXPECT_EQ(placed(topology)[1], (Placed{std::string(kIddName), 0, 0, true}));
}

TEST(IddPersistentPrimary, OnlyTheApplyDecides) {
  struct Case {
    std::string name;
    InMemoryDisplayTopology::Failures failures;
    std::optional<std::string> error;
    bool moved;
    std::string logged;
  };
  InMemoryDisplayTopology::Failures rejected;
  rejected.validate = 87;
  InMemoryDisplayTopology::Failures refused;
  refused.apply = 5;
  InMemoryDisplayTopology::Failures reverted;
  reverted.revert_apply = true;
  const std::vector<Case> cases = {
      {"validation rejected, apply accepted", rejected, std::nullopt, true, "SDC_VALIDATE rejected the supplied config"},
      {"apply refused", refused,
       "SetDisplayConfig returned Win32 error 5 (0x5); caller may need access to the active interactive desktop (run "
       "from console-session installer or via service-side WTS impersonation)",
       false, ""},
      {"applied but not live", reverted, std::nullopt, false, "post-apply: IDD is NOT in the live active topology"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::CaptureLogs logs{log::Filter(log::Level::Debug)};
    InMemoryDisplayTopology topology({monitor("A", 1920, 1080, 0, 0), idd(0, 0, false)});
    topology.set_failures(c.failures);
    if (c.error) {
      EXPECT_EQ(error_text([&] { set_as_persistent_primary(topology); }), *c.error);
    } else {
      EXPECT_EQ(set_as_persistent_primary(topology), kIddName);
    }
    EXPECT_EQ(topology.displays()[1].active, c.moved);
    EXPECT_EQ(topology.change_calls().size(), 2u);  // the apply follows the validation in every case
    if (!c.logged.empty()) EXPECT_NE(logs.text().find(c.logged), std::string::npos);
  }
}

TEST(IddPersistentPrimary, NoCandidateAndNoPreferredModeAreReported) {
  InMemoryDisplayTopology none({monitor("A", 1920, 1080, 0, 0)});
  EXPECT_EQ(error_text([&] { set_as_persistent_primary(none); }),
            "IDD path not found among 1 CCD paths. Tried both source-GDI-name match (resolved IDD GDI name: <failed to "
            "resolve>) and target-name substring match ('glimmerframe'). Is the Brimvale IDD installed and PnP-active? "
            "(`Get-PnpDevice -Class Display` — status should be OK, not Error/Code 49)");
  InMemoryDisplay dark = idd(0, 0, false);
  dark.preferred.reset();
  InMemoryDisplayTopology no_mode({monitor("A", 1920, 1080, 0, 0), dark});
  EXPECT_EQ(error_text([&] { set_as_persistent_primary(no_mode); }),
            "DisplayConfigGetDeviceInfo(TARGET_PREFERRED_MODE) -> 31 (0x1f); IDD path is inactive and we couldn't "
            "query its preferred mode to synthesize one");
  EXPECT_TRUE(no_mode.change_calls().empty());
}

TEST(IddClone, ReturnsTheDeviceNameAfterTheMirror) {
  InMemoryDisplayTopology topology({monitor("A", 1920, 1080, 0, 0), idd(1920, 0)});
  EXPECT_EQ(clone_to_primary_persistent(topology), kIddName);
  EXPECT_TRUE(topology.clone_applied());
}

}  // namespace
}  // namespace brimvale::capture
