#include "brimvale/platform/host.hpp"

#include <gtest/gtest.h>

#include "platform_test_util.hpp"

namespace brimvale::platform {
namespace {

using testing::TempDir;

TEST(Host, FromTheEnvironmentEveryPartFollowsItsVariable) {
  TempDir dir;
  const auto host = Host::from_environment(Environment{{kProgramDataEnvVar, (dir / "pd").string()},
                                                       {kRunDirEnvVar, (dir / "run").string()},
                                                       {kServiceDirEnvVar, (dir / "units").string()},
                                                       {kRegistryEnvVar, (dir / "registry.json").string()},
                                                       {"COMPUTERNAME", "PC-7"}});
  EXPECT_EQ(host->folders().program_data, dir / "pd");
  EXPECT_EQ(host->pipes().run_dir(), dir / "run");
  EXPECT_EQ(host->services().settings().folder, dir / "units");
  EXPECT_FALSE(host->services().settings().use_systemctl);  // never for a folder of our own
  EXPECT_EQ(host->environment().get("COMPUTERNAME"), "PC-7");
  EXPECT_EQ(host->services().settings().environment.get("COMPUTERNAME"), "PC-7");

  // The registry is the file the variable names.
  host->registry().set_value("HKLM\\K", "V", RegValue::sz("x"));
  EXPECT_EQ(Registry(dir / "registry.json").get_value("HKLM\\K", "V"), RegValue::sz("x"));
  EXPECT_EQ(host->machine_guid_source().machine_id_file, std::filesystem::path(kDefaultMachineIdFile));

  // Sessions and process launch are the machine's.
  EXPECT_NE(host->sessions(), nullptr);
  EXPECT_NE(host->process_launcher(), nullptr);
}

// The display every back-end factory opens is the one the Host's environment names; an unset
// or empty DISPLAY is no display at all.
TEST(Host, TheDisplayIsTheOneItsEnvironmentNames) {
  struct Case {
    const char* what;
    Environment environment;
    std::optional<std::string> display;
  };
  const std::vector<Case> cases = {
      {"named", Environment{{"DISPLAY", ":7"}}, ":7"},
      {"unset", Environment{}, std::nullopt},
      {"empty", Environment{{"DISPLAY", ""}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HostParts parts;
    parts.environment = c.environment;
    parts.commands = std::make_shared<RecordingCommandRunner>();
    const Host host(std::move(parts));
    EXPECT_EQ(host.display(), c.display);
  }
}

TEST(Host, BuiltFromPartsUsesThemAsGiven) {
  TempDir dir;
  auto runner = std::make_shared<RecordingCommandRunner>();
  auto clock = std::make_shared<ManualClock>();
  HostParts parts;
  parts.folders = Folders::under(dir.path());
  parts.commands = runner;
  parts.clock = clock;
  const Host host(std::move(parts));

  EXPECT_EQ(host.folders().product_data_dir(), dir / "programdata" / "Brimvale");
  EXPECT_EQ(host.pipes().socket_path(R"(\\.\pipe\brimvale-host-ui)"), dir / "run" / "brimvale-host-ui");
  host.registry().set_value("HKLM\\K", "V", RegValue::dword(1));
  EXPECT_EQ(host.machine_guid_source().registry.get_value("HKLM\\K", "V"), RegValue::dword(1));
  EXPECT_FALSE(std::filesystem::exists(dir / "programdata"));  // the registry lives in memory

  EXPECT_EQ(host.commands().run({"loginctl", "lock-session"}).status, 0);
  EXPECT_EQ(runner->calls(), (std::vector<std::vector<std::string>>{{"loginctl", "lock-session"}}));

  const auto start = host.clock().steady_now();
  const auto wall = host.clock().system_now();
  clock->advance(std::chrono::seconds(5));
  EXPECT_EQ(host.clock().steady_now() - start, std::chrono::seconds(5));
  EXPECT_EQ(host.clock().system_now() - wall, std::chrono::seconds(5));
}

}  // namespace
}  // namespace brimvale::platform
