// Probation after an install: arming gates, confirmation by a fresh heartbeat of the new
// version, and the one rollback when none comes within the window; on a clock the test moves.

#include <fmt/format.h>

#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/service_manager.hpp"
#include "downloader.hpp"
#include "installer.hpp"
#include "installer_test_support.hpp"
#include "mode.hpp"
#include "probation.hpp"
#include "state.hpp"

namespace brimvale::updater {
namespace {

using testing::InstallerTest;
using testing::Msiexec;

constexpr std::uint64_t kNow = 1'700'000'000;

class Probation : public InstallerTest {
 protected:
  void enroll() { registry_.set_value(kInstallKey, "ConductorUrl", platform::RegValue::sz("https://c.example")); }

  // The new version 0.7.7 on probation since `started`, 0.7.6 cached to go back to.
  void on_probation(std::uint64_t started, std::optional<std::uint64_t> window = std::nullopt) {
    UpdaterState s;
    s.current_version = "0.7.7";
    s.rollback_probation_start_unix = started;
    s.rollback_probation_version = "0.7.7";
    s.rollback_target_version = "0.7.6";
    s.rollback_target_msi_path = cached_package("0.7.6").string();
    s.rollback_probation_secs = window;
    save_state(host_->folders(), s);
  }
  void heartbeat(std::uint64_t at, std::string_view version) {
    put(updater() / "last_heartbeat.json", fmt::format(R"({{"unix_seconds":{},"host_version":"{}"}})", at, version));
  }
  void at(std::uint64_t unix_seconds) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock_->system_now().time_since_epoch()).count();
    clock_->advance(std::chrono::seconds(static_cast<std::int64_t>(unix_seconds) - now));
  }
  void check() { rt_.block_on(check_probation(context_)); }
  bool rolled_back() const { return std::filesystem::exists(record_file()); }
};

