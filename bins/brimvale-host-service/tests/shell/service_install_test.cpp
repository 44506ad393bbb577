#include "win/service_install.hpp"

#include "win/dispatch.hpp"
#include "win/service_main.hpp"

#include "shell_test_support.hpp"
#include "../support/host_service_test_support.hpp"

#include "brimvale/testing/stand_in_services.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/service_manager.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

namespace brimvale::host_service::win {
namespace {

using host_service::testing::make_temp_dir;
using host_service::testing::read_file;
using host_service::testing::write_file;
using win::testing::untimed;

constexpr std::string_view kNotRegistered =
    "IO error in winapi call: The specified service does not exist as an installed service. (os error 1060)";

TEST(RecordedCommandLine, QuotesThePathOnlyWhenItMustAndAddsTheFlagsInOrder) {
  struct Case {
    std::string exe;
    Install install;
    std::string recorded;
  };
  const Case cases[] = {
      {"/opt/Brimvale Host/brimvale-host-service", Install{}, R"("/opt/Brimvale Host/brimvale-host-service")"},
      {"/usr/bin/brimvale-host-service", Install{}, "/usr/bin/brimvale-host-service"},
      {"/usr/bin/brimvale-host-service", Install{true, false, true},
       "/usr/bin/brimvale-host-service --headless --use-capture-agent"},
      {"/usr/bin/brimvale-host-service", Install{false, false, true}, "/usr/bin/brimvale-host-service --use-capture-agent"},
      {"/usr/bin/brimvale-host-service", Install{false, true, false}, "/usr/bin/brimvale-host-service"},
      {"/usr/bin/brimvale-host-service", Install{true, true, false}, "/usr/bin/brimvale-host-service --headless"},
      {"/opt/a \"b\"/svc", Install{true, false, false}, R"("/opt/a \"b\"/svc" --headless)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(recorded_command_line(c.exe, launch_arguments(c.install)), c.recorded) << c.exe;
  }
}

class ServiceCommandsTest : public ::testing::Test {
 protected:
  ServiceCommandsTest() {
    std::filesystem::create_directories(root_ / "units");
    std::filesystem::create_directories(exe_.parent_path());
    // The "service": a program that runs until it is told to stop.
    write_file(exe_, "#!/bin/sh\nexec sleep 30\n");
    std::filesystem::permissions(exe_, std::filesystem::perms(0755));
  }
  ~ServiceCommandsTest() override {
    // Whatever a failed test left running is stopped.
    try {
      auto service = host_.services().open(platform::kScManagerConnect).open_service(kServiceName, 0);
      if (service.query_status().current_state != platform::kServiceStopped) service.control_stop();
    } catch (const std::exception&) {
    }
    std::error_code ec;
    ::brimvale::testing::stop_stand_in_services(root_);
    std::filesystem::remove_all(root_, ec);
  }

