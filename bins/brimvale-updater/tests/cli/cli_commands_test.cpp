// The command line's records and the service commands in process, on the service manager
// stand-in of a temporary folder, with programs of the test's own making as the service.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brimvale/base/error.hpp"
#include "brimvale/platform/host.hpp"
#include "brimvale/platform/service_manager.hpp"
#include "brimvale/testing/temp_dir.hpp"
#include "brimvale/testing/test_files.hpp"
#include "cli.hpp"

namespace brimvale::updater::cli {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

TEST(UpdaterCommandLine, EachSubcommandGivesItsRecord) {
  struct Case {
    std::vector<std::string> args;
    Cli expected;
  };
  const Case cases[] = {
      {{}, Cli{}},
      {{"install"}, Cli{Install{}}},
      {{"uninstall"}, Cli{Uninstall{}}},
      {{"start"}, Cli{Start{}}},
      {{"stop"}, Cli{Stop{}}},
      {{"debug"}, Cli{Debug{}}},
      {{"install-msi", "C:\\Support\\Brimvale Host 0.9.msi"}, Cli{InstallMsi{"C:\\Support\\Brimvale Host 0.9.msi"}}},
      {{"install-msi", "--", "-odd-name.msi"}, Cli{InstallMsi{"-odd-name.msi"}}},
  };
  for (const auto& c : cases) {
    const auto result = parse_cli(c.args);
    ASSERT_TRUE(std::holds_alternative<Cli>(result)) << std::get<CliExit>(result).err;
    EXPECT_EQ(std::get<Cli>(result), c.expected);
  }
  for (const auto* line : {"install install", "debug start", "install-msi a b", "start --quiet"}) {
    const auto result = parse_cli(words(line));
    ASSERT_TRUE(std::holds_alternative<CliExit>(result)) << line;
    EXPECT_EQ(std::get<CliExit>(result).status, kUsageErrorStatus) << line;
  }
}

TEST(UpdaterRegistration, TheCommandLineIsTheProgramAloneQuotedOnlyWhenItMustBe) {
  EXPECT_EQ(service_config("/opt/brimvale/updater/brimvale-updater").command_line,
            "/opt/brimvale/updater/brimvale-updater");
  EXPECT_EQ(service_config("/opt/Brimvale Host/brimvale-updater").command_line,
            "\"/opt/Brimvale Host/brimvale-updater\"");
  EXPECT_EQ(service_config("/opt/say \"hi\"/brimvale-updater").command_line,
            "\"/opt/say \\\"hi\\\"/brimvale-updater\"");
  const auto config = service_config("/x/brimvale-updater");
  EXPECT_EQ(config.name, "BrimvaleUpdater");
  EXPECT_EQ(config.display_name, "Brimvale Updater");
  EXPECT_EQ(config.service_type, platform::kServiceWin32OwnProcess);
  EXPECT_EQ(config.start_type, platform::kServiceAutoStart);
  EXPECT_EQ(config.error_control, platform::kServiceErrorNormal);
}

class ServiceCommands : public ::testing::Test {
 protected:
  ServiceCommands() {
    platform::HostParts parts;
    parts.folders = platform::Folders::under(temp_.path());
    fs::create_directories(parts.folders.service_dir);
    host_ = std::make_unique<platform::Host>(std::move(parts));
  }
  ~ServiceCommands() override {
    for (const pid_t pid : left_running_) ::kill(pid, SIGKILL);
  }

  fs::path units() const { return host_->folders().service_dir; }
  fs::path record() const { return units() / "BrimvaleUpdater.service"; }
  platform::ServiceHandle open_service() const {
    return host_->services().open(platform::kScManagerConnect).open_service(kServiceName, platform::kServiceQueryStatus);
  }
  // A program of the test's making: a shell script under the temporary folder.
  fs::path script(const std::string& name, const std::string& body) const {
    const fs::path path = temp_.path() / name;
    brimvale::testing::put_file(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  bool wait_running() const {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (open_service().query_status().current_state != platform::kServiceRunning) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  brimvale::testing::TempDir temp_{"brimvale-updater-commands"};
  std::unique_ptr<platform::Host> host_;
  std::vector<pid_t> left_running_;
};

TEST_F(ServiceCommands, UninstallAsksARunningServiceToStopWaitsOnceAndDeletesItEvenIfItRunsOn) {
  // A service that ignores the stop request.
  const fs::path stubborn = script("stubborn", "trap '' TERM\nwhile :; do sleep 1; done\n");
  install_service(*host_, [&] { return stubborn; });
  ASSERT_TRUE(wait_running());
  std::istringstream pid_record(brimvale::testing::file_text(units() / "BrimvaleUpdater.pid"));
  pid_t pid = 0;
  pid_record >> pid;
  ASSERT_GT(pid, 0);
  left_running_.push_back(pid);

  std::vector<std::chrono::milliseconds> waits;
  uninstall_service(*host_, [&](std::chrono::milliseconds d) { waits.push_back(d); });
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(500)});
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_EQ(::kill(pid, 0), 0) << "the service's process was ended, not asked";
}

TEST_F(ServiceCommands, UninstallOfAStoppedServiceNeitherStopsNorWaits) {
  (void)host_->services()
      .open(platform::kScManagerConnect | platform::kScManagerCreateService)
      .create_service(service_config(temp_.path() / "never-started"), platform::kServiceChangeConfig);
  std::vector<std::chrono::milliseconds> waits;
  uninstall_service(*host_, [&](std::chrono::milliseconds d) { waits.push_back(d); });
  EXPECT_TRUE(waits.empty());
  EXPECT_FALSE(fs::exists(record()));
}

TEST_F(ServiceCommands, AFailedStartLeavesTheRegistrationSoASecondInstallIsRefused) {
  const fs::path missing = temp_.path() / "missing" / "brimvale-updater";
  EXPECT_THROW(install_service(*host_, [&] { return missing; }), platform::WinApiError);
  const auto config = open_service().query_config();
  EXPECT_EQ(config.command_line, missing.string());
  EXPECT_EQ(config.description, kServiceDescription);

  try {
    install_service(*host_, [&] { return missing; });
    ADD_FAILURE() << "a second install went through";
  } catch (const platform::WinApiError& e) {
    EXPECT_EQ(e.os_code(), platform::kErrorServiceExists);
  }
}

TEST_F(ServiceCommands, AnExecutableThatCannotBeFoundRegistersNothing) {
  try {
    install_service(*host_, []() -> fs::path { throw Error("no such process image"); });
    ADD_FAILURE() << "install went through";
  } catch (const Error& e) {
    EXPECT_EQ(describe(e), "current_exe: no such process image");
  }
  EXPECT_FALSE(fs::exists(record()));
}

}  // namespace
}  // namespace brimvale::updater::cli
