// Self-update end to end: the real host service (`debug`) registers and starts the real
// updater through the service manager stand-in; the updater polls a conductor on loopback,
// downloads packages signed by the test publisher, installs them with the msiexec stand-in
// (which switches the installation and restarts the installed host service), and keeps each
// new version on probation until it heartbeats. The installed "host service" of each package
// is a small script that, when told to, writes last_heartbeat.json with its version as the
// real one does after each conductor heartbeat.
//
// Everything lives in a private folder; the only peer is the conductor on 127.0.0.1. A run
// that asks the user gets a private Xvfb as the console session's display, where xdotool
// answers the real consent prompt.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "brimvale/base/error.hpp"
#include "brimvale/platform/host.hpp"
#include "brimvale/platform/service_manager.hpp"
#include "brimvale/testing/child_program.hpp"
#include "brimvale/testing/fake_conductor.hpp"
#include "brimvale/testing/temp_dir.hpp"
#include "brimvale/testing/test_files.hpp"
#include "brimvale/testing/update_package.hpp"
#include "brimvale/testing/x_windows.hpp"
#include "brimvale/testing/xvfb.hpp"
#include "downloader.hpp"
#include "state.hpp"

#if !defined(BRIMVALE_HOST_SERVICE_BIN) || !defined(BRIMVALE_SERVICE_MEDIA_MODULE) || !defined(BRIMVALE_UPDATER_BIN) || \
    !defined(BRIMVALE_MSIEXEC_DIR)
#error "BRIMVALE_HOST_SERVICE_BIN, BRIMVALE_SERVICE_MEDIA_MODULE, BRIMVALE_UPDATER_BIN and BRIMVALE_MSIEXEC_DIR must name the programs under test"
#endif

namespace brimvale::updater {
namespace {

namespace fs = std::filesystem;
using brimvale::testing::ChildOptions;
using brimvale::testing::ChildProgram;
using brimvale::testing::FakeConductor;
using brimvale::testing::PackageEntry;
using brimvale::testing::ScriptedReply;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kManifestAt = "/api/v1/updates/host/windows-x64.json";
constexpr std::string_view kVersionA = "0.8.0";
constexpr std::string_view kVersionB = "0.9.0";
// Bounds every wait; only a broken run reaches one.
constexpr auto kStepLimit = std::chrono::seconds(40);
// The window class of the update progress program, in both of its modes.
constexpr const char* kProgressWindowClass = "GfUpdateProgressWnd";

enum class Heartbeats { Yes, No };

// The installed host service of a package: with heartbeats, it rewrites last_heartbeat.json
// (temporary file, then rename, as the real service does) with its version every second.
std::vector<PackageEntry> payload(std::string_view version, Heartbeats heartbeats) {
  std::string script = "#!/bin/sh\ntrap 'exit 0' TERM INT\n";
  if (heartbeats == Heartbeats::Yes) {
    script += fmt::format(
        "dir=\"$BRIMVALE_PROGRAM_DATA/Brimvale/Updater\"\n"
        "while :; do\n"
        "  printf '{{\"unix_seconds\":%s,\"host_version\":\"{}\"}}' \"$(date +%s)\" > \"$dir/.heartbeat.$$\" &&\n"
        "    mv -f \"$dir/.heartbeat.$$\" \"$dir/last_heartbeat.json\"\n"
        "  sleep 1\n"
        "done\n",
        version);
  } else {
    script += "while :; do sleep 1; done\n";
  }
  return {
      PackageEntry{"payload/", "", 0755, PackageEntry::Kind::Directory},
      PackageEntry{"payload/brimvale-host-service", script, 0755},
      PackageEntry{"payload/VERSION", std::string(version) + "\n"},
  };
}

class UpdaterEndToEnd : public ::testing::Test {
 protected:
  UpdaterEndToEnd() {
    // The installation as it ships: the service and its media module with the updater folder
    // beside them.
    fs::create_directories(work() / "bin" / "updater");
    fs::copy_file(BRIMVALE_HOST_SERVICE_BIN, work() / "bin" / "brimvale-host-service");
    fs::copy_file(BRIMVALE_SERVICE_MEDIA_MODULE, work() / "bin" / fs::path(BRIMVALE_SERVICE_MEDIA_MODULE).filename());
    const fs::path shipped = fs::path(BRIMVALE_UPDATER_BIN).parent_path();
    for (const char* program : {"brimvale-updater", "brimvale-update-progress"}) {
      if (fs::exists(shipped / program)) fs::copy_file(shipped / program, work() / "bin" / "updater" / program);
    }
    fs::create_directories(work() / "units");
    // An enrolled machine in automatic mode, whose conductor is the loopback one.
    brimvale::testing::put_file(
        work() / "etc" / "registry.json",
        fmt::format(R"({{"HKLM\\Software\\Brimvale\\Install": {{)"
                    R"("ConductorUrl": {{"type": "REG_SZ", "data": "{}"}}, )"
                    R"("OrganizationId": {{"type": "REG_SZ", "data": "org-e2e"}}}}}})",
                    conductor_.base_url()));
    publisher_.write_trust_file(work() / "etc" / "update-publisher.pem");
    platform::Environment env;
    for (const auto& [name, value] : env_) env.set(name, value);
    host_ = platform::Host::from_environment(env);
  }

