// One poll iteration end to end: a real HTTP conductor on loopback serving the manifest and
// the package, the recording msiexec, a consent answer the test gives.

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>

#include "brimvale/logging/logging.hpp"
#include "brimvale/testing/fake_conductor.hpp"
#include "brimvale/testing/other_account.hpp"
#include "downloader.hpp"
#include "installer_test_support.hpp"
#include "mode.hpp"
#include "pipeline.hpp"
#include "state.hpp"

namespace brimvale::updater {
namespace {

using brimvale::testing::FakeConductor;
using brimvale::testing::ScriptedReply;
using testing::InstallerTest;
using testing::Msiexec;

constexpr std::string_view kManifestAt = "/api/v1/updates/host/windows-x64.json";

class UpdatePipeline : public InstallerTest {
 protected:
  FakeConductor server_;
  HttpClient client_ = build_http_client().build();
  std::atomic<int> asked_{0};
  std::optional<bool> answer_;
  std::string package_bytes_;

  void SetUp() override {
    use_msiexec(Msiexec::RecordingFake);
    registry_.set_value(kInstallKey, "ConductorUrl", platform::RegValue::sz(server_.base_url() + "//"));
  }

  // Publishes `version` as the newest release, its package served by the conductor.
  void publish(const std::string& version, std::optional<int> rollout_percent = std::nullopt, int schema = 1) {
    const std::string archive =
        brimvale::testing::package_archive(version, brimvale::testing::runnable_payload(version));
    serve(version, publisher_.sign(archive), rollout_percent, schema);
  }
  // Announces `announced` as the newest release; the package the conductor serves under it is
  // `package` (its digest is the manifest's, so it downloads).
  void serve(const std::string& announced, std::string package, std::optional<int> rollout_percent = std::nullopt,
             int schema = 1) {
    package_bytes_ = std::move(package);
    ScriptedReply pkg;
    pkg.body = package_bytes_;
    pkg.content_type = "application/octet-stream";
    server_.script("/pkg/" + announced, pkg);
    ScriptedReply manifest;
    manifest.body = fmt::format(R"({{"schema_version":{},"latest":"{}","url":"{}/pkg/{}","sha256":"{}"{}}})", schema,
                                announced, server_.base_url(), announced, sha256_hex(package_bytes_),
                                rollout_percent ? fmt::format(R"(,"rollout_percent":{})", *rollout_percent) : "");
    server_.script(std::string(kManifestAt), manifest);
  }
  void installed(const std::string& version) {
    UpdaterState s = load_or_default();
    s.current_version = version;
    save_state(host_->folders(), s);
  }
  UpdaterState load_or_default() const {
    try {
      return load_state(host_->folders());
    } catch (const std::exception&) {
      return UpdaterState{};
    }
  }
  void iterate() {
    PipelineEnv env{&context_, &client_, [this](std::string_view) {
                      ++asked_;
                      return answer_;
                    }};
    rt_.block_on(poll_iteration(env));
  }
  std::size_t manifest_fetches() const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.path == kManifestAt;
    return n;
  }
};

TEST_F(UpdatePipeline, AutoModeDownloadsInstallsAndArmsProbation) {
  registry_.set_value(kInstallKey, "OrganizationId", platform::RegValue::sz("org-1"));  // Auto
  installed("0.7.6");
  put(cache() / "brimvale-host-0.7.6.msi", "previous");
  publish("0.7.7");
  iterate();
  const UpdaterState s = load_state(host_->folders());
  EXPECT_EQ(s.current_version, "0.7.7");
  EXPECT_EQ(s.last_check_result, "installed");
  EXPECT_FALSE(s.lifecycle_state);
  EXPECT_EQ(s.rollback_probation_version, "0.7.7");
  EXPECT_EQ(s.rollback_target_version, "0.7.6");
  EXPECT_EQ(recorded_args()[1], (cache() / "brimvale-host-0.7.7.msi").string());
  EXPECT_EQ(server_.requests().front().path, kManifestAt);  // trailing slashes of the base dropped
}

TEST_F(UpdatePipeline, ManualModeAsksOncePerVersion) {
  installed("0.7.6");
  publish("0.7.7");
  answer_ = false;
  iterate();
  EXPECT_EQ(asked_, 1);
  UpdaterState s = load_state(host_->folders());
  EXPECT_EQ(s.last_check_result, "pending-approval");
  EXPECT_EQ(s.pending_install_version, "0.7.7");
  EXPECT_EQ(s.last_prompted_version, "0.7.7");
  EXPECT_FALSE(s.pending_install_approved);
  iterate();  // declined: recorded again, not asked
  EXPECT_EQ(asked_, 1);
  EXPECT_EQ(load_state(host_->folders()).last_check_result, "pending-approval");
  publish("0.7.8");
  iterate();  // a new version is asked about
  EXPECT_EQ(asked_, 2);
  EXPECT_FALSE(std::filesystem::exists(record_file()));

  // Nobody to ask: asked again next time.
  answer_.reset();
  publish("0.7.9");
  iterate();
  EXPECT_FALSE(load_state(host_->folders()).last_prompted_version);
  iterate();
  EXPECT_EQ(asked_, 4);
}

TEST_F(UpdatePipeline, AYesInstallsAtTheNextIterationWithoutTheConductor) {
  installed("0.7.6");
  publish("0.7.7");
  answer_ = true;
  iterate();
  EXPECT_TRUE(load_state(host_->folders()).pending_install_approved);
  EXPECT_FALSE(std::filesystem::exists(record_file()));  // not in the same iteration
  const std::size_t fetched = manifest_fetches();
  iterate();
  EXPECT_EQ(manifest_fetches(), fetched);
  const UpdaterState s = load_state(host_->folders());
  EXPECT_EQ(s.current_version, "0.7.7");
  EXPECT_FALSE(s.pending_install_version);
  EXPECT_FALSE(s.pending_install_approved);
  EXPECT_FALSE(s.last_prompted_version);
}

// A state file another account owns is not read at all: an approved install it names is not
// run, even though the iteration goes on to write a state file of the updater's own.
TEST_F(UpdatePipeline, AnApprovedInstallInAStateFileOfAnotherAccountIsNotRun) {
  if (!brimvale::testing::can_act_as_other_account()) GTEST_SKIP() << "needs root to act as another account";
  installed("0.7.6");
  publish("0.7.7");
  answer_ = true;
  iterate();
  ASSERT_TRUE(load_state(host_->folders()).pending_install_approved);
  const auto state_file = updater() / "state.json";
  ASSERT_EQ(::lchown(state_file.c_str(), brimvale::testing::kOtherAccountUid, brimvale::testing::kOtherAccountGid), 0);
  answer_ = false;
  iterate();
  EXPECT_FALSE(std::filesystem::exists(record_file()));
}

TEST_F(UpdatePipeline, AnApprovalFlagIsTakenInBeforeEverythingElse) {
  installed("0.7.6");
  // Newer, Manual, rollout 0 %: approved, so the gate is skipped and it installs at once.
  publish("0.7.7", 0);
  put(updater() / "approval.flag", "946684799\n");
  iterate();
  EXPECT_FALSE(std::filesystem::exists(updater() / "approval.flag"));
  EXPECT_EQ(load_state(host_->folders()).current_version, "0.7.7");
  EXPECT_EQ(asked_, 0);

  // Not newer: the approval is taken in, then cleared by "no-update".
  put(updater() / "approval.flag", "1\n");
  iterate();
  EXPECT_EQ(load_state(host_->folders()).last_check_result, "no-update");
  EXPECT_FALSE(load_state(host_->folders()).pending_install_approved);

  // Disabled: the approval stays recorded.
  UpdaterState s = load_state(host_->folders());
  s.update_mode_override = "disabled";
  save_state(host_->folders(), s);
  publish("0.7.8");
  put(updater() / "approval.flag", "1\n");
  iterate();
  EXPECT_EQ(load_state(host_->folders()).last_check_result, "disabled");
  EXPECT_TRUE(load_state(host_->folders()).pending_install_approved);
}

TEST_F(UpdatePipeline, OutcomesBeforeTheDownloadAreRecordedAsText) {
  installed("0.7.6");
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"no manifest", [&] { server_.script(std::string(kManifestAt), ScriptedReply{204, ""}); }, "no-manifest"},
      {"schema 2", [&] { publish("0.7.7", std::nullopt, 2); }, "manifest schema 2 > supported 1"},
      {"rollout excluded", [&] { publish("0.7.7", 0); }, "rollout-excluded (0%)"},
      {"not newer", [&] { publish("0.7.6"); }, "no-update"},
      {"refused", [&] { publish("v9"); }, "rejected: parse manifest latest"},
      {"server error", [&] { server_.script(std::string(kManifestAt), ScriptedReply{503, ""}); },
       fmt::format("check-failed: non-2xx from manifest server {}{}", server_.base_url(), kManifestAt)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    iterate();
    EXPECT_EQ(load_state(host_->folders()).last_check_result, c.result);
    EXPECT_EQ(load_state(host_->folders()).last_check, 1'700'000'000u);
  }
}

TEST_F(UpdatePipeline, AVersionThatWasRolledBackIsRefusedUntilANewerOneComes) {
  registry_.set_value(kInstallKey, "OrganizationId", platform::RegValue::sz("org-1"));  // Auto
  // After a rollback from 0.7.7: 0.7.6 runs again, the failed version is the previous one.
  UpdaterState rolled_back;
  rolled_back.current_version = "0.7.6";
  rolled_back.previous_version = "0.7.7";
  rolled_back.rollback_attempted = true;
  save_state(host_->folders(), rolled_back);
  put(cache() / "brimvale-host-0.7.6.msi", "previous");

  publish("0.7.7");
  for (int poll = 0; poll < 2; ++poll) {
    iterate();
    const UpdaterState s = load_state(host_->folders());
    EXPECT_EQ(s.last_check_result, "rejected: version 0.7.7 was rolled back after failing probation");
    EXPECT_EQ(s.current_version, "0.7.6");
    EXPECT_TRUE(s.rollback_attempted);
  }
  for (const auto& r : server_.requests()) EXPECT_NE(r.path, "/pkg/0.7.7");  // nothing downloaded
  EXPECT_FALSE(std::filesystem::exists(record_file()));

  // A newer release goes on as usual, and its install clears the flag.
  publish("0.7.8");
  iterate();
  const UpdaterState s = load_state(host_->folders());
  EXPECT_EQ(s.current_version, "0.7.8");
  EXPECT_EQ(s.last_check_result, "installed");
  EXPECT_FALSE(s.rollback_attempted);
}

TEST_F(UpdatePipeline, WithoutARollbackThePreviousVersionIsAnOrdinaryUpgrade) {
  registry_.set_value(kInstallKey, "OrganizationId", platform::RegValue::sz("org-1"));  // Auto
  UpdaterState downgraded;
  downgraded.current_version = "0.7.6";
  downgraded.previous_version = "0.7.7";
  save_state(host_->folders(), downgraded);
  publish("0.7.7");
  iterate();
  EXPECT_EQ(load_state(host_->folders()).current_version, "0.7.7");
}

TEST_F(UpdatePipeline, ManifestUrlRules) {
  EXPECT_EQ(pipeline_manifest_url(std::string("  "), registry_), server_.base_url() + std::string(kManifestAt));
  EXPECT_EQ(pipeline_manifest_url(std::string(" https://o/m.json "), registry_), " https://o/m.json ");
  registry_.set_value(kInstallKey, "ConductorUrl", platform::RegValue::sz("  "));
  EXPECT_EQ(pipeline_manifest_url(std::nullopt, registry_), "https://conductor.brimvale.com" + std::string(kManifestAt));
  registry_.set_value(kInstallKey, "ConductorUrl", platform::RegValue::sz("///"));
  EXPECT_EQ(pipeline_manifest_url(std::nullopt, registry_), std::string(kManifestAt));
  installed("0.7.6");
  iterate();
  EXPECT_EQ(load_state(host_->folders()).last_check_result->rfind("check-failed: GET ", 0), 0u);
}

TEST_F(UpdatePipeline, AFailedDownloadIsTheIterationsFailure) {
  registry_.set_value(kInstallKey, "OrganizationId", platform::RegValue::sz("org-1"));
  installed("0.7.6");
  publish("0.7.7");
  server_.script("/pkg/0.7.7", ScriptedReply{404, ""});
  log::CaptureLogs logs;
  iterate();
  const UpdaterState s = load_state(host_->folders());
  EXPECT_EQ(s.last_check_result, fmt::format("failed: non-2xx from MSI server {}/pkg/0.7.7", server_.base_url()));
  EXPECT_FALSE(s.lifecycle_state);
  EXPECT_NE(logs.text().find("poll iteration failed"), std::string::npos);
}

// A package that downloads but is refused when it is installed says why in the log line of the
// failed iteration (the signed version against the announced one, or which check failed), and
// leaves the cache: it is not kept under the announced version's name to be tried again.
TEST_F(UpdatePipeline, ARefusedPackageSaysWhyAndLeavesTheCache) {
  registry_.set_value(kInstallKey, "OrganizationId", platform::RegValue::sz("org-1"));  // Auto
  const brimvale::testing::TestPublisher stranger;
  const std::string old_archive =
      brimvale::testing::package_archive("0.0.1", brimvale::testing::runnable_payload("0.0.1"));
  const std::string new_archive =
      brimvale::testing::package_archive("99.0.0", brimvale::testing::runnable_payload("99.0.0"));
  struct Case {
    std::string name;
    std::string package;
    std::string why;  // after "error=verify <path>: "
  };
  const std::vector<Case> cases = {
      {"an older signed package announced as new", publisher_.sign(old_archive),
       "the signed package is version 0.0.1, not the announced 99.0.0"},
      {"another publisher's package", stranger.sign(new_archive), "signature does not verify: "},
      {"an unsigned package", new_archive, "package is not signed"},
  };
  const std::filesystem::path cached = cache() / "brimvale-host-99.0.0.msi";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    installed("0.7.6");
    serve("99.0.0", c.package);
    log::CaptureLogs logs;
    iterate();
    const std::string line = fmt::format(
        "WARN brimvale_updater::service_main: poll iteration failed error=verify {}: {}", cached.string(), c.why);
    EXPECT_NE(logs.text().find(line), std::string::npos) << logs.text();
    EXPECT_FALSE(std::filesystem::exists(cached));
    EXPECT_FALSE(std::filesystem::exists(record_file()));  // never installed
    const UpdaterState s = load_state(host_->folders());
    EXPECT_EQ(s.current_version, "0.7.6");
    EXPECT_EQ(s.last_check_result, "failed: verify " + cached.string());
  }
}

}  // namespace
}  // namespace brimvale::updater
