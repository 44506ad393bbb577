// The package installer: what msiexec is given, what each exit code records, the cache after
// an install, and packages that must never reach msiexec; then the real Windows Installer
// stand-in switching versions.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <iterator>

#include "brimvale/base/error.hpp"
#include "brimvale/base/unique_fd.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/named_mutex.hpp"
#include "brimvale/platform/service_manager.hpp"
#include "downloader.hpp"
#include "installer.hpp"
#include "installer_test_support.hpp"
#include "mode.hpp"
#include "state.hpp"
#include "brimvale/testing/other_account.hpp"
#include "brimvale/testing/test_files.hpp"

namespace brimvale::updater {
namespace {

using testing::InstallerTest;
using testing::Msiexec;

std::string install_failure(InstallerTest& t, runtime::Runtime& rt, const UpdaterContext& context,
                            const std::filesystem::path& package, const std::string& version, const std::string& digest) {
  (void)t;
  try {
    rt.block_on(run_installer(context, package, version, digest));
  } catch (const Error& e) {
    return describe(e);
  }
  return "installed";
}

class PackageInstaller : public InstallerTest {
 protected:
  std::string install(const std::filesystem::path& package, const std::string& version) {
    return install_failure(*this, rt_, context_, package, version, sha256_hex(slurp(package)));
  }
};

TEST_F(PackageInstaller, ArgumentsCarryThePreservedInstallValues) {
  use_msiexec(Msiexec::RecordingFake);
  registry_.set_value(kInstallKey, "InstallToken", platform::RegValue::sz("tok-secret"));
  registry_.set_value(kInstallKey, "OrganizationId", platform::RegValue::sz("org-9"));
  registry_.set_value(kInstallKey, "ConductorUrl", platform::RegValue::sz("   "));
  const auto package = cached_package("0.7.7");
  const auto log_path = (updater() / "logs" / "msi-0.7.7.log").string();
  {
    log::CaptureLogs logs;
    EXPECT_EQ(install(package, "0.7.7"), "installed");
    EXPECT_NE(logs.text().find("preserving=2"), std::string::npos) << logs.text();
    EXPECT_EQ(logs.text().find("tok-secret"), std::string::npos);
  }
  // The token is a secret: on msiexec's standard input, never among its arguments.
  EXPECT_EQ(recorded_args(), (std::vector<std::string>{"/i", package.string(), "/quiet", "/norestart", "UPDATING=1",
                                                       "GF_ORG_ID=org-9", "/L*v", log_path}));
  EXPECT_EQ(slurp(recorded_input_file()), std::string("GF_INSTALL_TOKEN=tok-secret\0", 28));
  EXPECT_EQ(windows_.events(), (std::vector<std::string>{"spawn 0.7.7", "end 4242"}));

  registry_.set_value(kInstallKey, "OrganizationId", platform::RegValue::sz(" org 9 "));
  (void)install(package, "0.7.7");
  EXPECT_EQ(recorded_args()[5], "GF_ORG_ID= org 9 ");

  registry_.delete_key(kInstallKey);
  (void)install(package, "0.7.7");
  EXPECT_EQ(recorded_args()[5], "/L*v");
  EXPECT_EQ(slurp(recorded_input_file()), "");
}

TEST_F(PackageInstaller, ExitCodesDecideWhatIsRecorded) {
  use_msiexec(Msiexec::RecordingFake);
  struct Case {
    int code;
    std::string outcome;
    std::string result;
    bool reboot;
  };
  const std::string log_path = (updater() / "logs" / "msi-0.7.7.log").string();
  const std::vector<Case> cases = {
      {0, "installed", "installed", false},
      {3010, "installed", "installed (reboot pending)", true},
      {1641, "installed", "installed (reboot pending)", true},
      {1603, fmt::format("msiexec exited with code 1603 (see {})", log_path), "failed: msiexec exit 1603", false},
  };
  const auto package = cached_package("0.7.7");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    UpdaterState before;
    before.current_version = "0.7.6";
    save_state(host_->folders(), before);
    put(exit_file(), std::to_string(c.code));
    EXPECT_EQ(install(package, "0.7.7"), c.outcome);
    const UpdaterState after = load_state(host_->folders());
    EXPECT_EQ(after.last_check_result, c.result);
    EXPECT_EQ(after.reboot_pending, c.reboot);
    if (c.code == 1603) {
      EXPECT_EQ(after.current_version, "0.7.6");
      EXPECT_FALSE(after.last_check);
    } else {
      EXPECT_EQ(after.current_version, "0.7.7");
      EXPECT_EQ(after.previous_version, "0.7.6");
      EXPECT_EQ(after.previous_msi_path, (cache() / "brimvale-host-0.7.6.msi").string());
      EXPECT_EQ(after.last_check, 1'700'000'000u);
    }
  }
}

TEST_F(PackageInstaller, TheCacheKeepsTheInstalledAndThePreviousPackage) {
  use_msiexec(Msiexec::RecordingFake);
  UpdaterState before;
  before.current_version = "0.7.6";
  save_state(host_->folders(), before);
  put(cache() / "brimvale-host-0.7.5.msi", "old");
  put(cache() / "brimvale-host-0.7.6.msi", "previous");
  put(cache() / "brimvale-host-0.7.8.msi.partial", "partial");
  std::filesystem::create_directories(cache() / "brimvale-host-0.7.4.msi");  // a folder is never removed
  const auto package = cached_package("0.7.7");
  EXPECT_EQ(install(package, "0.7.7"), "installed");
  EXPECT_FALSE(std::filesystem::exists(cache() / "brimvale-host-0.7.5.msi"));
  EXPECT_TRUE(std::filesystem::exists(cache() / "brimvale-host-0.7.6.msi"));
  EXPECT_TRUE(std::filesystem::exists(package));
  EXPECT_TRUE(std::filesystem::exists(cache() / "brimvale-host-0.7.8.msi.partial"));
  EXPECT_TRUE(std::filesystem::is_directory(cache() / "brimvale-host-0.7.4.msi"));

  // A first install keeps only its own package.
  save_state(host_->folders(), UpdaterState{});
  EXPECT_EQ(install(package, "0.7.7"), "installed");
  EXPECT_FALSE(load_state(host_->folders()).previous_version);
  EXPECT_FALSE(std::filesystem::exists(cache() / "brimvale-host-0.7.6.msi"));
}

TEST_F(PackageInstaller, WithoutMsiexecTheWindowEndsBeforeTheError) {
  use_msiexec(Msiexec::Missing);
  const auto package = cached_package("0.7.7");
  // The installer is looked for in the system folder only, and its absence says where.
  EXPECT_EQ(install(package, "0.7.7"),
            fmt::format("run msiexec: spawn msiexec: {}: No such file or directory", (root_ / "empty" / "msiexec").string()));
  EXPECT_EQ(windows_.events(), (std::vector<std::string>{"spawn 0.7.7", "end 4242"}));
  EXPECT_FALSE(std::filesystem::exists(updater() / "state.json"));
}

// The installer runs as root: one that another account could replace is never run.
TEST_F(PackageInstaller, AnInstallerAnotherAccountCouldReplaceIsNeverRun) {
  if (!brimvale::testing::can_act_as_other_account()) GTEST_SKIP() << "needs root to act as another account";
  use_msiexec(Msiexec::RecordingFake);
  const auto package = cached_package("0.7.7");
  const auto program = fake_dir() / "msiexec";
  std::filesystem::permissions(program, std::filesystem::perms(0777));
  EXPECT_EQ(install(package, "0.7.7"),
            fmt::format("run msiexec: spawn msiexec: {} could be replaced by another account (owner uid 0, mode 0777); "
                        "refusing to run it",
                        program.string()));
  std::filesystem::permissions(program, std::filesystem::perms(0700));
  ASSERT_EQ(::chown(fake_dir().c_str(), brimvale::testing::kOtherAccountUid, brimvale::testing::kOtherAccountGid), 0);
  EXPECT_EQ(install(package, "0.7.7"),
            fmt::format("run msiexec: spawn msiexec: system folder {} belongs to another account (uid {}); refusing to "
                        "use it",
                        fake_dir().string(), brimvale::testing::kOtherAccountUid));
  EXPECT_FALSE(std::filesystem::exists(record_file()));  // never ran
  ASSERT_EQ(::chown(fake_dir().c_str(), 0, 0), 0);
  EXPECT_EQ(install(package, "0.7.7"), "installed");
}

TEST_F(PackageInstaller, APackageThatDoesNotVerifyNeverReachesMsiexec) {
  use_msiexec(Msiexec::RecordingFake);
  registry_.set_value(kInstallKey, "InsecureMode", platform::RegValue::sz("1"));
  UpdaterState before;
  before.current_version = "0.7.6";
  save_state(host_->folders(), before);
  const std::string state_bytes = slurp(updater() / "state.json");
  const auto good = cached_package("0.7.7");
  const std::string signed_bytes = slurp(good);
  const brimvale::testing::TestPublisher stranger;
  std::string flipped = signed_bytes;
  flipped[200] = static_cast<char>(flipped[200] ^ 0x04);
  const std::string archive = brimvale::testing::package_archive("0.7.7", brimvale::testing::runnable_payload("0.7.7"));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"flipped byte", flipped},
      {"other publisher", stranger.sign(archive)},
      {"no signature", archive},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    put(good, bytes);
    const std::string outcome = install(good, "0.7.7");  // the digest is of these very bytes
    EXPECT_EQ(outcome.rfind("verify " + good.string() + ": ", 0), 0u) << outcome;
    EXPECT_FALSE(std::filesystem::exists(good));
    EXPECT_FALSE(std::filesystem::exists(record_file()));
    EXPECT_TRUE(windows_.events().empty());
    EXPECT_EQ(slurp(updater() / "state.json"), state_bytes);
  }
  put(good, signed_bytes);
  EXPECT_EQ(install_failure(*this, rt_, context_, good, "0.7.7", sha256_hex(signed_bytes) + " "),
            fmt::format("verify {}: sha256 re-check failed: expected {} , got {}; the file changed between download and "
                        "install",
                        good.string(), sha256_hex(signed_bytes), sha256_hex(signed_bytes)));
  EXPECT_FALSE(std::filesystem::exists(good));  // a refused package leaves the cache
  put(good, signed_bytes);
  EXPECT_EQ(install_failure(*this, rt_, context_, good, "0.7.7", [&] {
              std::string upper = sha256_hex(signed_bytes);
              for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
              return upper;
            }()),
            "installed");
}

