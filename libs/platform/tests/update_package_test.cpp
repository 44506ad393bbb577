// The update package stand-in: signature check against the trusted publisher file, the
// archive's package.json and a payload unpacked only when every entry is safe; the named
// mutex stand-in.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "brimvale/base/error.hpp"
#include "brimvale/platform/named_mutex.hpp"
#include "brimvale/platform/update_package.hpp"
#include "brimvale/testing/temp_dir.hpp"
#include "brimvale/testing/update_package.hpp"

namespace brimvale::platform {
namespace {

using brimvale::testing::PackageEntry;
using brimvale::testing::TempDir;
using brimvale::testing::TestPublisher;

std::string verify_failure(const std::string& package, const std::filesystem::path& trust) {
  try {
    verify_package_signature(package, trust);
  } catch (const Error& e) {
    return e.message();
  }
  return "verified";
}

TEST(UpdatePackage, OnlyAnUnchangedPackageOfATrustedPublisherVerifies) {
  TempDir dir;
  const TestPublisher publisher;
  const TestPublisher stranger;
  const auto trust = dir.path() / "update-publisher.pem";
  const std::string archive = brimvale::testing::package_archive("1.2.3", brimvale::testing::runnable_payload("1.2.3"));
  const std::string package = publisher.sign(archive);

  EXPECT_EQ(verify_failure(package, trust).rfind("no trusted publisher", 0), 0u);  // no file: nothing passes
  publisher.write_trust_file(trust);
  EXPECT_EQ(verify_failure(package, trust), "verified");

  std::string flipped = package;
  flipped[100] = static_cast<char>(flipped[100] ^ 0x01);
  EXPECT_EQ(verify_failure(flipped, trust).rfind("signature does not verify", 0), 0u);
  EXPECT_EQ(verify_failure(stranger.sign(archive), trust).rfind("signature does not verify", 0), 0u);
  EXPECT_EQ(verify_failure(archive, trust), "package is not signed");
  EXPECT_EQ(verify_failure(package.substr(0, package.size() - 1), trust), "package is not signed");

  EXPECT_EQ(read_package_info(split_package(package).content), (PackageInfo{"brimvale-host", "1.2.3"}));
}

TEST(UpdatePackage, APayloadIsUnpackedOnlyWhenEveryEntryIsSafe) {
  TempDir dir;
  const std::string good = brimvale::testing::package_archive("1.0.0", brimvale::testing::runnable_payload("1.0.0"));
  unpack_payload(good, dir.path() / "good");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "good" / "brimvale-host-service").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "good" / "VERSION"));

  const std::vector<std::pair<std::string, PackageEntry>> unsafe = {
      {"parent", PackageEntry{"../x", "escaped"}},
      {"inner parent", PackageEntry{"payload/../../x", "escaped"}},
      {"absolute", PackageEntry{"/tmp/x", "escaped"}},
      // After the prefix an absolute path: joined to the destination it would be itself.
      {"absolute after the prefix", PackageEntry{"payload/" + (dir.path() / "outside" / "x").string(), "escaped"}},
      {"empty component", PackageEntry{"payload/bin//x", "escaped"}},
      {"link", PackageEntry{"payload/link", "/etc/passwd", 0777, PackageEntry::Kind::Symlink}},
  };
  for (const auto& [name, entry] : unsafe) {
    SCOPED_TRACE(name);
    auto entries = brimvale::testing::runnable_payload("1.0.0");
    entries.push_back(entry);
    const auto target = dir.path() / ("bad-" + name);
    try {
      unpack_payload(brimvale::testing::package_archive("1.0.0", entries), target);
      ADD_FAILURE() << "unpacked";
    } catch (const Error& e) {
      EXPECT_EQ(e.message().rfind("unsafe package entry", 0), 0u) << e.message();
    }
    EXPECT_FALSE(std::filesystem::exists(target));
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "x"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "outside"));
}

TEST(NamedMutex, HeldElsewhereItTimesOutAndADeadHoldersLockIsTakenAtOnce) {
  TempDir dir;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    auto lock = NamedMutexLock::acquire(dir.path(), "Global\\BrimvaleUpdaterLock", std::chrono::seconds(5));
    (void)!::write(ready[1], lock.held() ? "y" : "n", 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_EQ(NamedMutexLock::acquire(dir.path(), "Global\\BrimvaleUpdaterLock", std::chrono::milliseconds(100)).outcome(),
            NamedMutexLock::Outcome::TimedOut);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  const auto started = std::chrono::steady_clock::now();
  auto lock = NamedMutexLock::acquire(dir.path(), "Global\\BrimvaleUpdaterLock", std::chrono::seconds(30));
  EXPECT_TRUE(lock.held());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(named_mutex_file(dir.path(), "Global\\BrimvaleUpdaterLock"), dir.path() / "BrimvaleUpdaterLock.lock");
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace brimvale::platform
