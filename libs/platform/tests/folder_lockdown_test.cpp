// The folder lock-down: ownership and modes of a whole tree, links left alone, the private
// logs folder, and the exit codes the tool gives.

#include "brimvale/platform/folder_lockdown.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "brimvale/testing/other_account.hpp"
#include "brimvale/testing/temp_dir.hpp"

namespace brimvale::platform {
namespace {

namespace fs = std::filesystem;

struct stat stat_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}

TEST(FolderLockdown, WholeTreeOwnedAndClosedToOthersLogsPrivateLinksUntouched) {
  if (!testing::can_act_as_other_account()) GTEST_SKIP() << "needs root to change owners";
  testing::TempDir dir;
  const fs::path root = dir.path() / "Updater";
  fs::create_directories(root / "bin");
  fs::create_directories(root / "logs");
  fs::create_directories(root / "cache" / "logs");  // only the top-level logs folder is private
  std::ofstream(root / "bin" / "program") << "x";
  std::ofstream(root / "state.json") << "{}";
  const fs::path outside = dir.path() / "outside";
  std::ofstream(outside) << "not ours";
  ::chmod(outside.c_str(), 0666);
  fs::create_symlink(outside, root / "link");
  for (const auto& p : {root, root / "bin", root / "logs", root / "cache", root / "cache" / "logs"})
    ::chmod(p.c_str(), 0777);
  ::chmod((root / "bin" / "program").c_str(), 0777);
  ::chmod((root / "state.json").c_str(), 0666);
  for (const auto& p : {root, root / "bin", root / "bin" / "program", root / "state.json"}) {
    ASSERT_EQ(::lchown(p.c_str(), testing::kOtherAccountUid, testing::kOtherAccountGid), 0);
  }
  EXPECT_FALSE(folder_locked_down(root, ::geteuid()));

  EXPECT_EQ(lock_down_folder(root, ::geteuid(), ::getegid()), 0);
  struct Expect {
    fs::path path;
    mode_t mode;
  };
  for (const auto& e : std::vector<Expect>{{root, 0755},
                                           {root / "bin", 0755},
                                           {root / "bin" / "program", 0755},
                                           {root / "state.json", 0644},
                                           {root / "logs", 0700},
                                           {root / "cache" / "logs", 0755}}) {
    const auto st = stat_of(e.path);
    EXPECT_EQ(st.st_mode & 07777, e.mode) << e.path;
    EXPECT_EQ(st.st_uid, ::geteuid()) << e.path;
  }
  EXPECT_EQ(stat_of(outside).st_mode & 07777, 0666u) << "a link was followed";
  EXPECT_TRUE(folder_locked_down(root, ::geteuid()));
  EXPECT_TRUE(folder_locked_down(root / "bin", ::geteuid()));
  EXPECT_FALSE(folder_locked_down(root, testing::kOtherAccountUid));
}

TEST(FolderLockdown, MissingFolderOrLinkIsExitCodeOneAndNotSound) {
  testing::TempDir dir;
  EXPECT_EQ(lock_down_folder(dir.path() / "missing", ::geteuid(), ::getegid()), 1);
  EXPECT_FALSE(folder_locked_down(dir.path() / "missing", ::geteuid()));
  fs::create_directories(dir.path() / "real");
  fs::create_symlink(dir.path() / "real", dir.path() / "link");
  EXPECT_EQ(lock_down_folder(dir.path() / "link", ::geteuid(), ::getegid()), 1);
  EXPECT_FALSE(folder_locked_down(dir.path() / "link", ::geteuid()));
}

}  // namespace
}  // namespace brimvale::platform