TEST_F(PackageInstaller, AHeldLockIsWaitedForThenTheInstallGoesOn) {
  use_msiexec(Msiexec::RecordingFake);
  context_.install_lock_wait = std::chrono::milliseconds(200);
  auto held = platform::NamedMutexLock::acquire(root_ / "run", kInstallLockName, std::chrono::seconds(1));
  ASSERT_TRUE(held.held());
  const auto package = cached_package("0.7.7");
  log::CaptureLogs logs;
  EXPECT_EQ(install(package, "0.7.7"), "installed");
  EXPECT_NE(logs.text().find("couldn't acquire install lock; proceeding with install anyway"), std::string::npos);
  EXPECT_NE(logs.text().find("error=timed out waiting for Global\\BrimvaleUpdaterLock"), std::string::npos) << logs.text();
}

TEST_F(PackageInstaller, APackageFromElsewhereIsInstalledFromTheCacheUnderItsDeclaredVersion) {
  use_msiexec(Msiexec::RecordingFake);
  const auto cached = cached_package("0.9.1");
  const auto elsewhere = root_ / "downloads" / "pkg.msi";
  put(elsewhere, slurp(cached));
  std::filesystem::remove(cached);
  EXPECT_EQ(install(elsewhere, "unknown"), "installed");
  EXPECT_EQ(recorded_args()[1], cached.string());  // msiexec read the cache's copy
  EXPECT_EQ(recorded_args().back(), (updater() / "logs" / "msi-unknown.log").string());
  EXPECT_EQ(load_state(host_->folders()).current_version, "0.9.1");
}

