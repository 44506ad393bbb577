// The per-user protection of a secret at rest: round trip, the key file's form, and values
// that must not open.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "brimvale/base/error.hpp"
#include "brimvale/platform/data_protection.hpp"
#include "brimvale/testing/temp_dir.hpp"

namespace brimvale::platform {
namespace {

using brimvale::testing::TempDir;

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(UserDataProtection, ASecretComesBackOnlyUnderTheSameUsersKey) {
  TempDir dir;
  const UserDataProtection mine(dir.path() / "local");
  const std::string sealed = mine.protect("bearer-token-123");
  EXPECT_TRUE(sealed.starts_with("protected:v1:"));
  EXPECT_EQ(sealed.find("bearer-token-123"), std::string::npos);
  EXPECT_NE(sealed, mine.protect("bearer-token-123"));  // a fresh nonce each time
  EXPECT_EQ(mine.unprotect(sealed), "bearer-token-123");
  EXPECT_EQ(mine.unprotect(mine.protect("")), "");

  EXPECT_EQ(mode_of(mine.key_file()), 0600u);
  EXPECT_EQ(mode_of(mine.key_file().parent_path()), 0700u);
  EXPECT_EQ(std::filesystem::file_size(mine.key_file()), 32u);

  // Another user's key (another folder), an altered text, a plain value: none opens.
  const UserDataProtection other(dir.path() / "other");
  (void)other.protect("x");
  EXPECT_THROW((void)other.unprotect(sealed), Error);
  std::string altered = sealed;
  altered[altered.size() - 3] = altered[altered.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_THROW((void)mine.unprotect(altered), Error);
  EXPECT_THROW((void)mine.unprotect("bearer-token-123"), Error);
  EXPECT_THROW((void)mine.unprotect("protected:v1:!!"), Error);
}

TEST(UserDataProtection, AKeyFileOthersCouldReadOrALinkIsRefused) {
  TempDir dir;
  const UserDataProtection p(dir.path() / "local");
  (void)p.protect("s");
  std::filesystem::permissions(p.key_file(), std::filesystem::perms::group_read, std::filesystem::perm_options::add);
  EXPECT_THROW((void)p.protect("s"), Error);

  const UserDataProtection linked(dir.path() / "linked");
  std::filesystem::create_directories(linked.key_file().parent_path());
  std::filesystem::create_symlink(p.key_file(), linked.key_file());
  EXPECT_THROW((void)linked.protect("s"), Error);
}

}  // namespace
}  // namespace brimvale::platform