TEST_F(Probation, AFreshHeartbeatOfTheNewVersionConfirmsIt) {
  use_msiexec(Msiexec::RecordingFake);
  struct Case {
    std::string name;
    std::int64_t heartbeat_offset;  // from now
    std::string version;
    bool confirms;
  };
  const std::vector<Case> cases = {
      {"aged 299 s", -299, "0.7.7", true},
      {"aged 300 s", -300, "0.7.7", false},
      {"ten minutes ahead", 600, "0.7.7", true},
      {"the old version", 0, "0.7.6", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    on_probation(kNow - 100, 1200);
    at(kNow);
    heartbeat(static_cast<std::uint64_t>(static_cast<std::int64_t>(kNow) + c.heartbeat_offset), c.version);
    check();
    const UpdaterState s = load_state(host_->folders());
    EXPECT_EQ(!s.rollback_probation_version.has_value(), c.confirms);
    EXPECT_EQ(s.rollback_probation_secs, 1200u);  // never touched
    EXPECT_FALSE(s.rollback_attempted);
    EXPECT_FALSE(rolled_back());
  }
}

TEST_F(Probation, WithoutOneTheWindowsEndRollsBackOnce) {
  use_msiexec(Msiexec::RecordingFake);
  enroll();
  on_probation(kNow);
  heartbeat(kNow, "0.7.6");  // the old service still answers
  at(kNow + 1799);
  check();
  EXPECT_FALSE(rolled_back());
  at(kNow + 1800);
  {
    log::CaptureLogs logs;
    check();
    EXPECT_NE(logs.text().find("probation window expired without a fresh heartbeat from the new version; rolling back"),
              std::string::npos);
    EXPECT_NE(logs.text().find("rollback installed"), std::string::npos) << logs.text();
  }
  ASSERT_TRUE(rolled_back());
  EXPECT_EQ(recorded_args()[1], (cache() / "brimvale-host-0.7.6.msi").string());
  const UpdaterState s = load_state(host_->folders());
  EXPECT_TRUE(s.rollback_attempted);
  EXPECT_FALSE(s.rollback_probation_version);
  EXPECT_FALSE(s.lifecycle_state);
  EXPECT_EQ(s.current_version, "0.7.6");

  // Once: the next tick has no probation to check.
  std::filesystem::remove(record_file());
  at(kNow + 5000);
  check();
  EXPECT_FALSE(rolled_back());
}

TEST_F(Probation, WindowZeroAndNoHeartbeatAtAllRollBackAtOnce) {
  use_msiexec(Msiexec::RecordingFake);
  on_probation(kNow, 0);
  at(kNow);
  check();
  EXPECT_TRUE(rolled_back());
}

TEST_F(Probation, ARollbackThatCannotBeRecordedInstallsNothing) {
  use_msiexec(Msiexec::RecordingFake);
  on_probation(kNow, 0);
  at(kNow);
  // The record can be read but not replaced: a folder where the temporary goes.
  std::filesystem::create_directories(updater() / "state.json.tmp" / "x");
  log::CaptureLogs logs;
  check();
  EXPECT_NE(logs.text().find("could not record rollback-attempted; aborting rollback"), std::string::npos);
  EXPECT_FALSE(rolled_back());
}

TEST_F(Probation, AVanishedOrFailingRollbackPackageLeavesTheAttemptRecorded) {
  use_msiexec(Msiexec::RecordingFake);
  on_probation(kNow, 0);
  at(kNow);
  std::filesystem::remove(cache() / "brimvale-host-0.7.6.msi");
  {
    log::CaptureLogs logs;
    check();
    EXPECT_NE(logs.text().find("rollback MSI missing from cache; cannot roll back"), std::string::npos);
  }
  EXPECT_TRUE(load_state(host_->folders()).rollback_attempted);
  EXPECT_FALSE(load_state(host_->folders()).rollback_probation_version);

  on_probation(kNow, 0);
  put(exit_file(), "1603");
  {
    log::CaptureLogs logs;
    check();
    EXPECT_NE(logs.text().find("rollback msiexec failed"), std::string::npos);
  }
  const UpdaterState s = load_state(host_->folders());
  EXPECT_TRUE(s.rollback_attempted);
  EXPECT_FALSE(s.rollback_probation_start_unix);
  EXPECT_FALSE(s.lifecycle_state);
}

TEST_F(Probation, ArmingGates) {
  use_msiexec(Msiexec::RecordingFake);
  at(kNow);
  const auto previous = cached_package("0.7.6").string();
  const auto armed = [&] { return load_state(host_->folders()).rollback_probation_version.has_value(); };

  arm_probation(context_, "0.7.7", std::string("0.7.6"), previous);  // anonymous: no ConductorUrl
  EXPECT_FALSE(armed());
  registry_.set_value(kInstallKey, "ConductorUrl", platform::RegValue::sz("  "));
  arm_probation(context_, "0.7.7", std::string("0.7.6"), previous);
  EXPECT_FALSE(armed());
  enroll();
  arm_probation(context_, "0.7.7", std::nullopt, previous);
  EXPECT_FALSE(armed());
  arm_probation(context_, "0.7.7", std::string("0.7.6"), (cache() / "gone.msi").string());
  EXPECT_FALSE(armed());

  UpdaterState attempted;
  attempted.rollback_attempted = true;
  save_state(host_->folders(), attempted);
  arm_probation(context_, "0.7.8", std::string("0.7.7"), previous);
  EXPECT_FALSE(armed());

  save_state(host_->folders(), UpdaterState{});
  arm_probation(context_, "0.7.7", std::string("0.7.6"), previous);
  const UpdaterState s = load_state(host_->folders());
  EXPECT_EQ(s.rollback_probation_version, "0.7.7");
  EXPECT_EQ(s.rollback_probation_start_unix, kNow);
  EXPECT_EQ(s.rollback_target_version, "0.7.6");
  EXPECT_EQ(s.rollback_target_msi_path, previous);
}

TEST_F(Probation, WithTheRealStandInARollbackPutsCurrentBackAndTheOldVersionRuns) {
  use_msiexec(Msiexec::StandIn, {{"BRIMVALE_TEST_RUN_MARK", (root_ / "run-mark").string()}});
  enroll();
  at(kNow);
  const auto a = cached_package("1.0.0");
  rt_.block_on(run_installer(context_, a, "1.0.0", sha256_hex(slurp(a))));
  const auto b = cached_package("2.0.0");
  rt_.block_on(run_installer(context_, b, "2.0.0", sha256_hex(slurp(b))));
  const UpdaterState installed = load_state(host_->folders());
  ASSERT_EQ(installed.previous_msi_path, a.string());
  arm_probation(context_, "2.0.0", installed.previous_version, installed.previous_msi_path);
  at(kNow + 1800);
  check();
  EXPECT_EQ(std::filesystem::read_symlink(install_dir() / "current"), std::filesystem::path("versions/1.0.0"));
  bool ran = false;
  for (int i = 0; i < 400 && !ran; ++i) {
    ran = slurp(root_ / "run-mark") == "1.0.0\n";
    if (!ran) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(ran);
  try {
    auto manager = host_->services().open(platform::kScManagerConnect);
    auto service = manager.open_service("BrimvaleHost", platform::kServiceStop | platform::kServiceQueryStatus);
    if (service.query_status().current_state != platform::kServiceStopped) (void)service.control_stop();
  } catch (const std::exception&) {
  }
}

}  // namespace
}  // namespace brimvale::updater
