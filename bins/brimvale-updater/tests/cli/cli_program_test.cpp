// The real brimvale-updater program under a temporary service folder: its texts, its exit
// statuses, the service commands on the service manager stand-in, and install-msi with a
// signed package and a recording msiexec. The service it registers polls a conductor on
// loopback.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "brimvale/platform/host.hpp"
#include "brimvale/platform/service_manager.hpp"
#include "brimvale/testing/child_program.hpp"
#include "brimvale/testing/fake_conductor.hpp"
#include "brimvale/testing/other_account.hpp"
#include "brimvale/testing/temp_dir.hpp"
#include "brimvale/testing/test_files.hpp"
#include "brimvale/testing/update_package.hpp"
#include "cli.hpp"
#include "state.hpp"

#if !defined(BRIMVALE_UPDATER_BIN) || !defined(BRIMVALE_MSIEXEC_DIR)
#error "BRIMVALE_UPDATER_BIN and BRIMVALE_MSIEXEC_DIR must name the programs under test"
#endif

namespace brimvale::updater::cli {
namespace {

namespace fs = std::filesystem;
using brimvale::testing::ChildOptions;
using brimvale::testing::ChildProgram;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kWinApi = "Error: IO error in winapi call\n\nCaused by:\n    ";

class UpdaterProgram : public ::testing::Test {
 protected:
  UpdaterProgram() {
    fs::create_directories(root() / "units");
    fs::create_directories(fake_bin());
    // The registered service polls this conductor, never a real one.
    brimvale::testing::put_file(
        root() / "etc" / "registry.json",
        fmt::format(R"({{"HKLM\\Software\\Brimvale\\Install": {{"ConductorUrl": {{"type": "REG_SZ", "data": "{}"}}}}}})",
                    conductor_.base_url()));
    brimvale::testing::put_file(fake_bin() / "msiexec",
                                "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$FAKE_MSIEXEC_RECORD\"\n");
    fs::permissions(fake_bin() / "msiexec", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    platform::Environment env;
    for (const auto& [name, value] : env_) env.set(name, value);
    host_ = platform::Host::from_environment(env);
  }
  ~UpdaterProgram() override {
    // A service the test left running is stopped, so no process outlives the test.
    try {
      auto manager = host_->services().open(platform::kScManagerConnect);
      auto service = manager.open_service(kServiceName, platform::kServiceStop | platform::kServiceQueryStatus);
      if (service.query_status().current_state != platform::kServiceStopped) {
        (void)service.control_stop();
        wait_state(platform::kServiceStopped);
      }
    } catch (const std::exception&) {
    }
  }

  const fs::path& root() const { return temp_.path(); }
  fs::path fake_bin() const { return root() / "fake-bin"; }
  fs::path record_file() const { return root() / "msiexec-args"; }
  fs::path updater_dir() const { return root() / "programdata" / "Brimvale" / "Updater"; }

  ChildProgram run(const std::vector<std::string>& args, ChildOptions options = {}) {
    std::vector<std::string> argv{BRIMVALE_UPDATER_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    for (const auto& [name, value] : env_) options.env.emplace(name, value);
    return ChildProgram(argv, options, root());
  }
  // Runs to the end; the exit status.
  struct Ran {
    int status = -1;
    std::string out;
    std::string err;
  };
  Ran run_through(const std::vector<std::string>& args, ChildOptions options = {}) {
    auto p = run(args, std::move(options));
    const auto status = p.wait();
    EXPECT_TRUE(status.has_value()) << "still running: " << fmt::format("{}", fmt::join(args, " "));
    return Ran{status.value_or(-1), p.out(), p.err()};
  }

  std::uint32_t state_now() const {
    auto manager = host_->services().open(platform::kScManagerConnect);
    return manager.open_service(kServiceName, platform::kServiceQueryStatus).query_status().current_state;
  }
  // Waits for the service to reach `state`; false past a bound only a broken run reaches.
  bool wait_state(std::uint32_t state) const {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (state_now() != state) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  brimvale::testing::TempDir temp_{"brimvale-updater-cli"};
  brimvale::testing::FakeConductor conductor_;
  std::map<std::string, std::string> env_{
      {"BRIMVALE_PROGRAM_DATA", (root() / "programdata").string()},
      {"BRIMVALE_REGISTRY", (root() / "etc" / "registry.json").string()},
      {"BRIMVALE_RUN_DIR", (root() / "run").string()},
      {"BRIMVALE_SERVICE_DIR", (root() / "units").string()},
      {"BRIMVALE_INSTALL_DIR", (root() / "opt").string()},
      {"FAKE_MSIEXEC_RECORD", (root() / "msiexec-args").string()},
      // The installer is looked for in the system folder; PATH holds no msiexec.
      {"BRIMVALE_SYSTEM_DIR", (root() / "fake-bin").string()},
      {"PATH", "/usr/bin:/bin"},
      {"NO_COLOR", "1"},
  };
  std::unique_ptr<platform::Host> host_;
};

TEST_F(UpdaterProgram, HelpShowsEachSubcommandWithItsTextAndVersionNamesTheProgram) {
  const auto help = run_through({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_TRUE(help.out.starts_with("Brimvale Updater\n")) << help.out;
  const std::pair<std::string, std::string> rows[] = {
      {"install",
       "Register the updater service with the SCM. NOTE: production installs do NOT go through this — "
       "brimvale-host-service registers the updater at runtime so that an MSI uninstall doesn't tear it down. This "
       "subcommand is for dev iteration only"},
      {"uninstall", "Stop + deregister the updater service"},
      {"start", "`sc start BrimvaleUpdater` equivalent"},
      {"stop", "`sc stop BrimvaleUpdater` equivalent"},
      {"debug", "Run the poll loop in the foreground (Ctrl-C to stop). Logs go to stderr; useful for dev iteration"},
      {"install-msi",
       "Run the full verify+install pipeline against a specific MSI on disk, bypassing the manifest fetch. Useful for "
       "support escalations and verification harnesses"},
  };
  for (const auto& [name, text] : rows) {
    const auto line = fmt::format("\n  {:<28}{}\n", name, text);
    EXPECT_NE(help.out.find(line), std::string::npos) << name << "\n" << help.out;
  }

  const auto msi_help = run_through({"install-msi", "--help"});
  EXPECT_EQ(msi_help.status, 0);
  EXPECT_NE(msi_help.out.find("Usage: brimvale-updater install-msi [OPTIONS] PATH\n"), std::string::npos)
      << msi_help.out;

  for (const char* flag : {"--version", "-V"}) {
    const auto version = run_through({flag});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "brimvale-updater 0.7.7\n");
    EXPECT_EQ(version.err, "");
  }
}

TEST_F(UpdaterProgram, UsageErrorsExitWithTwoAndTouchNothing) {
  const std::vector<std::string> lines[] = {
      {"status"}, {"install", "extra"}, {"install-msi"}, {"install-msi", "a.msi", "b.msi"}, {"--force"},
      {"stop", "--now"},
  };
  for (const auto& args : lines) {
    const auto r = run_through(args);
    EXPECT_EQ(r.status, 2) << fmt::format("{}", fmt::join(args, " "));
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(r.err.empty());
  }
  EXPECT_TRUE(fs::is_empty(root() / "units"));
  EXPECT_FALSE(fs::exists(record_file()));
}

TEST_F(UpdaterProgram, WithoutASubcommandFromAConsoleTheDispatcherCannotConnect) {
  const auto r = run_through({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
  EXPECT_NE(r.err.find("(os error 1063)\n"), std::string::npos) << r.err;
}

TEST_F(UpdaterProgram, ServiceCommandsAreSilentOnSuccessAndReportTheManagersRefusals) {
  // Not registered yet: every command that opens the service is refused.
  for (const char* command : {"uninstall", "start", "stop"}) {
    const auto r = run_through({command});
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string(kWinApi) +
                         "The specified service does not exist as an installed service. (os error 1060)\n")
        << command;
  }

  const auto install = run_through({"install"});
  ASSERT_EQ(install.status, 0) << install.err;
  EXPECT_EQ(install.out, "");
  EXPECT_EQ(install.err, "");
  {
    auto manager = host_->services().open(platform::kScManagerConnect);
    const auto config = manager.open_service(kServiceName, platform::kServiceQueryStatus).query_config();
    platform::ServiceConfig expected{.name = "BrimvaleUpdater",
                                     .display_name = "Brimvale Updater",
                                     .command_line = BRIMVALE_UPDATER_BIN,
                                     .service_type = 0x10,
                                     .start_type = 2,
                                     .error_control = 1,
                                     .description = std::string(kServiceDescription)};
    EXPECT_EQ(config, expected);
    EXPECT_EQ(expected.description.size(), 193u);
  }
  // Started with no arguments, the program is the service: it runs and polls the conductor.
  ASSERT_TRUE(wait_state(platform::kServiceRunning));
  const auto polled_by = Clock::now() + std::chrono::seconds(20);
  while (conductor_.request_count() == 0 && Clock::now() < polled_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(conductor_.request_count(), 1u) << "the service never polled";

  const auto again = run_through({"install"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, std::string(kWinApi) + "The specified service already exists. (os error 1073)\n");

  const auto start_running = run_through({"start"});
  EXPECT_EQ(start_running.status, 1);
  EXPECT_EQ(start_running.err,
            std::string(kWinApi) + "An instance of the service is already running. (os error 1056)\n");

  const auto stop = run_through({"stop"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out + stop.err, "");
  ASSERT_TRUE(wait_state(platform::kServiceStopped));

  const auto stop_stopped = run_through({"stop"});
  EXPECT_EQ(stop_stopped.status, 1);
  EXPECT_EQ(stop_stopped.err, std::string(kWinApi) + "The service has not been started. (os error 1062)\n");

  const auto start = run_through({"start"});
  EXPECT_EQ(start.status, 0) << start.err;
  EXPECT_EQ(start.out + start.err, "");
  ASSERT_TRUE(wait_state(platform::kServiceRunning));

  // Uninstalling a running service stops it and removes the record.
  const auto uninstall = run_through({"uninstall"});
  EXPECT_EQ(uninstall.status, 0) << uninstall.err;
  EXPECT_EQ(uninstall.out + uninstall.err, "");
  EXPECT_FALSE(fs::exists(root() / "units" / "BrimvaleUpdater.service"));
  const auto gone = run_through({"uninstall"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_NE(gone.err.find("(os error 1060)"), std::string::npos) << gone.err;

}

TEST_F(UpdaterProgram, UninstallOfAStoppedServiceOnlyDeletesIt) {
  // Registered by hand, never started: its command line would fail if it ever ran.
  {
    auto manager = host_->services().open(platform::kScManagerConnect | platform::kScManagerCreateService);
    (void)manager.create_service(service_config("/nonexistent/brimvale-updater"), platform::kServiceChangeConfig);
  }
  const auto r = run_through({"uninstall"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_FALSE(fs::exists(root() / "units" / "BrimvaleUpdater.service"));
}

TEST_F(UpdaterProgram, InstallWithoutTheRightToWriteTheServiceFolderIsAccessDenied) {
  if (!brimvale::testing::can_act_as_other_account()) GTEST_SKIP() << "needs root to act as another account";
  fs::permissions(root(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  ChildOptions as_other;
  as_other.account = std::make_pair(brimvale::testing::kOtherAccountUid, brimvale::testing::kOtherAccountGid);
  as_other.cwd = "/";
  auto p = run({"install"}, as_other);
  ASSERT_EQ(p.wait(), 1) << p.err();
  EXPECT_EQ(p.out(), "");
  EXPECT_EQ(p.err(), std::string(kWinApi) + "Access is denied. (os error 5)\n");
  EXPECT_TRUE(fs::is_empty(root() / "units"));
}

// install-msi: each refusal with its report, then a signed package through the installer.
class InstallMsiProgram : public UpdaterProgram {
 protected:
  brimvale::testing::TestPublisher publisher_;

  void SetUp() override { publisher_.write_trust_file(root() / "etc" / "update-publisher.pem"); }

  std::string signed_package(const std::string& version) const {
    return publisher_.sign(
        brimvale::testing::package_archive(version, brimvale::testing::runnable_payload(version)));
  }
  std::vector<std::string> recorded_args() const {
    std::vector<std::string> lines;
    std::istringstream in(brimvale::testing::file_text(record_file()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

TEST_F(InstallMsiProgram, RefusalsEndWithTheirReportAndRunNoInstaller) {
  brimvale::testing::TestPublisher stranger;
  brimvale::testing::put_file(root() / "stranger.msi",
                              stranger.sign(brimvale::testing::package_archive("0.9.0", {})));
  brimvale::testing::put_file(root() / "altered.msi", signed_package("0.9.0") + "x");
  fs::create_directories(root() / "a folder.msi");
  struct Case {
    std::string path;
    std::string report_start;
  };
  const Case cases[] = {
      {"missing.msi", "Error: MSI not found: missing.msi\n"},
      {"./a folder.msi", "Error: read ./a folder.msi\n\nCaused by:\n    "},
      {"stranger.msi", "Error: verify stranger.msi\n\nCaused by:\n    "},
      {"altered.msi", "Error: verify altered.msi\n\nCaused by:\n    "},
  };
  for (const auto& c : cases) {
    ChildOptions in_root;
    in_root.cwd = root();
    const auto r = run_through({"install-msi", c.path}, in_root);
    EXPECT_EQ(r.status, 1) << c.path;
    EXPECT_EQ(r.out, "") << c.path;
    EXPECT_TRUE(r.err.find(c.report_start) != std::string::npos) << c.path << "\n" << r.err;
  }
  EXPECT_EQ(run_through({"install-msi", "missing.msi"}).err, "Error: MSI not found: missing.msi\n");
  EXPECT_FALSE(fs::exists(record_file()));
  EXPECT_FALSE(fs::exists(updater_dir() / "state.json"));
}

TEST_F(InstallMsiProgram, ASignedPackageGoesThroughTheInstallerWithNoManifestAndNoProbation) {
  brimvale::testing::put_file(root() / "pkgs" / "host.msi", signed_package("0.9.1"));
  ChildOptions in_root;
  in_root.cwd = root();
  const auto r = run_through({"install-msi", "pkgs/host.msi"}, in_root);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // The installer's log lines reach standard error, without their module path.
  EXPECT_NE(r.err.find(" INFO invoking msiexec "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("brimvale_updater::"), std::string::npos) << r.err;

  // msiexec got the proved bytes from the cache, named by the version the package declares,
  // the updating switch, and the log of the version given on the command line ("unknown").
  const auto args = recorded_args();
  ASSERT_GE(args.size(), 7u) << brimvale::testing::file_text(record_file());
  EXPECT_EQ(args[0], "/i");
  EXPECT_EQ(args[1], (updater_dir() / "cache" / "brimvale-host-0.9.1.msi").string());
  EXPECT_EQ(brimvale::testing::file_text(args[1]), brimvale::testing::file_text(root() / "pkgs" / "host.msi"));
  EXPECT_EQ(args[4], "UPDATING=1");
  EXPECT_EQ(args[args.size() - 2], "/L*v");
  EXPECT_EQ(args.back(), (updater_dir() / "logs" / "msi-unknown.log").string());

  // The installer recorded the version the signed package declares; nothing armed a
  // probation, and no manifest was asked for.
  const UpdaterState state = load_state(host_->folders());
  EXPECT_EQ(state.current_version, std::optional<std::string>("0.9.1"));
  EXPECT_EQ(state.last_check_result, std::optional<std::string>("installed"));
  EXPECT_FALSE(state.rollback_probation_version.has_value());
  EXPECT_FALSE(state.rollback_probation_start_unix.has_value());
  EXPECT_EQ(conductor_.request_count(), 0u);
}

// install-msi with the real Windows Installer stand-in, against another account (uid 65534)
// that swaps the package the updater has verified for an unsigned one with a forged signature,
// in a loop, while the updater runs again and again.
class InstallMsiAgainstAnotherAccount : public InstallMsiProgram {
 protected:
  InstallMsiAgainstAnotherAccount() {
    env_["BRIMVALE_SYSTEM_DIR"] = BRIMVALE_MSIEXEC_DIR;
    env_["BRIMVALE_TEST_RUN_MARK"] = (root() / "run-mark").string();
  }
  ~InstallMsiAgainstAnotherAccount() override {
    // The host service the installer started, if it did, ends with the test.
    try {
      auto manager = host_->services().open(platform::kScManagerConnect);
      auto service = manager.open_service("BrimvaleHost", platform::kServiceStop | platform::kServiceQueryStatus);
      if (service.query_status().current_state != platform::kServiceStopped) (void)service.control_stop();
    } catch (const std::exception&) {
    }
  }
  fs::path cache() const { return updater_dir() / "cache"; }
  fs::path theirs_folder() const { return root() / "theirs"; }
  fs::path current() const { return root() / "opt" / "current"; }
  std::string run_mark() const {
    return fs::exists(root() / "run-mark") ? brimvale::testing::file_text(root() / "run-mark") : "";
  }
};

// Writes `bytes` under `name` in `folder` again and again (a fresh file renamed into place)
// until `stop` exists; ends 0 when at least one write went through, 1 when none did.
int swap_in_a_loop(const fs::path& folder, const std::string& name, const std::string& bytes, const fs::path& stop) {
  const std::string staged = (folder / ".swap").string();
  const std::string target = (folder / name).string();
  int swaps = 0;
  while (::access(stop.c_str(), F_OK) != 0) {
    const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) continue;
    const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    if (written && ::rename(staged.c_str(), target.c_str()) == 0) ++swaps;
  }
  return swaps > 0 ? 0 : 1;
}

TEST_F(InstallMsiAgainstAnotherAccount, ASwapRacedFromAnotherAccountNeverInstallsUnsignedBytes) {
  namespace bt = brimvale::testing;
  if (!bt::can_act_as_other_account()) GTEST_SKIP() << "needs root to act as another account";
  fs::permissions(root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  const std::string genuine = signed_package("1.0.0");
  brimvale::testing::put_file(root() / "pkgs" / "host.msi", genuine);
  const std::string forged = bt::with_signature_of(
      bt::package_archive("6.6.6", bt::runnable_payload("6.6.6")), genuine);
  const auto give_to_them = [&](const fs::path& path) {
    fs::create_directories(path);
    ASSERT_EQ(::lchown(path.c_str(), bt::kOtherAccountUid, bt::kOtherAccountGid), 0) << path;
  };
  struct Case {
    std::string name;
    std::function<void()> plant;
    fs::path swapped_in;  // the folder the other account writes the package into
    std::string refusal;  // empty: the install goes through (what it installs is the genuine package)
  };
  const fs::path brimvale = root() / "programdata" / "Brimvale";
  const std::vector<Case> cases = {
      {"the other account owns the cache",
       [&] {
         fs::create_directories(updater_dir());
         give_to_them(cache());
       },
       cache(), fmt::format("updater folder {} belongs to another account (uid 65534)", cache().string())},
      {"the other account owns Brimvale and made what is below it",
       [&] {
         give_to_them(brimvale);
         give_to_them(updater_dir());
         give_to_them(cache());
       },
       cache(), fmt::format("updater folder {} belongs to another account (uid 65534)", brimvale.string())},
      {"the cache is a link to the other account's folder",
       [&] {
         fs::create_directories(updater_dir());
         give_to_them(theirs_folder());
         fs::create_directory_symlink(theirs_folder(), cache());
       },
       theirs_folder(), fmt::format("updater folder {} is a symbolic link", cache().string())},
      {"every folder is the updater's own",
       [&] {
         fs::create_directories(cache());
         give_to_them(theirs_folder());
       },
       cache(), ""},
  };
  constexpr int kRuns = 8;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root() / "programdata");
    fs::remove_all(theirs_folder());
    fs::remove_all(root() / "opt");
    fs::remove(root() / "run-mark");
    c.plant();
    const fs::path stop = root() / "stop-swapping";
    fs::remove(stop);
    auto racer = std::async(std::launch::async, [&] {
      return bt::run_as_other_account(
          [&] { return swap_in_a_loop(c.swapped_in, "brimvale-host-1.0.0.msi", forged, stop); });
    });
    for (int i = 0; i < kRuns; ++i) {
      ChildOptions in_root;
      in_root.cwd = root();
      const auto r = run_through({"install-msi", "pkgs/host.msi"}, in_root);
      if (c.refusal.empty()) {
        EXPECT_EQ(r.status, 0) << r.err;
      } else {
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.refusal + "; refusing to use it"), std::string::npos) << r.err;
      }
      // Never the forged package: not switched to, not started as root.
      std::error_code ec;
      EXPECT_NE(fs::read_symlink(current(), ec), fs::path("versions/6.6.6"));
      EXPECT_NE(run_mark(), "6.6.6\n");
    }
    brimvale::testing::put_file(stop, "");
    const int racer_end = racer.get();
    if (c.refusal.empty()) {
      EXPECT_EQ(racer_end, 1) << "the other account wrote into the updater's cache";
      EXPECT_EQ(fs::read_symlink(current()), fs::path("versions/1.0.0"));
    } else {
      EXPECT_EQ(racer_end, 0) << "the other account never swapped: the race was not run";
    }
    EXPECT_FALSE(fs::exists(root() / "opt" / "versions" / "6.6.6"));
  }
}

}  // namespace
}  // namespace brimvale::updater::cli