  ~UpdaterEndToEnd() override {
    if (service_) {
      service_->signal(SIGINT);
      if (!service_->wait(std::chrono::seconds(20))) service_->signal(SIGKILL);
    }
    // The services the run registered (the updater, the installed host service) are stopped,
    // so no process outlives the test.
    for (const char* name : {"BrimvaleUpdater", "BrimvaleHost"}) {
      try {
        auto manager = host_->services().open(platform::kScManagerConnect);
        auto service = manager.open_service(name, platform::kServiceStop | platform::kServiceQueryStatus);
        if (service.query_status().current_state == platform::kServiceStopped) continue;
        (void)service.control_stop();
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (service.query_status().current_state != platform::kServiceStopped && Clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      } catch (const std::exception&) {
      }
    }
  }

  const fs::path& work() const { return temp_.path(); }
  fs::path updater_dir() const { return work() / "data" / "Brimvale" / "Updater"; }
  fs::path install_dir() const { return work() / "install"; }

  // The updater's settings before its first run: a poll every second and the given window.
  void seed_state(std::uint64_t probation_secs) {
    UpdaterState state;
    state.poll_interval_secs = 1;
    state.rollback_probation_secs = probation_secs;
    save_state(host_->folders(), state);
  }

  // Publishes `version` as the newest release; `corrupt` serves other bytes than the
  // manifest's digest names.
  void publish(std::string_view version, Heartbeats heartbeats, bool corrupt = false) {
    std::string package =
        publisher_.sign(brimvale::testing::package_archive(std::string(version), payload(version, heartbeats)));
    const std::string digest = sha256_hex(package);
    if (corrupt) package[package.size() / 2] ^= 0x5a;
    ScriptedReply pkg;
    pkg.body = package;
    pkg.content_type = "application/octet-stream";
    conductor_.script(fmt::format("/pkg/{}", version), pkg);
    ScriptedReply manifest;
    manifest.body = fmt::format(R"({{"schema_version":1,"latest":"{}","url":"{}/pkg/{}","sha256":"{}"}})", version,
                                conductor_.base_url(), version, digest);
    conductor_.script(std::string(kManifestAt), manifest);
  }

  void start_host_service() {
    service_ = std::make_unique<ChildProgram>(std::vector<std::string>{(work() / "bin" / "brimvale-host-service").string(),
                                                                       "debug"},
                                              ChildOptions{.env = env_, .cwd = work(), .account = std::nullopt}, work());
  }

  UpdaterState state() const { return load_state_or_default(host_->folders()); }
  std::string updater_log() const { return brimvale::testing::file_text(updater_dir() / "logs" / "updater.log"); }
  std::string installed_link() const {
    std::error_code ec;
    return fs::read_symlink(install_dir() / "current", ec).string();
  }
  std::string heartbeat() const { return brimvale::testing::file_text(updater_dir() / "last_heartbeat.json"); }
  bool heartbeat_from(std::string_view version) const {
    return heartbeat().find(fmt::format(R"("host_version":"{}")", version)) != std::string::npos;
  }
  // The count of `text` in the updater's log.
  std::size_t log_count(const std::string& text) const {
    const std::string log = updater_log();
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  // Waits for `done`; fails the test with what the run shows when it does not come.
  void wait_for(const std::string& what, const std::function<bool()>& done) {
    const auto deadline = Clock::now() + kStepLimit;
    while (!done()) {
      const bool service_ended = service_ && service_->wait(std::chrono::milliseconds(0)).has_value();
      if (Clock::now() > deadline || service_ended) {
        FAIL() << "waiting for " << what << "\nstate.json: " << brimvale::testing::file_text(updater_dir() / "state.json")
               << "\n--- updater.log ---\n" << updater_log() << "\n--- host service ---\n"
               << (service_ ? service_->out() + service_->err() : std::string());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Version A installed by the updater from the first manifest, as the service started it.
  void install_a_through_the_updater(std::uint64_t probation_secs) {
    seed_state(probation_secs);
    publish(kVersionA, Heartbeats::Yes);
    start_host_service();
    wait_for("version A installed", [&] { return state().current_version == std::string(kVersionA); });
    EXPECT_EQ(installed_link(), fmt::format("versions/{}", kVersionA));
    wait_for("A heartbeating", [&] { return heartbeat_from(kVersionA); });
    // The host service registered the updater from its own folder's copy and started it.
    auto manager = host_->services().open(platform::kScManagerConnect);
    const auto config = manager.open_service("BrimvaleUpdater", platform::kServiceQueryStatus).query_config();
    EXPECT_EQ(config.command_line, (updater_dir() / "bin" / "brimvale-updater").string());
    EXPECT_EQ(config.display_name, "Brimvale Updater");
  }

  // Switches the machine to the given update mode the way the host service mirrors the
  // conductor's: mode.json replaced whole, which the updater reads afresh on each poll.
  void set_conductor_mode(std::string_view mode) {
    const fs::path temp = updater_dir() / ".mode.json.tmp";
    brimvale::testing::put_file(temp, fmt::format(R"({{"schema_version":1,"update_mode":"{}"}})", mode));
    fs::rename(temp, updater_dir() / "mode.json");
  }

  // The run's console session shows on a private X server from here on.
  void give_the_session_a_display() {
    xvfb_ = std::make_unique<brimvale::testing::Xvfb>(1024, 768);
    x_client_ = std::make_unique<brimvale::testing::XClient>(xvfb_->name());
    env_["DISPLAY"] = xvfb_->name();
  }
  bool progress_window_shown() { return !brimvale::testing::windows_of_class(*x_client_, kProgressWindowClass).empty(); }

  // Presses `key` in the shown progress program's window, as the user would.
  void press_in_dialog(const char* key) {
    EXPECT_EQ(brimvale::testing::press_key_in_window(xvfb_->name(), kProgressWindowClass, key), 0) << "xdotool " << key;
  }


  brimvale::testing::TempDir temp_{"brimvale-update-e2e"};
  FakeConductor conductor_;
  brimvale::testing::TestPublisher publisher_;
  std::map<std::string, std::string> env_{
      {"BRIMVALE_RUN_DIR", (work() / "run").string()},
      {"BRIMVALE_PROGRAM_DATA", (work() / "data").string()},
      {"BRIMVALE_REGISTRY", (work() / "etc" / "registry.json").string()},
      {"BRIMVALE_SERVICE_DIR", (work() / "units").string()},
      {"BRIMVALE_INSTALL_DIR", (work() / "install").string()},
      {"XDG_STATE_HOME", (work() / "state").string()},
      {"XDG_CONFIG_HOME", (work() / "config").string()},
      {"GF_CONDUCTOR_URL", conductor_.base_url()},
      {"GF_ENABLE_IDD", ""},
      {"DISPLAY", ""},  // no window of the run reaches a display the machine may have
      {"BRIMVALE_LOG", "info"},
      {"NO_COLOR", "1"},
      // The built installer stand-in stands in the system folder; PATH holds no msiexec.
      {"BRIMVALE_SYSTEM_DIR", BRIMVALE_MSIEXEC_DIR},
      {"PATH", "/usr/bin:/bin"},
  };
  std::unique_ptr<platform::Host> host_;
  // Declared before the service, so the server outlives every window the run shows.
  std::unique_ptr<brimvale::testing::Xvfb> xvfb_;
  std::unique_ptr<brimvale::testing::XClient> x_client_;
  std::unique_ptr<ChildProgram> service_;
};

TEST_F(UpdaterEndToEnd, ANewVersionThatHeartbeatsIsConfirmed) {
  ASSERT_NO_FATAL_FAILURE(install_a_through_the_updater(600));
  EXPECT_FALSE(state().rollback_probation_version.has_value());  // nothing to go back to yet

  publish(kVersionB, Heartbeats::Yes);
  wait_for("B confirmed", [&] { return log_count(fmt::format("probation confirmed stable version=\"{}\"", kVersionB)) == 1; });
  const UpdaterState s = state();
  EXPECT_EQ(s.current_version, std::string(kVersionB));
  EXPECT_EQ(s.previous_version, std::string(kVersionA));
  EXPECT_FALSE(s.rollback_probation_version.has_value());
  EXPECT_FALSE(s.rollback_probation_start_unix.has_value());
  EXPECT_FALSE(s.rollback_attempted);
  EXPECT_EQ(installed_link(), fmt::format("versions/{}", kVersionB));
  EXPECT_TRUE(heartbeat_from(kVersionB)) << heartbeat();
  EXPECT_EQ(log_count(fmt::format("armed post-install probation version=\"{}\" rollback_to=\"{}\" window_secs=600",
                                  kVersionB, kVersionA)),
            1u)
      << updater_log();
}

TEST_F(UpdaterEndToEnd, ACorruptedPackageIsNeverInstalled) {
  ASSERT_NO_FATAL_FAILURE(install_a_through_the_updater(600));
  publish(kVersionB, Heartbeats::Yes, /*corrupt=*/true);
  wait_for("the download refused", [&] {
    return state().last_check_result.value_or("").starts_with("failed: sha256 mismatch on downloaded MSI: ");
  });
  const UpdaterState s = state();
  EXPECT_EQ(s.current_version, std::string(kVersionA));
  EXPECT_EQ(installed_link(), fmt::format("versions/{}", kVersionA));
  EXPECT_FALSE(fs::exists(install_dir() / "versions" / kVersionB));
  EXPECT_FALSE(fs::exists(updater_dir() / "logs" / fmt::format("msi-{}.log", kVersionB)));  // msiexec never ran
  EXPECT_EQ(log_count(fmt::format("invoking msiexec")), 1u) << updater_log();  // A's install only
}

TEST_F(UpdaterEndToEnd, ANewVersionThatNeverHeartbeatsIsRolledBackAndLeftAlone) {
  ASSERT_NO_FATAL_FAILURE(install_a_through_the_updater(2));
  publish(kVersionB, Heartbeats::No);
  wait_for("the rollback", [&] { return log_count(fmt::format("rollback installed version=\"{}\"", kVersionA)) == 1; });
  // A's last heartbeat from before B's install is still on disk: only a new one proves A runs.
  fs::remove(updater_dir() / "last_heartbeat.json");
  wait_for("A heartbeating again", [&] { return heartbeat_from(kVersionA); });
  UpdaterState s = state();
  EXPECT_EQ(s.current_version, std::string(kVersionA));
  EXPECT_EQ(s.previous_version, std::string(kVersionB));
  EXPECT_TRUE(s.rollback_attempted);
  EXPECT_FALSE(s.rollback_probation_version.has_value());
  EXPECT_EQ(installed_link(), fmt::format("versions/{}", kVersionA));

  // The next poll sees B again and leaves it alone.
  const std::string refused = fmt::format("rejected: version {} was rolled back after failing probation", kVersionB);
  wait_for("B refused", [&] { return state().last_check_result == refused; });
  s = state();
  EXPECT_EQ(s.current_version, std::string(kVersionA));
  EXPECT_TRUE(s.rollback_attempted);
  EXPECT_EQ(installed_link(), fmt::format("versions/{}", kVersionA));
  EXPECT_EQ(log_count(fmt::format("invoking msiexec msi=")), 3u) << updater_log();  // A, B, A again
}

TEST_F(UpdaterEndToEnd, AManualMachineAsksOnceAndInstallsOnTheHostServicesApproval) {
  ASSERT_NO_FATAL_FAILURE(give_the_session_a_display());
  ASSERT_NO_FATAL_FAILURE(install_a_through_the_updater(600));
  set_conductor_mode("manual");

  publish(kVersionB, Heartbeats::Yes);
  wait_for("B pending approval", [&] {
    const UpdaterState s = state();
    return s.last_check_result == "pending-approval" && s.pending_install_version == std::string(kVersionB);
  });
  wait_for("the consent prompt shown", [&] { return progress_window_shown(); });
  ASSERT_NO_FATAL_FAILURE(press_in_dialog("Escape"));
  const std::string declined =
      fmt::format("user declined install via local prompt; will not re-ask this version version=\"{}\"", kVersionB);
  wait_for("the answer No recorded", [&] { return log_count(declined) == 1 && state().last_prompted_version.has_value(); });

  // Two further polls see B again, keep it pending and ask nobody.
  const std::string pending = fmt::format("manual mode: install pending approval version=\"{}\"", kVersionB);
  const std::size_t pending_before = log_count(pending);
  wait_for("two more polls", [&] { return log_count(pending) >= pending_before + 2; });
  UpdaterState s = state();
  EXPECT_EQ(s.last_check_result, "pending-approval");
  EXPECT_EQ(s.last_prompted_version, std::string(kVersionB));
  EXPECT_EQ(s.pending_install_version, std::string(kVersionB));
  EXPECT_FALSE(s.pending_install_approved);
  EXPECT_EQ(s.current_version, std::string(kVersionA));
  EXPECT_EQ(installed_link(), fmt::format("versions/{}", kVersionA));
  EXPECT_EQ(log_count(fmt::format("consent prompt resolved version=\"{}\" yes=false", kVersionB)), 1u) << updater_log();
  EXPECT_EQ(log_count("consent prompt resolved"), 1u) << updater_log();
  EXPECT_FALSE(progress_window_shown());
  // A is still the running host service: a fresh heartbeat of its own.
  fs::remove(updater_dir() / "last_heartbeat.json");
  wait_for("A heartbeating", [&] { return heartbeat_from(kVersionA); });

  // The host service's update-now approval installs the recorded package without asking.
  brimvale::testing::put_file(updater_dir() / "approval.flag", "1\n");
  // The pending record is cleared last, after the install and its probation.
  wait_for("B installed", [&] {
    const UpdaterState after = state();
    return after.current_version == std::string(kVersionB) && !after.pending_install_version;
  });
  wait_for("B heartbeating", [&] { return heartbeat_from(kVersionB); });
  s = state();
  EXPECT_EQ(s.previous_version, std::string(kVersionA));
  EXPECT_FALSE(s.pending_install_version.has_value());
  EXPECT_FALSE(s.pending_install_approved);
  EXPECT_FALSE(s.last_prompted_version.has_value());
  EXPECT_EQ(installed_link(), fmt::format("versions/{}", kVersionB));
  EXPECT_FALSE(fs::exists(updater_dir() / "approval.flag"));
  EXPECT_EQ(log_count(fmt::format("armed post-install probation version=\"{}\" rollback_to=\"{}\"", kVersionB, kVersionA)),
            1u)
      << updater_log();
  EXPECT_EQ(log_count("consumed update-now approval from brimvale-host-service"), 1u) << updater_log();
  EXPECT_EQ(log_count(fmt::format("running approved pending install version=\"{}\"", kVersionB)), 1u) << updater_log();
  EXPECT_EQ(log_count("consent prompt resolved"), 1u) << updater_log();
}

}  // namespace
}  // namespace brimvale::updater
