// The fingerprint, the two conductor URL rules, the public id grouping and the device view.

#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/machine_identity.hpp"
#include "desk_state_test_support.hpp"
#include "fingerprint/fingerprint.hpp"
#include "lib/identity.hpp"

namespace brimvale::desk {
namespace {

using testing::DeskTest;
using Identity = DeskTest;

TEST_F(Identity, TheFingerprintHashesTheTrimmedGuidAsStored) {
  const auto source = platform::MachineGuidSource{registry_, temp_.path() / "none"};
  const auto set = [&](const std::string& guid) {
    registry_.set_value(platform::kCryptographyKey, platform::kMachineGuidValue, platform::RegValue::sz(guid));
  };
  set("6f1c2a9e-8d4b-4f3a-9c2e-1b7d5e0a3c11");
  const std::string fp = desk_machine_fingerprint(source);
  EXPECT_EQ(fp.size(), 64u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(desk_machine_fingerprint(source), fp);
  set("6f1c2a9e-8d4b-4f3a-9c2e-1b7d5e0a3c11 ");
  EXPECT_EQ(desk_machine_fingerprint(source), fp);
  set("6F1C2A9E-8D4B-4F3A-9C2E-1B7D5E0A3C11");
  EXPECT_NE(desk_machine_fingerprint(source), fp);

  registry_.delete_value(platform::kCryptographyKey, platform::kMachineGuidValue);
  log::CaptureLogs logs;
  const std::string a = desk_machine_fingerprint(source);
  const std::string b = desk_machine_fingerprint(source);
  EXPECT_NE(a, b);
  EXPECT_EQ(Uuid::parse(a).to_string(), a);
  std::size_t warnings = 0;
  for (const auto& line : logs.lines()) {
    warnings += line.find("WARN brimvale_desk_lib::fingerprint: machine-uid unavailable; using random fingerprint") !=
                std::string::npos;
  }
  EXPECT_EQ(warnings, 2u) << logs.text();
}

TEST_F(Identity, ConductorUrlRules) {
  struct Case {
    std::string name;
    std::optional<std::string> env;
    std::optional<std::string> set_by_command;
    std::string user_calls;
    std::string machine_calls;
  };
  const std::string def = "https://conductor.brimvale.com";
  const std::vector<Case> cases = {
      {"nothing", std::nullopt, std::nullopt, def, def},
      {"env with slashes", "https://env.example//", std::nullopt, def, "https://env.example"},
      {"env only a slash", "/", std::nullopt, def, ""},
      {"empty env", "", "https://set.example", "https://set.example", "https://set.example"},
      {"command and env", "https://env.example", "https://set.example", "https://set.example", "https://env.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Environment env;
    if (c.env) env = platform::Environment{{kConductorUrlEnvVar, *c.env}};
    Persisted record;
    record.conductor_url = c.set_by_command;
    const AppState state(folders_, record);
    EXPECT_EQ(current_conductor_url(state), c.user_calls);
    EXPECT_EQ(conductor_url_from_env(record, env), c.machine_calls);
  }
}

TEST(PublicId, NineBytesOnCharacterBoundariesAreGrouped) {
  EXPECT_EQ(format_public_id("123456789"), "123 456 789");
  EXPECT_EQ(format_public_id("12345678"), "12345678");
  EXPECT_EQ(format_public_id("1234567890"), "1234567890");
  EXPECT_EQ(format_public_id(""), "");
  EXPECT_EQ(format_public_id("12\xC3\xA9" "45678"), "12\xC3\xA9" "45678");  // é spans offset 3
}

TEST(DeviceState, TheViewOfARecord) {
  Persisted p;
  p.device_id = Uuid::parse("7a1e2f3c-0000-4000-8000-00000000000a");
  p.public_id_raw = "123456789";
  EXPECT_EQ(device_state_view_json(device_state_view(p)),
            R"({"provisioned":false,"configured":false,"device_id":"7a1e2f3c-0000-4000-8000-00000000000a",)"
            R"("public_id_raw":"123456789","public_id":"123 456 789","display_name":null,"organization_id":null,)"
            R"("organization_name":null,"organization_logo_url":null,"deployment_config_id":null,)"
            R"("deployment_config_name":null,"deployment_logo_url":null})");
  p.device_credential = "c";
  EXPECT_TRUE(device_state_view(p).provisioned);
  EXPECT_FALSE(device_state_view(p).configured);
  p.deployment_config_id = p.device_id;
  EXPECT_TRUE(device_state_view(p).configured);
}

}  // namespace
}  // namespace brimvale::desk
