#include "brimvale/host_session/os_info.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "brimvale/platform/registry.hpp"
#include "brimvale/testing/temp_dir.hpp"

namespace brimvale::host_session {
namespace {

using platform::RegValue;

struct VersionCase {
  const char* label;
  std::optional<RegValue> build;
  std::optional<RegValue> edition;
  std::optional<RegValue> display_version;
  std::optional<RegValue> release_id;
  std::string version;
  std::uint32_t build_number;
  std::string edition_text;
};

TEST(HostInfo, VersionValuesMakeTheDisplayLine) {
  const VersionCase cases[] = {
      {"win11 pro", RegValue::sz("22631"), RegValue::sz("Professional"), RegValue::sz("23H2"), std::nullopt,
       "Windows 11 Pro 23H2", 22631, "Professional"},
      {"release id when no display version", RegValue::sz("19045"), RegValue::sz("Core"), std::nullopt,
       RegValue::sz("2009"), "Windows 10 Home 2009", 19045, "Core"},
      {"last build of 10", RegValue::sz("21999"), RegValue::sz("Enterprise"), std::nullopt, std::nullopt,
       "Windows 10 Enterprise", 21999, "Enterprise"},
      {"first build of 11", RegValue::sz("22000"), RegValue::sz("EducationN"), std::nullopt, std::nullopt,
       "Windows 11 Education", 22000, "EducationN"},
      {"unknown edition unchanged", RegValue::sz("22631"), RegValue::sz("ServerStandard"), RegValue::sz("23H2"),
       std::nullopt, "Windows 11 ServerStandard 23H2", 22631, "ServerStandard"},
      {"no edition", RegValue::sz("22631"), std::nullopt, RegValue::sz("23H2"), std::nullopt, "Windows 11 23H2",
       22631, ""},
      {"empty display version hides release id", RegValue::sz("22631"), RegValue::sz("ProfessionalWorkstation"),
       RegValue::sz(""), RegValue::sz("2009"), "Windows 11 Pro for Workstations", 22631, "ProfessionalWorkstation"},
      {"spaces around the build", RegValue::sz(" 22631 "), RegValue::sz("Core"), RegValue::sz(" 23H2\t"),
       std::nullopt, "Windows 11 Home 23H2", 22631, "Core"},
      {"a dot makes no number", RegValue::sz("22631.1"), RegValue::sz("Professional"), std::nullopt, std::nullopt,
       "Windows 10 Pro", 0, "Professional"},
      {"a minus sign makes no number", RegValue::sz("-22631"), RegValue::sz("Professional"), std::nullopt,
       std::nullopt, "Windows 10 Pro", 0, "Professional"},
      {"plus sign allowed", RegValue::sz("+22631"), std::nullopt, std::nullopt, std::nullopt, "Windows 11", 22631, ""},
      {"overflow makes no number", RegValue::sz("4294967296"), std::nullopt, std::nullopt, std::nullopt, "Windows 10",
       0, ""},
      {"a number-typed build counts as missing", RegValue::dword(22631), RegValue::expand_sz("Core"), std::nullopt,
       std::nullopt, "Windows 10 Home", 0, "Core"},
  };
  for (const auto& c : cases) {
    const platform::Registry registry = platform::Registry::in_memory();
    registry.set_value(kWindowsVersionKey, "ProductName", RegValue::sz("ignored"));
    if (c.build) registry.set_value(kWindowsVersionKey, "CurrentBuildNumber", *c.build);
    if (c.edition) registry.set_value(kWindowsVersionKey, "EditionID", *c.edition);
    if (c.display_version) registry.set_value(kWindowsVersionKey, "DisplayVersion", *c.display_version);
    if (c.release_id) registry.set_value(kWindowsVersionKey, "ReleaseId", *c.release_id);
    const proto::HostInfo info = detect_host_info({&registry, "/nonexistent/os-release", [] { return true; }});
    EXPECT_EQ(info.os, "windows") << c.label;
    EXPECT_EQ(info.version, c.version) << c.label;
    EXPECT_EQ(info.build, c.build_number) << c.label;
    EXPECT_EQ(info.edition, c.edition_text) << c.label;
    EXPECT_TRUE(info.has_wifi) << c.label;
  }
}

TEST(HostInfo, WithoutVersionValuesOsReleaseDescribesTheMachine) {
  const testing::TempDir dir("os-info");
  const auto path = dir / "os-release";
  std::ofstream(path) << "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
                         "NAME=\"Debian GNU/Linux\"\n"
                         "VERSION_ID=\"12\"\n"
                         "VERSION=\"12 (bookworm)\"\n"
                         "# a comment=ignored\n"
                         "ID=debian\n";
  const platform::Registry registry = platform::Registry::in_memory();
  const proto::HostInfo info = detect_host_info({&registry, path, [] { return false; }});
  EXPECT_EQ(info, (proto::HostInfo{"linux", "Debian GNU/Linux 12", 0, "", false}));

  // A variant is the edition; quoting and escapes are undone.
  const auto fedora = host_info_from_os_release("NAME='Fedora Linux'\nVERSION_ID=39\nVARIANT=\"Work\\\"station\"\n");
  EXPECT_EQ(fedora.version, "Fedora Linux Work\"station 39");
  EXPECT_EQ(fedora.edition, "Work\"station");

  // Neither source: the family only, and nothing invented.
  const proto::HostInfo bare = detect_host_info({nullptr, dir / "missing", [] { return false; }});
  EXPECT_EQ(bare, (proto::HostInfo{"windows", "", 0, "", false}));
}

}  // namespace
}  // namespace brimvale::host_session
