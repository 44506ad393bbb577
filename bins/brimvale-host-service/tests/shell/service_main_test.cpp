#include "win/service_main.hpp"

#include "shell_test_support.hpp"

#include "win/state/state_file.hpp"

#include "brimvale/testing/stand_in_services.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/host.hpp"
#include "../support/host_service_test_support.hpp"
#include "brimvale/runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "brimvale/testing/other_account.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

namespace brimvale::host_service::win {
namespace {

using namespace testing;
using platform::RecordingServiceControl;
using platform::ServiceStatus;

const ServiceStatus kRunningReport{0x10, 4, 5, 0, 0, 0, 0};
const ServiceStatus kStoppedReport{0x10, 1, 0, 0, 0, 0, 0};

bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class ServiceEntryTest : public ::testing::Test {
 protected:
  ~ServiceEntryTest() override {
    std::error_code ec;
    ::brimvale::testing::stop_stand_in_services(root_);
    std::filesystem::remove_all(root_, ec);
  }
  ServiceHooks hooks(FakeBehaviour behaviour = {}) {
    ServiceHooks h;
    h.set_up_log = false;
    h.operations = [rec = rec_, behaviour](runtime::Runtime&) { return fake_operations(rec, behaviour); };
    return h;
  }
  // Runs the service main on a thread of its own, as the dispatcher does.
  std::thread start(ServiceHooks h, std::vector<std::string> args = {"BrimvaleHost"}) {
    return std::thread(
        [this, h = std::move(h), args = std::move(args)] { run_service(host_, flags_, control_, args, h); });
  }
  std::vector<std::string> lines() const { return untimed(logs_.lines()); }

  std::filesystem::path root_ = host_service::testing::make_temp_dir();
  platform::Host host_{host_service::testing::test_host_parts(root_)};
  LaunchFlags flags_;

  RecordingServiceControl control_;
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  log::CaptureLogs logs_{log::Filter(log::Level::Info)};
};

TEST_F(ServiceEntryTest, RunsReportsAndStopsOnTheStopControl) {
  auto service = start(hooks());
  ASSERT_TRUE(wait_until([&] { return control_.reports().size() == 1; }));
  EXPECT_EQ(control_.registered_name(), "BrimvaleHost");
  EXPECT_EQ(control_.reports()[0], kRunningReport);
  ASSERT_TRUE(wait_until([&] { return rec_->has("session_task"); }));
  EXPECT_EQ(control_.send_control(platform::kServiceControlStop), 0u);
  service.join();
  EXPECT_EQ(control_.reports(), (std::vector<ServiceStatus>{kRunningReport, kStoppedReport}));
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         " INFO brimvale_host_service::win: service_main entered headless=false args_count=1",
                         " INFO brimvale_host_service::win: service started; entering main loop headless=false "
                         "spawn_mode=WtsSession",
                         " INFO brimvale_host_service::win: shutdown requested",
                         " INFO brimvale_host_service::win: main loop exited result=Ok(())",
                     }));
  EXPECT_TRUE(rec_->has("supervise_agent WtsSession"));
}

TEST_F(ServiceEntryTest, LaunchFlagsChooseTheSpawnModeAndTheBody) {
  flags_ = LaunchFlags{.headless = true, .use_capture_agent = true};
  auto service = start(hooks(), {"BrimvaleHost", "extra", "start", "parameters"});
  ASSERT_TRUE(wait_until([&] { return rec_->has("headless_session_task"); }));
  control_.send_control(platform::kServiceControlShutdown);
  service.join();
  const auto all = lines();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[0], " INFO brimvale_host_service::win: service_main entered headless=true args_count=4");
  EXPECT_EQ(all[1], " INFO brimvale_host_service::win: service started; entering main loop headless=true "
                    "spawn_mode=CaptureAgentBroker");
  EXPECT_TRUE(rec_->has("supervise_agent CaptureAgentBroker"));
  EXPECT_FALSE(rec_->has("supervise_desk_app"));
}

TEST_F(ServiceEntryTest, StopDuringTheBootstrapIsNotLost) {
  auto behaviour = FakeBehaviour{.bootstrap = [] { return sleep_then(std::chrono::milliseconds(300), false); }};
  auto service = start(hooks(behaviour));
  ASSERT_TRUE(wait_until([&] { return control_.reports().size() == 1; }));
  ASSERT_TRUE(wait_until([&] { return rec_->has("run_registry_bootstrap"); }));
  control_.send_control(platform::kServiceControlStop);
  service.join();
  EXPECT_TRUE(rec_->has("session_task saw shutdown"));
  EXPECT_EQ(control_.reports(), (std::vector<ServiceStatus>{kRunningReport, kStoppedReport}));
}

TEST_F(ServiceEntryTest, InterrogateAndUnknownControlsChangeNothing) {
  auto service = start(hooks());
  ASSERT_TRUE(wait_until([&] { return rec_->has("session_task"); }));
  EXPECT_EQ(control_.send_control(platform::kServiceControlInterrogate), 0u);
  EXPECT_EQ(control_.send_control(platform::kServiceControlPause), 120u);
  EXPECT_EQ(control_.send_control(platform::kServiceControlParamChange), 120u);
  EXPECT_FALSE(rec_->has("session_task saw shutdown"));
  EXPECT_EQ(control_.reports().size(), 1u);
  // Nothing follows these controls that the test could wait for; the stop does: the tasks
  // must see the shutdown only after it was sent.
  rec_->add("stop sent");
  control_.send_control(platform::kServiceControlStop);
  control_.send_control(platform::kServiceControlStop);  // a second stop while winding down
  service.join();
  EXPECT_EQ(control_.reports().size(), 2u);
  const auto events = rec_->events();
  const auto sent = std::find(events.begin(), events.end(), "stop sent");
  EXPECT_NE(std::find(sent, events.end(), "session_task saw shutdown"), events.end());
}

