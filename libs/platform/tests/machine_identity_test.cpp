#include "brimvale/platform/machine_identity.hpp"

#include <gtest/gtest.h>

#include "brimvale/base/error.hpp"
#include "brimvale/platform/registry.hpp"
#include "platform_test_util.hpp"

namespace brimvale::platform {
namespace {

using testing::TempDir;
using testing::write_text;

TEST(MachineGuid, RegistryValueFirstThenMachineIdThenError) {
  TempDir dir;
  const MachineGuidSource src{Registry(dir / "registry.json"), dir / "machine-id"};
  const Registry& reg = src.registry;

  EXPECT_THROW(read_machine_guid(src), Error);  // neither source

  write_text(src.machine_id_file, "0123456789ABCDEF0123456789abcdef\n");
  EXPECT_EQ(read_machine_guid(src), "01234567-89ab-cdef-0123-456789abcdef");

  // Not a text value: counts as absent, the machine id is used.
  reg.set_value(kCryptographyKey, kMachineGuidValue, RegValue::dword(1));
  EXPECT_EQ(read_machine_guid(src), "01234567-89ab-cdef-0123-456789abcdef");

  // As stored (callers trim), without the trailing NULs of the UTF-16 data.
  reg.set_value(kCryptographyKey, kMachineGuidValue, RegValue::expand_sz(std::string(" ABC-1 \0\0", 9)));
  EXPECT_EQ(read_machine_guid(src), " ABC-1 ");

  write_text(src.machine_id_file, "not-an-id\n");
  reg.delete_value(kCryptographyKey, kMachineGuidValue);
  try {
    read_machine_guid(src);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_NE(describe(e).find("does not hold a machine id"), std::string::npos) << describe(e);
  }
}

TEST(ComputerName, NetbiosFormOfTheHostName) {
  const std::pair<const char*, const char*> cases[] = {
      {"desk-7.example.org", "DESK-7"},
      {"averyveryverylonghostname", "AVERYVERYVERYLO"},
      {"pc1", "PC1"},
      {"", ""},
  };
  for (const auto& [host, name] : cases) EXPECT_EQ(netbios_name_from_host_name(host), name) << host;
  auto own = netbios_computer_name();
  if (own) {
    EXPECT_FALSE(own->empty());
    EXPECT_LE(own->size(), kNetbiosNameMaxChars);
  }
}

// What registration, host info and diagnostics call the machine: COMPUTERNAME where it is set
// (as on Windows), else the host name, which every Linux machine has.
TEST(ComputerName, TheVariableWhenSetElseTheHostName) {
  struct Case {
    const char* name;
    std::optional<std::string> variable;   // COMPUTERNAME
    std::optional<std::string> host_name;  // the host name's NetBIOS form
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"variable set", "DESK-7", "LINUXBOX", "DESK-7"},
      {"variable unset", std::nullopt, "LINUXBOX", "LINUXBOX"},
      {"variable not UTF-8", std::string("DESK\xff"), "LINUXBOX", "LINUXBOX"},
      {"variable set but empty", "", "LINUXBOX", ""},
      {"no name at all", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Environment env{{"PATH", "/usr/bin"}};
    if (c.variable) env.set("COMPUTERNAME", *c.variable);
    EXPECT_EQ(computer_name(env, [&c] { return c.host_name; }), c.expected);
  }
  // The machine's own: its host name, without the variable.
  EXPECT_EQ(computer_name(Environment{}, netbios_computer_name), netbios_computer_name());
}

}  // namespace
}  // namespace brimvale::platform