// The version comes from the signed package.json, never from the manifest: a manifest
// announcing 99.0.0 that points at an older signed package neither installs it nor records
// 99.0.0 (no genuine later release would count as newer after that).
TEST_F(PackageInstaller, TheSignedVersionMustBeTheAnnouncedOne) {
  use_msiexec(Msiexec::RecordingFake);
  UpdaterState before;
  before.current_version = "0.7.6";
  save_state(host_->folders(), before);
  const std::string state_bytes = slurp(updater() / "state.json");
  const auto signed_package = cached_package("0.7.7");
  const std::string signed_bytes = slurp(signed_package);
  const auto announced = cache() / "brimvale-host-99.0.0.msi";
  put(announced, signed_bytes);
  std::filesystem::remove(signed_package);

  EXPECT_EQ(install(announced, "99.0.0"),
            fmt::format("verify {}: the signed package is version 0.7.7, not the announced 99.0.0", announced.string()));
  EXPECT_FALSE(std::filesystem::exists(record_file()));  // msiexec never ran
  EXPECT_TRUE(windows_.events().empty());
  EXPECT_EQ(slurp(updater() / "state.json"), state_bytes);
  EXPECT_FALSE(std::filesystem::exists(updater() / "logs" / "msi-99.0.0.log"));
  EXPECT_FALSE(std::filesystem::exists(announced));  // the refused package left the cache

  // The announced version that is the signed one installs and is recorded as signed.
  put(cache() / "brimvale-host-0.7.7.msi", signed_bytes);
  EXPECT_EQ(install(cache() / "brimvale-host-0.7.7.msi", "0.7.7"), "installed");
  EXPECT_EQ(load_state(host_->folders()).current_version, "0.7.7");
}

