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

// A program that runs as a session's user cannot write the service's program data: the service
// gives that account a log folder of its own below two folders of the service's alone, so
// nobody else can have put anything in its place.
TEST(AccountLogFolder, TheServicePreparesOneFolderPerAccountForThatAccountAlone) {
  if (!testing::can_act_as_other_account()) GTEST_SKIP() << "needs root to give a folder to another account";
  testing::TempDir dir("bv-account-logs");
  const Folders folders = Folders::under(dir.path());
  fs::create_directories(*folders.program_data);
  const auto account = folders.account_log_dir("nobody", testing::kOtherAccountUid).value();
  EXPECT_EQ(account, *folders.product_data_dir() / "user-logs" / "nobody");

  prepare_account_log_dir(folders, "nobody", testing::kOtherAccountUid, testing::kOtherAccountGid);
  for (const fs::path& shared : {*folders.product_data_dir(), account.parent_path()}) {
    EXPECT_EQ(stat_of(shared).st_uid, ::geteuid()) << shared;
    EXPECT_EQ(stat_of(shared).st_mode & 07777, 0755u) << shared;
  }
  EXPECT_EQ(stat_of(account).st_uid, testing::kOtherAccountUid);
  EXPECT_EQ(stat_of(account).st_mode & 07777, 0700u);

  // Changed since: put back for the account, what it wrote kept.
  { std::ofstream(account / "brimvale-capture-agent.log") << "line\n"; }
  ASSERT_EQ(::chown(account.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(account.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(account.parent_path().c_str(), 0777), 0);
  prepare_account_log_dir(folders, "nobody", testing::kOtherAccountUid, testing::kOtherAccountGid);
  EXPECT_EQ(stat_of(account).st_uid, testing::kOtherAccountUid);
  EXPECT_EQ(stat_of(account).st_mode & 07777, 0700u);
  EXPECT_EQ(stat_of(account.parent_path()).st_mode & 07777, 0755u);
  EXPECT_TRUE(fs::exists(account / "brimvale-capture-agent.log"));

  // A link in the account's place is refused, not followed.
  const auto other = folders.account_log_dir("other", 4321).value();
  fs::create_directory_symlink(dir.path(), other);
  EXPECT_THROW(prepare_account_log_dir(folders, "other", 4321, 4321), FolderRefused);
  EXPECT_EQ(stat_of(dir.path()).st_uid, ::geteuid()) << "the link's target is untouched";
}

TEST(AccountLogFolder, ANameThatCannotBeAFolderIsReplacedByTheUid) {
  const Folders folders = Folders::under("/pd");
  for (const char* name : {"", ".", "..", "a/b"}) {
    EXPECT_EQ(folders.account_log_dir(name, 1234), std::filesystem::path("/pd/programdata/Brimvale/user-logs/1234"))
        << '"' << name << '"';
  }
  EXPECT_EQ(folders.account_log_dir("ann", 1234), std::filesystem::path("/pd/programdata/Brimvale/user-logs/ann"));
}

}  // namespace
}  // namespace brimvale::platform
