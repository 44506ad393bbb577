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

}  // namespace
}  // namespace brimvale::platform