// Every folder and file on the install path is checked before anything is written or run: one
// another account controls (its own, a link, or the machine's folder open to all) ends the
// install with the refusal, msiexec never runs and nothing is written there; one of the
// updater's own that others may write is repaired and the install goes on.
TEST_F(PackageInstaller, AnInstallPathAnotherAccountControlsIsRefusedBeforeAnythingIsWrittenOrRun) {
  if (!brimvale::testing::can_act_as_other_account()) GTEST_SKIP() << "needs root to act as another account";
  namespace bt = brimvale::testing;
  use_msiexec(Msiexec::RecordingFake);
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  const auto program_data = root_ / "programdata";
  const auto brimvale = program_data / "Brimvale";
  const auto theirs = root_ / "theirs";  // a folder of the other account's, for links to lead to
  const auto as_theirs = [](const std::filesystem::path& path) {
    ASSERT_EQ(::lchown(path.c_str(), bt::kOtherAccountUid, bt::kOtherAccountGid), 0) << path;
  };
  const auto folder_of_theirs = [&](const std::filesystem::path& path) {
    std::filesystem::create_directories(path);
    as_theirs(path);
  };
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string refusal;  // the error's text after "check the install folders: "
  };
  const std::vector<Case> cases = {
      {"program data open to all", [&] { ASSERT_EQ(::chmod(program_data.c_str(), 0777), 0); },
       fmt::format("program-data folder {} is writable by other accounts (mode 0777); refusing to use it",
                   program_data.string())},
      {"program data another account's", [&] { as_theirs(program_data); },
       fmt::format("program-data folder {} belongs to another account (uid 65534); refusing to use it",
                   program_data.string())},
      {"Brimvale another account's", [&] { folder_of_theirs(brimvale); },
       fmt::format("updater folder {} belongs to another account (uid 65534); refusing to use it", brimvale.string())},
      {"Updater another account's", [&] { folder_of_theirs(updater()); },
       fmt::format("updater folder {} belongs to another account (uid 65534); refusing to use it", updater().string())},
      {"cache another account's", [&] { folder_of_theirs(cache()); },
       fmt::format("updater folder {} belongs to another account (uid 65534); refusing to use it", cache().string())},
      {"logs another account's", [&] { folder_of_theirs(updater() / "logs"); },
       fmt::format("updater folder {} belongs to another account (uid 65534); refusing to use it",
                   (updater() / "logs").string())},
      {"cache a link to another account's folder",
       [&] {
         std::filesystem::create_directories(updater());
         std::filesystem::create_directory_symlink(theirs, cache());
       },
       fmt::format("updater folder {} is a symbolic link; refusing to use it", cache().string())},
      {"state another account's",
       [&] {
         std::filesystem::create_directories(updater());
         put(updater() / "state.json", R"({"current_version":"0.0.1"})");
         as_theirs(updater() / "state.json");
       },
       fmt::format("state file {} belongs to another account (uid 65534); refusing to use it",
                   (updater() / "state.json").string())},
      {"state a link",
       [&] {
         std::filesystem::create_directories(updater());
         put(theirs / "state.json", "{}");
         std::filesystem::create_symlink(theirs / "state.json", updater() / "state.json");
       },
       fmt::format("state file {} is a symbolic link; refusing to use it", (updater() / "state.json").string())},
  };
  const auto elsewhere = root_ / "downloads" / "pkg.msi";
  put(elsewhere, publisher_.sign(
                     brimvale::testing::package_archive("0.9.1", brimvale::testing::runnable_payload("0.9.1"))));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(program_data);
    std::filesystem::remove_all(theirs);
    std::filesystem::create_directories(program_data);
    ::chmod(program_data.c_str(), 0755);
    folder_of_theirs(theirs);
    c.plant();
    EXPECT_EQ(install(elsewhere, "unknown"), "check the install folders: " + c.refusal);
    EXPECT_FALSE(std::filesystem::exists(record_file()));  // msiexec never ran
    EXPECT_TRUE(windows_.events().empty());
    EXPECT_TRUE(std::filesystem::is_empty(theirs) || c.name == "state a link") << "written into the other account's";
    EXPECT_FALSE(std::filesystem::exists(cache() / "brimvale-host-0.9.1.msi"));  // no copy made
  }

  // The updater's own folders that others may write are repaired, and the install goes on.
  std::filesystem::remove_all(program_data);
  std::filesystem::create_directories(cache());
  for (const auto& folder : {brimvale, updater(), cache()}) ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  EXPECT_EQ(install(elsewhere, "unknown"), "installed");
  for (const auto& folder : {brimvale, updater(), cache()}) {
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
  }
}

