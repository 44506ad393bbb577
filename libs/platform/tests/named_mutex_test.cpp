// The named mutex's run folder and lock file against another local account: what that account
// could plant or hold is refused at once, never waited for and never used.

#include "brimvale/platform/named_mutex.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "brimvale/base/error.hpp"
#include "brimvale/testing/other_account.hpp"
#include "brimvale/testing/temp_dir.hpp"

namespace brimvale::platform {
namespace {

namespace bt = brimvale::testing;
using namespace std::chrono_literals;

constexpr std::string_view kLockName = "Global\\BrimvaleUpdaterLock";

// The refusal's text, or a failure when the mutex was taken or timed out.
std::string refusal(const std::filesystem::path& run, std::chrono::milliseconds wait = 100ms) {
  try {
    auto lock = NamedMutexLock::acquire(run, kLockName, wait);
    return lock.held() ? "acquired" : "timed out";
  } catch (const Error& e) {
    return describe(e);
  }
}

// The same folder rules as the pipes': a run folder that another account controls could hand
// that account the lock file, and with it the lock.
TEST(NamedMutex, ARunFolderOthersControlIsRefused) {
  bt::TempDir dir;
  const std::filesystem::path run = dir.path() / "run";
  const std::filesystem::path good = dir.path() / "good";
  const auto made = [&](mode_t mode, uid_t owner) {
    return [&, mode, owner] {
      std::filesystem::create_directory(run);
      ASSERT_EQ(::chmod(run.c_str(), mode), 0);
      if (owner != ::geteuid()) ASSERT_EQ(::chown(run.c_str(), owner, owner), 0);
    };
  };
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string error;
    bool needs_other_account;
  };
  const std::string prefix = "run folder " + run.string();
  const Case cases[] = {
      {"a link to a good folder", [&] { std::filesystem::create_directory_symlink(good, run); },
       prefix + " is a symbolic link; refusing to use it", false},
      {"ours, open to all", made(0777, ::geteuid()),
       prefix + " is writable by other accounts (mode 0777); refusing to use it", false},
      {"another account's, made beforehand open to all", made(0777, bt::kOtherAccountUid),
       prefix + " belongs to another account (uid 65534); refusing to use it", true},
      {"another account's, private", made(0755, bt::kOtherAccountUid),
       prefix + " belongs to another account (uid 65534); refusing to use it", true},
  };
  std::filesystem::create_directory(good);
  for (const auto& c : cases) {
    if (c.needs_other_account && !bt::can_act_as_other_account()) continue;
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(run);
    c.make();
    EXPECT_EQ(refusal(run), c.error);
    EXPECT_TRUE(std::filesystem::is_empty(good));
    if (!std::filesystem::is_symlink(run)) EXPECT_TRUE(std::filesystem::is_empty(run));
  }
  // A missing folder is made for this account alone.
  std::filesystem::remove_all(run);
  EXPECT_EQ(refusal(run), "acquired");
  struct stat st {};
  ASSERT_EQ(::lstat(run.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::lstat(named_mutex_file(run, kLockName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A lock file that another account owns is that account's to hold: refused at once rather than
// waited for. One of ours that others could open is replaced, so no other account holds it.
TEST(NamedMutex, ALockFileOthersCouldHoldIsNeverWaitedFor) {
  if (!bt::can_act_as_other_account()) GTEST_SKIP() << "needs root to act as another account";
  bt::TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  const std::filesystem::path run = dir.path() / "run";
  std::filesystem::create_directory(run);
  ASSERT_EQ(::chmod(run.c_str(), 0755), 0);
  const std::filesystem::path file = named_mutex_file(run, kLockName);

  {
    ASSERT_EQ(NamedMutexLock::acquire(run, kLockName, 0ms).outcome(), NamedMutexLock::Outcome::Acquired);
    ASSERT_EQ(::chown(file.c_str(), bt::kOtherAccountUid, bt::kOtherAccountGid), 0);
    bt::LocksOfOtherAccount held({file});
    ASSERT_EQ(held.held(), 1);
    EXPECT_EQ(refusal(run, 5s),
              "lock file " + file.string() + " belongs to another account (uid 65534); refusing to use it");
  }

  ASSERT_EQ(::chown(file.c_str(), ::geteuid(), ::getegid()), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  bt::LocksOfOtherAccount held({file});
  ASSERT_EQ(held.held(), 1);
  EXPECT_EQ(refusal(run, 5s), "acquired");
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace brimvale::platform