  std::string install(const Install& i) {
    std::ostringstream out;
    install_service(host_.services(), i, out, hooks_, [this] { return exe_; });
    return out.str();
  }
  platform::ServiceHandle service() const {
    return host_.services().open(platform::kScManagerConnect).open_service(kServiceName, 0);
  }
  bool wait_for_state(std::uint32_t state) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (service().query_status().current_state == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::vector<std::string> lines() const { return untimed(logs_.lines()); }

  std::filesystem::path root_ = make_temp_dir();
  std::filesystem::path exe_ = root_ / "Program Files" / "brimvale-host-service";
  std::filesystem::path unit_ = root_ / "units" / "BrimvaleHost.service";
  // A machine whose service folder is "units"; the services it starts see only a PATH.
  static platform::HostParts host_parts(const std::filesystem::path& root, const std::string& units) {
    auto parts = host_service::testing::test_host_parts(root, {{"PATH", "/usr/bin:/bin"}});
    parts.folders.service_dir = root / units;
    return parts;
  }
  platform::Host host_{host_parts(root_, "units")};
  int layout_calls_ = 0;
  LayoutHooks hooks_{[this] {
                       ++layout_calls_;
                       return std::string("Glimmerframe IDD #1");
                     },
                     [this] {
                       ++layout_calls_;
                       return std::string("Glimmerframe IDD #1");
                     }};
  log::CaptureLogs logs_{log::Filter(log::Level::Info)};
};

TEST_F(ServiceCommandsTest, InstallStartStopUninstallPrintTheirTexts) {
  EXPECT_EQ(install(Install{}),
            "Installed service 'BrimvaleHost'.\nStart it with: brimvale-host-service start (or via Services.msc)\n");
  const auto config = service().query_config();
  EXPECT_EQ(config.command_line, "\"" + exe_.string() + "\"");
  EXPECT_EQ(config.display_name, "Brimvale Host");
  EXPECT_EQ(config.description, kServiceDescription);
  EXPECT_EQ(kServiceDescription.size(), 169u);
  EXPECT_EQ(lines(), (std::vector<std::string>{" INFO brimvale_host_service::win: registering service exe=\"" +
                                               exe_.string() + "\" headless=false"}));
  EXPECT_EQ(layout_calls_, 0);

  std::ostringstream out;
  start_service(host_.services(), out);
  EXPECT_EQ(out.str(), "Service 'BrimvaleHost' started.\n");
  EXPECT_TRUE(wait_for_state(platform::kServiceRunning));
  // A second start: the service is running already.
  try {
    start_service(host_.services(), out);
    FAIL() << "started twice";
  } catch (const std::exception& e) {
    EXPECT_EQ(describe(e), "IO error in winapi call: An instance of the service is already running. (os error 1056)");
  }

  out.str("");
  stop_service(host_.services(), out);
  EXPECT_EQ(out.str(), "Service 'BrimvaleHost' stop requested.\n");
  EXPECT_TRUE(wait_for_state(platform::kServiceStopped));
  try {
    stop_service(host_.services(), out);
    FAIL() << "stopped twice";
  } catch (const std::exception& e) {
    EXPECT_EQ(describe(e), "IO error in winapi call: The service has not been started. (os error 1062)");
  }

  out.str("");
  const auto begin = std::chrono::steady_clock::now();
  uninstall_service(host_.services(), out);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));  // stopped: no pause
  EXPECT_EQ(out.str(), "Uninstalled service 'BrimvaleHost'.\n");
  EXPECT_FALSE(std::filesystem::exists(unit_));
  for (const auto& line : lines()) EXPECT_EQ(line.find("stopping service before delete"), std::string::npos);
}

TEST_F(ServiceCommandsTest, UninstallOfARunningServiceStopsItPausesAndDeletes) {
  install(Install{});
  std::ostringstream out;
  start_service(host_.services(), out);
  ASSERT_TRUE(wait_for_state(platform::kServiceRunning));
  const auto begin = std::chrono::steady_clock::now();
  out.str("");
  uninstall_service(host_.services(), out);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
  EXPECT_EQ(out.str(), "Uninstalled service 'BrimvaleHost'.\n");
  EXPECT_EQ(lines().back(), " INFO brimvale_host_service::win: stopping service before delete");
  EXPECT_FALSE(std::filesystem::exists(unit_));
}

TEST_F(ServiceCommandsTest, SecondHeadlessInstallKeepsTheFirstRecordAndRunsTheLayoutAgain) {
  install(Install{});
  const auto first = read_file(unit_);
  const auto text = install(Install{true, false, true});
  EXPECT_EQ(text,
            "Service 'BrimvaleHost' is already installed. (Re-applying any post-install hooks; use "
            "`brimvale-host-service uninstall` first if you want a clean re-create.)\n"
            "\n"
            "Headless install: writing IDD-as-primary to display database (persistent across reboots)...\n"
            "  Note: this will shift your monitor layout — IDD takes the primary slot at (0, 0).\n"
            "  For workstations with an interactive user, prefer `--clone` instead.\n"
            "  ok — IDD (Glimmerframe IDD #1) is now the persistent primary.\n"
            "  Logon UI will render to IDD on next boot, even with no user logged in.\n");
  EXPECT_EQ(read_file(unit_), first);
  EXPECT_EQ(service().query_config().command_line, "\"" + exe_.string() + "\"");
  EXPECT_EQ(layout_calls_, 1);
}

TEST_F(ServiceCommandsTest, CloneWithoutHeadlessHasNoLayoutStep) {
  EXPECT_EQ(install(Install{false, true, false}),
            "Installed service 'BrimvaleHost'.\nStart it with: brimvale-host-service start (or via Services.msc)\n");
  EXPECT_EQ(service().query_config().command_line, "\"" + exe_.string() + "\"");
  EXPECT_EQ(layout_calls_, 0);
}

TEST_F(ServiceCommandsTest, CloneLayoutTexts) {
  EXPECT_TRUE(install(Install{true, true, false})
                  .ends_with("Start it with: brimvale-host-service start (or via Services.msc)\n\n"
                             "Headless install (--clone): switching desktop to clone topology...\n"
                             "  IDD will mirror whatever the primary monitor is rendering. Your monitor layout is "
                             "preserved.\n"
                             "  The clone arrangement is saved per-user by Windows and re-applied at every logon.\n"
                             "  ok — IDD (Glimmerframe IDD #1) now clones the primary.\n"
                             "  Capture sees whatever the user is seeing on their primary monitor.\n"));
  EXPECT_EQ(service().query_config().command_line, "\"" + exe_.string() + "\" --headless");
}

TEST_F(ServiceCommandsTest, FailedLayoutHooksWarnButInstallSucceeds) {
  const auto fail = []() -> std::string {
    throw Error("SetDisplayConfig(SDC_VALIDATE)", std::make_exception_ptr(Error("The parameter is incorrect.")));
  };
  hooks_ = LayoutHooks{fail, fail};
  const auto primary = install(Install{true, false, false});
  EXPECT_TRUE(primary.ends_with(
      "  WARN: set_as_persistent_primary() failed: SetDisplayConfig(SDC_VALIDATE): The parameter is incorrect.\n"
      "  The service is installed, but headless capture won't see the\n"
      "  logon UI until this succeeds. Common causes:\n"
      "    1. IDD driver not yet PnP-active (run scripts/install-idd-dev.ps1)\n"
      "    2. Calling context lacks console-desktop access (try running\n"
      "       this elevated from an interactive Admin shell, not psexec -s)\n"
      "  Re-run `brimvale-host-service install --headless` after fixing.\n"))
      << primary;
  EXPECT_EQ(lines().back(), " WARN brimvale_host_service::win: headless install: persistent-primary hook failed "
                            "error=SetDisplayConfig(SDC_VALIDATE)");

  const auto clone = install(Install{true, true, false});
  EXPECT_TRUE(clone.ends_with(
      "  WARN: clone_to_primary_persistent() failed: SetDisplayConfig(SDC_VALIDATE): The parameter is incorrect.\n"
      "  The service is installed, but the clone topology didn't apply.\n"
      "  Common causes:\n"
      "    1. IDD driver not yet PnP-active (run scripts/install-idd-dev.ps1)\n"
      "    2. No saved clone topology in display DB — try plugging in a second\n"
      "       monitor and switching to clone via Win+P, then unplug and re-run.\n"
      "  Re-run `brimvale-host-service install --headless --clone` after fixing.\n"))
      << clone;
  EXPECT_EQ(lines().back(), " WARN brimvale_host_service::win: headless install: clone-to-primary hook failed "
                            "error=SetDisplayConfig(SDC_VALIDATE)");
}

TEST_F(ServiceCommandsTest, CommandsOnAServiceThatIsNotRegisteredFailWith1060) {
  const std::function<void(std::ostream&)> commands[] = {
      [this](std::ostream& out) { uninstall_service(host_.services(), out); },
      [this](std::ostream& out) { start_service(host_.services(), out); },
      [this](std::ostream& out) { stop_service(host_.services(), out); },
  };
  for (const auto& command : commands) {
    std::ostringstream out;
    try {
      command(out);
      FAIL() << "no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(describe(e), kNotRegistered);
    }
    EXPECT_EQ(out.str(), "");
  }
  // As the process reports it.
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(run_cli(host_, Cli{Stop{}}, out, err), 1);
  EXPECT_EQ(err.str(),
            "Error: IO error in winapi call\n\nCaused by:\n"
            "    The specified service does not exist as an installed service. (os error 1060)\n");
  EXPECT_EQ(out.str(), "");
}

TEST_F(ServiceCommandsTest, CreationFailureNamesTheCallWithoutItsCause) {
  const platform::Host missing(host_parts(root_, "no such folder"));
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(run_cli(missing, Cli{Install{}}, out, err), 1);
  EXPECT_EQ(err.str(), "Error: create_service failed: IO error in winapi call\n");
}

}  // namespace
}  // namespace brimvale::host_service::win