TEST_F(ServiceEntryTest, RefusedRegistrationOrRunningReportEndsWithTheErrorLineAndNoReport) {
  for (const bool refuse_registration : {true, false}) {
    log::CaptureLogs logs{log::Filter(log::Level::Info)};
    RecordingServiceControl control;
    if (refuse_registration) {
      control.refuse_registration(platform::kErrorAccessDenied);
    } else {
      control.refuse_report(0, platform::kErrorAccessDenied);
    }
    run_service(host_, flags_, control, {"BrimvaleHost"}, hooks());
    EXPECT_TRUE(control.reports().empty());
    EXPECT_EQ(untimed(logs.lines()),
              (std::vector<std::string>{
                  " INFO brimvale_host_service::win: service_main entered headless=false args_count=1",
                  "ERROR brimvale_host_service::win: service body returned an error error=IO error in winapi call",
              }));
    EXPECT_FALSE(rec_->has("run_registry_bootstrap"));
  }
}

TEST_F(ServiceEntryTest, RuntimeThatCannotBeBuiltStillReportsStoppedAsAFailure) {
  auto h = hooks();
  h.make_runtime = []() -> std::unique_ptr<runtime::Runtime> {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "Resource temporarily unavailable");
  };
  run_service(host_, flags_, control_, {"BrimvaleHost"}, h);
  EXPECT_EQ(control_.reports(), (std::vector<ServiceStatus>{kRunningReport, ServiceStatus{0x10, 1, 0, 1066, 1, 0, 0}}));
  const auto all = lines();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_TRUE(all[2].starts_with("ERROR brimvale_host_service::win: service body returned an error error="))
      << all[2];
}

TEST_F(ServiceEntryTest, RefusedStoppedReportIsLoggedAfterTheRuntimeIsGone) {
  control_.refuse_report(1, platform::kErrorInvalidHandle);
  auto service = start(hooks());
  ASSERT_TRUE(wait_until([&] { return rec_->has("session_task"); }));
  control_.send_control(platform::kServiceControlStop);
  service.join();
  const auto all = lines();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), "ERROR brimvale_host_service::win: service body returned an error error=IO error in winapi call");
  EXPECT_EQ(all[all.size() - 2], " INFO brimvale_host_service::win: main loop exited result=Ok(())");
}

TEST(ServiceLog, LivesUnderTheProgramDataRootLikeTheStateFile) {
  const auto root = std::filesystem::temp_directory_path() / "bv-shell-log-root";
  const auto folders = platform::Folders::from_environment({{platform::kProgramDataEnvVar, root.string()}});
  EXPECT_EQ(service_log_path(folders), root / "Brimvale" / "service.log");
  EXPECT_EQ(service_log_path(folders)->parent_path(), StateFile(folders).path().parent_path());
  EXPECT_EQ(service_log_path(platform::Folders::from_environment({})),
            std::filesystem::path("/var/lib/Brimvale/service.log"));
}

// The service log shares the state's folder and its checks: a folder others could write is
// repaired before the log goes there, and no log is written into a folder another account
// controls (the service logs to the console instead).
TEST(ServiceLog, GoesOnlyToAFolderTheServiceControls) {
  namespace bt = brimvale::testing;
  const auto root = host_service::testing::make_temp_dir();
  const auto folders = platform::Folders::from_environment({{platform::kProgramDataEnvVar, root.string()}});
  const auto dir = root / "Brimvale";
  const auto elsewhere = root / "elsewhere";
  struct Case {
    const char* what;
    std::function<void()> make;
    bool logs_there;
    bool needs_other_account;
  };
  const auto folder_of = [&](mode_t mode, uid_t owner) {
    return [&, mode, owner] {
      std::filesystem::create_directories(dir);
      ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
      if (owner != ::geteuid()) ASSERT_EQ(::chown(dir.c_str(), owner, owner), 0);
    };
  };
  const Case cases[] = {
      {"a new folder", [] {}, true, false},
      {"our folder, open to all", folder_of(0777, ::geteuid()), true, false},
      {"a link to a folder", [&] { std::filesystem::create_directory_symlink(elsewhere, dir); }, false, false},
      {"another account's folder, open to all", folder_of(0777, bt::kOtherAccountUid), false, true},
  };
  for (const auto& c : cases) {
    if (c.needs_other_account && !bt::can_act_as_other_account()) continue;
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(elsewhere);
    std::filesystem::create_directories(elsewhere);
    c.make();
    // Logging is set up once per process: each case in a child of its own.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      init_service_logging(folders, log::LogVariables{});
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(std::filesystem::exists(dir / "service.log"), c.logs_there);
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "service.log"));
    if (c.logs_there) {
      EXPECT_EQ(host_service::testing::mode_of(dir), 0755u);
    }
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace brimvale::host_service::win