// ---- the Windows Installer stand-in ----

class InstallerStandIn : public PackageInstaller {
 protected:
  void TearDown() override {
    // Stops the host service the stand-in started (none when the test was skipped before it
    // set the host up).
    if (!host_) return;
    try {
      auto manager = host_->services().open(platform::kScManagerConnect);
      auto service = manager.open_service("BrimvaleHost", platform::kServiceStop | platform::kServiceQueryStatus);
      if (service.query_status().current_state != platform::kServiceStopped) (void)service.control_stop();
    } catch (const std::exception&) {
    }
  }
  std::string run_mark() const { return slurp(root_ / "run-mark"); }
  bool wait_for_mark(const std::string& expected) const {
    for (int i = 0; i < 400; ++i) {
      if (run_mark() == expected) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
};

TEST_F(InstallerStandIn, VersionsSwitchAndABadPackageLeavesCurrentAlone) {
  use_msiexec(Msiexec::StandIn, {{"BRIMVALE_TEST_RUN_MARK", (root_ / "run-mark").string()}});
  EXPECT_EQ(install(cached_package("1.0.0"), "1.0.0"), "installed") << slurp(updater() / "logs" / "msi-1.0.0.log");
  EXPECT_EQ(std::filesystem::read_symlink(install_dir() / "current"), std::filesystem::path("versions/1.0.0"));
  EXPECT_TRUE(wait_for_mark("1.0.0\n"));

  EXPECT_EQ(install(cached_package("2.0.0"), "2.0.0"), "installed");
  EXPECT_EQ(std::filesystem::read_symlink(install_dir() / "current"), std::filesystem::path("versions/2.0.0"));
  EXPECT_TRUE(wait_for_mark("2.0.0\n"));

  const auto bad = cached_package("3.0.0", {brimvale::testing::PackageEntry{"../x", "escaped"}});
  const std::string outcome = install(bad, "3.0.0");
  EXPECT_EQ(outcome.rfind("msiexec exited with code 1603", 0), 0u) << outcome;
  EXPECT_EQ(std::filesystem::read_symlink(install_dir() / "current"), std::filesystem::path("versions/2.0.0"));
  EXPECT_FALSE(std::filesystem::exists(install_dir() / "versions" / "3.0.0"));
  EXPECT_FALSE(std::filesystem::exists(install_dir() / "x"));
  EXPECT_FALSE(std::filesystem::exists(install_dir() / "versions" / "x"));
  const std::string log = slurp(updater() / "logs" / "msi-3.0.0.log");
  EXPECT_NE(log.find("unsafe package entry ../x"), std::string::npos) << log;

  // After the payload prefix an absolute path: refused before anything is written anywhere.
  const auto outside = root_ / "outside" / "x";
  const auto absolute = cached_package("3.0.1", {brimvale::testing::PackageEntry{"payload/" + outside.string(), "escaped"}});
  const std::string absolute_outcome = install(absolute, "3.0.1");
  EXPECT_EQ(absolute_outcome.rfind("msiexec exited with code 1603", 0), 0u) << absolute_outcome;
  EXPECT_FALSE(std::filesystem::exists(root_ / "outside"));
  EXPECT_FALSE(std::filesystem::exists(install_dir() / "versions" / "3.0.1"));
  EXPECT_EQ(std::filesystem::read_symlink(install_dir() / "current"), std::filesystem::path("versions/2.0.0"));
  EXPECT_NE(slurp(updater() / "logs" / "msi-3.0.1.log").find("unsafe package entry payload/"), std::string::npos);
}

// The installer proves the bytes it reads itself: a package whose signature is not its own (a
// forged trailer), or none at all, is not installed, whoever handed it over.
TEST_F(InstallerStandIn, TheInstallerInstallsOnlyBytesItHasVerifiedItself) {
  use_msiexec(Msiexec::StandIn, {{"BRIMVALE_TEST_RUN_MARK", (root_ / "run-mark").string()}});
  const std::string genuine =
      publisher_.sign(brimvale::testing::package_archive("1.0.0", brimvale::testing::runnable_payload("1.0.0")));
  const std::string archive = brimvale::testing::package_archive("6.6.6", brimvale::testing::runnable_payload("6.6.6"));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a forged signature", brimvale::testing::with_signature_of(archive, genuine)},
      {"no signature", archive},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    const auto package = root_ / "handed" / "pkg.msi";
    put(package, bytes);
    const auto log_path = root_ / "msi-handed.log";
    const MsiexecOutcome outcome = run_msiexec_locked(host_->commands(), root_ / "run",
                                                      msiexec_program(host_->folders()), std::chrono::seconds(1),
                                                      package, log_path, {});
    ASSERT_TRUE(std::holds_alternative<std::int32_t>(outcome));
    EXPECT_EQ(std::get<std::int32_t>(outcome), 1603);
    EXPECT_FALSE(std::filesystem::exists(install_dir() / "versions" / "6.6.6"));
    EXPECT_FALSE(std::filesystem::exists(install_dir() / "current"));
    EXPECT_NE(slurp(log_path).find("Installation failed: "), std::string::npos) << slurp(log_path);
  }
  EXPECT_FALSE(std::filesystem::exists(root_ / "run-mark"));
}

TEST_F(InstallerStandIn, TheInstallerLogNeverHoldsTheInstallToken) {
  use_msiexec(Msiexec::StandIn, {{"BRIMVALE_TEST_RUN_MARK", (root_ / "run-mark").string()}});
  registry_.set_value(kInstallKey, "InstallToken", platform::RegValue::sz("tok-very-secret"));
  EXPECT_EQ(install(cached_package("1.0.0"), "1.0.0"), "installed");
  const std::string log = slurp(updater() / "logs" / "msi-1.0.0.log");
  EXPECT_EQ(log.find("tok-very-secret"), std::string::npos);
  EXPECT_NE(log.find("GF_INSTALL_TOKEN=**********"), std::string::npos) << log;
}

}  // namespace
}  // namespace brimvale::updater

