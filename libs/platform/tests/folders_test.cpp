#include "brimvale/platform/folders.hpp"

#include <gtest/gtest.h>

namespace brimvale::platform {
namespace {

TEST(Folders, ProgramDataFollowsItsVariable) {
  struct Case {
    std::optional<std::string> env;
    std::optional<std::filesystem::path> expected;
  };
  const Case cases[] = {
      {std::nullopt, std::filesystem::path("/var/lib")},
      {std::string(), std::filesystem::path("/var/lib")},
      {std::string("/tmp/pd"), std::filesystem::path("/tmp/pd")},
      {std::string("/tmp/\xff\xfe"), std::nullopt},  // not valid UTF-8: unknown, never a default
  };
  for (const auto& c : cases) {
    Environment env;
    if (c.env) env.set(kProgramDataEnvVar, *c.env);
    EXPECT_EQ(Folders::from_environment(env).program_data, c.expected) << c.env.value_or("<unset>");
  }
}

TEST(Folders, RunDirServiceDirAndAppDataFollowTheirVariables) {
  const Folders defaults = Folders::from_environment(Environment{});
  EXPECT_EQ(defaults.run_dir, std::filesystem::path("/run/brimvale"));
  EXPECT_EQ(defaults.service_dir, std::filesystem::path("/etc/systemd/system"));
  EXPECT_EQ(defaults.system_dir, std::filesystem::path("/usr/lib/brimvale/system"));
  EXPECT_EQ(defaults.local_app_data, std::nullopt);
  EXPECT_EQ(defaults.roaming_app_data, std::nullopt);
  EXPECT_EQ(defaults.product_data_dir(), std::filesystem::path("/var/lib/Brimvale"));

  const Folders set = Folders::from_environment(Environment{{kRunDirEnvVar, "/tmp/run-x"},
                                                            {kServiceDirEnvVar, "/tmp/units"},
                                                            {kSystemDirEnvVar, "/tmp/system"},
                                                            {"HOME", "/home/u"},
                                                            {"XDG_CONFIG_HOME", "/cfg"}});
  EXPECT_EQ(set.run_dir, std::filesystem::path("/tmp/run-x"));
  EXPECT_EQ(set.service_dir, std::filesystem::path("/tmp/units"));
  EXPECT_EQ(set.system_dir, std::filesystem::path("/tmp/system"));
  EXPECT_EQ(set.local_app_data, std::filesystem::path("/home/u/.local/state"));
  EXPECT_EQ(set.roaming_app_data, std::filesystem::path("/cfg"));

  const Folders unknown = Folders::from_environment(Environment{{kProgramDataEnvVar, "/tmp/\xff"}});
  EXPECT_EQ(unknown.product_data_dir(), std::nullopt);
}

}  // namespace
}  // namespace brimvale::platform
