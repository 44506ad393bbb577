// The version gate (strict Semantic Versioning, ranking with build metadata) and the rollout
// gate's bucket.

#include "brimvale/base/error.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/testing/temp_dir.hpp"
#include "rollout.hpp"
#include "updater_test_support.hpp"

namespace brimvale::updater {
namespace {

Manifest offering(std::string latest, std::optional<std::string> min_from = std::nullopt) {
  Manifest m;
  m.latest = std::move(latest);
  m.min_from_version = std::move(min_from);
  return m;
}

TEST(VersionGate, UpgradeTable) {
  struct Case {
    std::string current;
    std::string latest;
    bool upgrade;
  };
  const std::vector<Case> cases = {
      {"0.7.7", "0.7.7", false},
      {"0.7.7", "0.7.6", false},
      {"0.7.7", "0.7.8", true},
      {"0.7.7", "0.7.8-beta.1", true},
      {"0.8.0-beta.2", "0.8.0", true},
      {"0.8.0", "0.8.0-rc.1", false},
      {"1.0.0-alpha.2", "1.0.0-alpha.10", true},
      {"1.0.0-alpha", "1.0.0-alpha.1", true},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", true},
      {"1.0.0-beta.11", "1.0.0-rc.1", true},
      {"1.0.0", "1.0.0+build.5", true},
      {"1.0.0+build.5", "1.0.0", false},
      {"1.0.0+1", "1.0.0+01", true},
      {"1.0.0+01", "1.0.0+001", true},
      {"1.0.0+001", "1.0.0+2", true},
      {"1.0.0+2", "1.0.0+a", true},
      {"1.0.0+a", "1.0.0+a.1", true},
      {"18446744073709551615.0.0", "18446744073709551615.0.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current + " -> " + c.latest);
    EXPECT_EQ(is_upgrade(c.current, offering(c.latest)), c.upgrade);
  }
}

TEST(VersionGate, TextsThatAreNotVersionsAreRefusedByName) {
  struct Case {
    std::string current;
    std::string latest;
    std::optional<std::string> min_from;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"0.7.7", "v1.2.3", std::nullopt, "parse manifest latest"},
      {"0.7.7", "1.2", std::nullopt, "parse manifest latest"},
      {"0.7.7", "1.2.3 ", std::nullopt, "parse manifest latest"},
      {"0.7.7", "01.2.3", std::nullopt, "parse manifest latest"},
      {"0.7.7", "1.2.3-01", std::nullopt, "parse manifest latest"},
      {"0.7.7", "1.2.3-a..b", std::nullopt, "parse manifest latest"},
      {"0.7.7", "1.2.3+", std::nullopt, "parse manifest latest"},
      {"0.7.7", "1.2.3-a_b", std::nullopt, "parse manifest latest"},
      {"0.7.7", "18446744073709551616.0.0", std::nullopt, "parse manifest latest"},
      {"", "1.2.3", std::nullopt, "parse current version"},
      {"0.7.7", "1.2.3", "0.7", "parse min_from_version"},
      {"0.6.9", "0.7.5", "0.7.0",
       "current version 0.6.9 is below min_from_version 0.7.0; a manual reinstall is required before "
       "auto-upgrading to 0.7.5"},
      // Checked before the comparison: an older release gets the same refusal, not a no.
      {"0.6.9", "0.6.0", "0.7.0",
       "current version 0.6.9 is below min_from_version 0.7.0; a manual reinstall is required before "
       "auto-upgrading to 0.6.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current + " -> " + c.latest);
    try {
      (void)is_upgrade(c.current, offering(c.latest, c.min_from));
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
  EXPECT_TRUE(is_upgrade("0.7.0", offering("0.7.5", "0.7.0")));  // at the floor: allowed
  EXPECT_EQ(Version::parse("1.0.0-rc.1+build.007").text(), "1.0.0-rc.1+build.007");
}

class RolloutGate : public testing::UpdaterTest {
 protected:
  brimvale::testing::TempDir no_machine_id_{"brimvale-no-id"};
  platform::MachineGuidSource guid_source() const {
    return platform::MachineGuidSource{registry_, no_machine_id_.path() / "machine-id"};
  }
  void set_guid(const std::string& guid) const {
    registry_.set_value(platform::kCryptographyKey, platform::kMachineGuidValue, platform::RegValue::sz(guid));
  }
};

TEST_F(RolloutGate, TheBucketOfTheWorkedExampleDecides) {
  const std::string zero = "00000000-0000-0000-0000-000000000000";
  EXPECT_EQ(rollout_bucket(zero, "1.2.3"), 82u);
  set_guid(zero);
  EXPECT_FALSE(rollout_gate(82, "1.2.3", guid_source()));
  EXPECT_TRUE(rollout_gate(83, "1.2.3", guid_source()));
}

TEST_F(RolloutGate, AllOrNothingNeverReadsTheIdentityAndAMissingOneCountsAsIn) {
  // No MachineGuid and no machine-id file: each read of the identity logs one warning.
  const auto warnings = [](const log::CaptureLogs& logs) {
    std::size_t n = 0;
    for (const auto& line : logs.lines()) {
      n += line.find("MachineGuid unavailable; skipping rollout gate, treating as in-rollout") != std::string::npos;
    }
    return n;
  };
  {
    log::CaptureLogs logs;
    EXPECT_TRUE(rollout_gate(std::nullopt, "1.2.3", guid_source()));
    EXPECT_TRUE(rollout_gate(100, "1.2.3", guid_source()));
    EXPECT_TRUE(rollout_gate(255, "1.2.3", guid_source()));
    EXPECT_FALSE(rollout_gate(0, "1.2.3", guid_source()));
    EXPECT_EQ(warnings(logs), 0u);
  }
  log::CaptureLogs logs;
  EXPECT_TRUE(rollout_gate(1, "1.2.3", guid_source()));
  EXPECT_TRUE(rollout_gate(99, "1.2.3", guid_source()));
  EXPECT_EQ(warnings(logs), 2u);
}

}  // namespace
}  // namespace brimvale::updater
