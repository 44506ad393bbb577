#include "brimvale/platform/folders.hpp"

#include <gtest/gtest.h>

#include "platform_test_util.hpp"

namespace brimvale::platform {
namespace {

using testing::ScopedEnv;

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
    ScopedEnv env(kProgramDataEnvVar, c.env);
    EXPECT_EQ(program_data_dir(), c.expected) << c.env.value_or("<unset>");
  }
}

TEST(Folders, RunDirAndAppDataFollowTheirVariables) {
  {
    ScopedEnv env(kRunDirEnvVar, std::nullopt);
    EXPECT_EQ(run_dir(), std::filesystem::path("/run/brimvale"));
  }
  {
    ScopedEnv env(kRunDirEnvVar, "/tmp/run-x");
    EXPECT_EQ(run_dir(), std::filesystem::path("/tmp/run-x"));
  }
  {
    ScopedEnv home("HOME", "/home/u");
    ScopedEnv state("XDG_STATE_HOME", std::nullopt);
    ScopedEnv config("XDG_CONFIG_HOME", "/cfg");
    EXPECT_EQ(local_app_data_dir(), std::filesystem::path("/home/u/.local/state"));
    EXPECT_EQ(roaming_app_data_dir(), std::filesystem::path("/cfg"));
  }
  {
    ScopedEnv home("HOME", std::nullopt);
    ScopedEnv state("XDG_STATE_HOME", std::nullopt);
    EXPECT_EQ(local_app_data_dir(), std::nullopt);
  }
}

}  // namespace
}  // namespace brimvale::platform