namespace brimvale::updater {
namespace {

// What another account finds in the command line of every process it can see: bit 0 the
// needle `secret`, bit 1 the needle `visible`.
int scan_command_lines(const std::string& secret, const std::string& visible) {
  int found = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string text = brimvale::testing::file_text(entry.path() / "cmdline");
    if (text.find(secret) != std::string::npos) found |= 1;
    if (text.find(visible) != std::string::npos) found |= 2;
  }
  return found;
}

// The install token is a secret: while the installer runs (held here on a package that is a
// FIFO, so the look happens while it surely runs), another account reading every process's
// command line finds the installer's other properties but not the token; the installer's
// log shows it masked.
TEST_F(InstallerStandIn, NoOtherAccountReadsTheInstallTokenWhileTheInstallerRuns) {
  if (!brimvale::testing::can_act_as_other_account()) GTEST_SKIP() << "needs root to act as another account";
  use_msiexec(Msiexec::StandIn, {{"BRIMVALE_TEST_RUN_MARK", (root_ / "run-mark").string()}});
  const auto fifo = root_ / "held-package.msi";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto log_path = root_ / "msi-held.log";
  const InstallerProperties properties = {{"GF_INSTALL_TOKEN", "tok-very-secret"}, {"GF_ORG_ID", "org-visible-9"}};
  platform::CommandRunner* runner = &host_->commands();
  auto run = std::async(std::launch::async, [&, runner] {
    return run_msiexec_locked(*runner, root_ / "run", msiexec_program(host_->folders()), std::chrono::seconds(1), fifo,
                              log_path, properties);
  });
  // The installer has the package open once a writer can open the FIFO without waiting.
  UniqueFd writer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!writer && std::chrono::steady_clock::now() < deadline) {
    writer = UniqueFd(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (!writer) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(writer) << "the installer never opened its package";
  const int seen = brimvale::testing::run_as_other_account(
      [] { return scan_command_lines("tok-very-secret", "org-visible-9"); });
  writer.reset();  // an empty package: the installer fails and ends
  ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const MsiexecOutcome outcome = run.get();
  ASSERT_TRUE(std::holds_alternative<std::int32_t>(outcome));
  EXPECT_EQ(std::get<std::int32_t>(outcome), 1603);

  ASSERT_GE(seen, 0) << "could not act as another account";
  EXPECT_EQ(seen & 2, 2) << "the other account did not see the installer's command line at all";
  EXPECT_EQ(seen & 1, 0) << "the other account read the install token";
  const std::string log = slurp(log_path);
  EXPECT_EQ(log.find("tok-very-secret"), std::string::npos) << log;
  EXPECT_NE(log.find("GF_INSTALL_TOKEN=**********"), std::string::npos) << log;
  EXPECT_NE(log.find("GF_ORG_ID=org-visible-9"), std::string::npos) << log;
}

}  // namespace
}  // namespace brimvale::updater
