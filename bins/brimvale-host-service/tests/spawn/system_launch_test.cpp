// Launching with the service's own rights into a session: real launches of the probe program.

#include "win/spawn/system_launch.hpp"

#include "brimvale/base/error.hpp"
#include "spawn_test_support.hpp"

namespace brimvale::host_service::win::spawn {
namespace {

using namespace spawn_testing;

TEST(SystemLaunchEnvironment, OverridesReplaceWhateverTheLetterCaseAndTheBlockIsSorted) {
  const platform::Environment service{{"b", "2"},
                                      {"A", "1"},
                                      {"Path", "/bin"},
                                      {"UserProfile", "/root"},
                                      {"X", "upper"},
                                      {"x", "lower"}};
  EXPECT_EQ(environment_block(service, {{"HOST_FILE_SAFE_ROOT", "/home/ann"}, {"USERPROFILE", "/home/ann"}}),
            (std::vector<std::string>{"A=1", "b=2", "HOST_FILE_SAFE_ROOT=/home/ann", "Path=/bin",
                                      "USERPROFILE=/home/ann", "x=lower"}));
  // A later override of the same name wins.
  EXPECT_EQ(environment_block(platform::Environment{}, {{"k", "1"}, {"K", "2"}}), std::vector<std::string>{"K=2"});

  for (const auto& bad : EnvOverrides{{"", "v"}, {"A=B", "v"}, {std::string("A\0B", 3), "v"},
                                      {"A", std::string("v\0w", 3)}}) {
    try {
      (void)environment_block(service, {bad});
      ADD_FAILURE() << bad.first;
    } catch (const Error& e) {
      EXPECT_EQ(describe(e), "invalid environment override");
    }
  }
}

class SystemLaunchTest : public ::testing::Test {
 protected:
  SpawnWorld world_;
  std::shared_ptr<platform::InMemorySessionTable> sessions_ = std::make_shared<platform::InMemorySessionTable>();
  std::unique_ptr<platform::Host> host_ = world_.host(sessions_);
  std::filesystem::path probe_ = world_.service_dir() / "brimvale-capture-agent";
};

TEST_F(SystemLaunchTest, DetectorRunWritesItsOutputFileAndKeepsTheServicesEnvironment) {
  const auto output = world_.root() / "gf-detect-1.txt";
  std::ofstream(output) << "an old detector run's output, longer than the new one\n";
  // A detector prints and exits.
  host_ = world_.host(sessions_, platform::Environment{{"LAUNCH_PROBE_EXIT", "0"}});
  auto spawned = spawn_dispatcher_with_args(*host_, probe_, 1, DesktopTarget::Default, {"detect-desktop"}, output, {});
  EXPECT_EQ(spawned.desktop, "WinSta0\\Default");
  const auto report = world_.report(spawned.pid);
  EXPECT_EQ(report.args, std::vector<std::string>{"detect-desktop"});
  EXPECT_EQ(report.env, host_->environment().entries());
  EXPECT_EQ(report.fds, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_TRUE(eventually([&] { return spawned.process.try_exit_code() == 0u; }));
  EXPECT_EQ(read_file(output), "probe started\nprobe stderr\n");
}

TEST_F(SystemLaunchTest, DispatcherDaemonOnItsPipeAndDesktop) {
  auto spawned = spawn_dispatcher_in_session(*host_, probe_, 1, DesktopTarget::Winlogon, "gf-host-input-1-winlogon");
  EXPECT_EQ(spawned.desktop, "WinSta0\\Winlogon");
  EXPECT_EQ(world_.report(spawned.pid).args, (std::vector<std::string>{"daemon", "gf-host-input-1-winlogon"}));
  spawned.process.terminate();
}

TEST_F(SystemLaunchTest, FailuresSayWhyAndLeaveNoDescriptorBehind) {
  struct Case {
    const char* what;
    std::function<void()> launch;
    std::string error;
  };
  const auto no_folder = world_.root() / "no-such-folder" / "out.txt";
  const Case cases[] = {
      {"output file in a missing folder",
       [&] { (void)spawn_dispatcher_with_args(*host_, probe_, 1, DesktopTarget::Default, {}, no_folder, {}); },
       "CreateFileW(" + no_folder.string() +
           ") for detector log: open output file: No such file or directory (os error 2)"},
      {"missing program",
       [&] {
         (void)spawn_dispatcher_with_args(*host_, world_.root() / "missing", 1, DesktopTarget::Default, {},
                                          std::nullopt, {{"USERPROFILE", "/home/ann"}});
       },
       "CreateProcessAsUserW (with args): exec: No such file or directory (os error 2)"},
      {"dispatcher, missing program",
       [&] { (void)spawn_dispatcher_in_session(*host_, world_.root() / "missing", 1, DesktopTarget::Default, "p1"); },
       "CreateProcessAsUserW (dispatcher): exec: No such file or directory (os error 2)"},
      {"pipe name with a space",
       [&] { (void)spawn_dispatcher_in_session(*host_, probe_, 1, DesktopTarget::Default, "a b"); },
       "invalid pipe name"},
      {"pipe name with a path",
       [&] { (void)spawn_dispatcher_in_session(*host_, probe_, 1, DesktopTarget::Default, "../x"); },
       "invalid pipe name"},
      {"pipe name with a shell command",
       [&] { (void)spawn_dispatcher_in_session(*host_, probe_, 1, DesktopTarget::Default, "p;reboot"); },
       "invalid pipe name"},
      {"empty pipe name", [&] { (void)spawn_dispatcher_in_session(*host_, probe_, 1, DesktopTarget::Default, ""); },
       "invalid pipe name"},
  };
  for (const auto& c : cases) {
    const auto fds = platform::open_descriptor_count();
    try {
      c.launch();
      ADD_FAILURE() << c.what << ": launched";
    } catch (const Error& e) {
      EXPECT_EQ(describe(e), c.error) << c.what;
    }
    EXPECT_EQ(platform::open_descriptor_count(), fds) << c.what;
  }
  EXPECT_EQ(world_.report_count(), 0u);
}

}  // namespace
}  // namespace brimvale::host_service::win::spawn
