// Finding the service's sibling programs beside its own executable, in a real folder.

#include <gtest/gtest.h>

#include <fstream>

#include "brimvale/base/error.hpp"
#include "brimvale/testing/temp_dir.hpp"
#include "win/spawn/sibling_exe.hpp"

namespace brimvale::host_service::win::spawn {
namespace {

TEST(SiblingExe, FoundBesideTheServiceOrAnErrorThatSaysWhere) {
  brimvale::testing::TempDir dir;
  const auto own = dir.path() / "brimvale-host-service";
  std::ofstream(dir.path() / "brimvale-clip-bridge") << "program";
  std::filesystem::create_directory(dir.path() / "a-folder");
  const auto own_exe = [own] { return own; };

  EXPECT_EQ(sibling_exe_path("brimvale-clip-bridge", own_exe), dir.path() / "brimvale-clip-bridge");

  struct Case {
    const char* file;
    std::string error;
  };
  const Case cases[] = {
      {"brimvale-input-dispatcher", "brimvale-input-dispatcher not found at " +
                                        (dir.path() / "brimvale-input-dispatcher").string() +
                                        " — make sure both binaries are deployed together"},
      // A folder of that name is no program.
      {"a-folder", "a-folder not found at " + (dir.path() / "a-folder").string() +
                       " — make sure both binaries are deployed together"},
  };
  for (const Case& c : cases) {
    std::string error;
    try {
      (void)sibling_exe_path(c.file, own_exe);
    } catch (const std::exception& e) {
      error = describe(e);
    }
    EXPECT_EQ(error, c.error);
  }

  std::string error;
  try {
    (void)sibling_exe_path("brimvale-clip-bridge", []() -> std::filesystem::path { throw Error("no such link"); });
  } catch (const std::exception& e) {
    error = describe(e);
  }
  EXPECT_EQ(error, "current_exe: no such link");
}

}  // namespace
}  // namespace brimvale::host_service::win::spawn
