// The power actions over a recording command runner (nothing really reboots): the exact argv
// of each, the order of the checks, and the texts of every refusal and failure.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "brimvale/base/error.hpp"
#include "brimvale/input/control.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/host.hpp"
#include "brimvale/testing/fake_logind.hpp"
#include "brimvale/testing/temp_dir.hpp"

namespace brimvale::input {
namespace {

using Argv = std::vector<std::string>;

const std::string kLocalSystemText =
    "SendSAS(service-style) requires the brimvale-host-service to be running as LocalSystem. The current process "
    "is running as a regular user \u2014 most likely you're in `brimvale-host-service debug` mode for IPC "
    "iteration. To test SAS, install the service via SCM: `brimvale-host-service install` then "
    "`brimvale-host-service start`. SCM launches the binary as SYSTEM, satisfying the SendSAS requirement.";

std::string policy_text(std::uint32_t value) {
  return "SendSAS blocked by Windows policy. Set "
         "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System\\SoftwareSASGeneration to 3 (DWORD) "
         "(recommended \u2014 works for both service and user-mode paths). Current value: " +
         std::to_string(value) + " (need 1 or 3 for service path).";
}

// The failure text of `action`, or "" when it succeeded.
std::string outcome(const std::function<void()>& action) {
  try {
    action();
    return "";
  } catch (const Error& e) {
    return e.message();
  }
}

struct ControlRig {
  std::shared_ptr<platform::RecordingCommandRunner> runner = std::make_shared<platform::RecordingCommandRunner>();
  platform::Registry registry = platform::Registry::in_memory();
  std::optional<std::string> sid = "S-1-22-1-1000";
  std::uint32_t console = 2;

  ControlPlatform platform() {
    return ControlPlatform{runner.get(), &registry, [this] { return sid; }, [this] { return console; }};
  }
};

const Argv kReboot = {"/r", "/t", "5", "/f"};
const Argv kShutdown = {"/s", "/t", "5", "/f"};

TEST(PowerActions, RebootAndShutdownRunFixedCommands) {
  struct Case {
    Argv args;
    std::string label;
    Argv argv;
    std::string args_field;
  };
  for (const Case& c : {Case{kReboot, "reboot", {"systemd-run", "--quiet", "--collect", "--on-active=5", "--timer-property=AccuracySec=100ms", "systemctl", "reboot"}, R"(["/r", "/t", "5", "/f"])"},
                        Case{kShutdown, "shutdown", {"systemd-run", "--quiet", "--collect", "--on-active=5", "--timer-property=AccuracySec=100ms", "systemctl", "poweroff"}, R"(["/s", "/t", "5", "/f"])"}}) {
    ControlRig rig;
    log::CaptureLogs logs;
    EXPECT_EQ(outcome([&] { run_shutdown_exe(rig.platform(), c.args, c.label); }), "");
    EXPECT_EQ(rig.runner->calls(), std::vector<Argv>{c.argv});
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_NE(logs.lines()[0].find("INFO brimvale_input::control: invoking shutdown.exe label=\"" + c.label +
                                   "\" exe=\"systemd-run\" args=" + c.args_field),
              std::string::npos)
        << logs.lines()[0];
  }
}

TEST(PowerActions, ShutdownFailuresCarryTheExitCode) {
  struct Case {
    int status;
    std::string text;
  };
  for (const Case& c : {Case{1190, "reboot via shutdown.exe failed: exit code Some(1190)"},
                        Case{-1, "reboot via shutdown.exe failed: exit code None"}}) {
    ControlRig rig;
    rig.runner->answer({"systemd-run"}, platform::CommandResult{c.status, ""});
    EXPECT_EQ(outcome([&] { run_shutdown_exe(rig.platform(), kReboot, "reboot"); }), c.text);
  }
}

TEST(PowerActions, OtherArgumentsRunNothing) {
  ControlRig rig;
  const Argv injected = {"/r", "/t", "5", "/f; rm -rf /"};
  EXPECT_EQ(outcome([&] { run_shutdown_exe(rig.platform(), injected, "reboot"); }),
            "reboot via shutdown.exe refused: unexpected arguments");
  EXPECT_EQ(outcome([&] { run_shutdown_exe(rig.platform(), Argv{"/r"}, "reboot"); }),
            "reboot via shutdown.exe refused: unexpected arguments");
  EXPECT_TRUE(rig.runner->calls().empty());
}

TEST(PowerActions, CommandThatCannotStart) {
  const auto empty_dir =
      std::filesystem::temp_directory_path() / ("bv-control-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(empty_dir);
  platform::SystemCommandRunner runner(platform::Environment{{"PATH", empty_dir.string()}});
  ControlRig rig;
  ControlPlatform platform = rig.platform();
  platform.commands = &runner;
  EXPECT_EQ(outcome([&] { run_shutdown_exe(platform, kShutdown, "shutdown"); }),
            "spawn systemd-run: No such file or directory");
  std::filesystem::remove_all(empty_dir);
}

TEST(PowerActions, SecureAttentionSequenceChecksPolicyThenAccount) {
  struct Case {
    std::string name;
    std::optional<platform::RegValue> policy;
    std::optional<std::string> sid;
    std::string text;
    std::vector<Argv> calls;
  };
  const std::vector<Case> cases = {
      {"no policy value", std::nullopt, "S-1-5-18", policy_text(0), {}},
      {"policy 2", platform::RegValue::dword(2), "S-1-5-18", policy_text(2), {}},
      {"policy of the wrong type", platform::RegValue::sz("3"), "S-1-5-18", policy_text(0), {}},
      {"policy 3, ordinary user", platform::RegValue::dword(3), "S-1-22-1-1000", kLocalSystemText, {}},
      {"policy 1, account unknown", platform::RegValue::dword(1), std::nullopt, kLocalSystemText, {}},
      {"policy 1, LocalSystem", platform::RegValue::dword(1), "S-1-5-18", "", {{"loginctl", "lock-sessions"}}},
      {"policy 3, LocalSystem", platform::RegValue::dword(3), "S-1-5-18", "", {{"loginctl", "lock-sessions"}}},
  };
  EXPECT_EQ(std::count_if(kLocalSystemText.begin(), kLocalSystemText.end(),
                          [](char b) { return (static_cast<unsigned char>(b) & 0xC0) != 0x80; }),
            395);  // characters, not bytes
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControlRig rig;
    if (c.policy) rig.registry.set_value(kSasPolicyKey, kSasPolicyValue, *c.policy);
    rig.sid = c.sid;
    EXPECT_EQ(outcome([&] { send_ctrl_alt_del_as_system(rig.platform()); }), c.text);
    EXPECT_EQ(rig.runner->calls(), c.calls);
  }
}

TEST(PowerActions, LogOffNeedsAUserSessionOnTheConsole) {
  struct Case {
    std::uint32_t console;
    std::string text;
    std::vector<Argv> calls;
  };
  for (const Case& c :
       {Case{kNoConsoleSession,
             "no active console session to log off (got 4294967295); host is at boot screen or services-only state",
             {}},
        Case{0, "no active console session to log off (got 0); host is at boot screen or services-only state", {}},
        Case{2, "", {{"loginctl", "terminate-session", "2"}}}}) {
    ControlRig rig;
    rig.console = c.console;
    EXPECT_EQ(outcome([&] { logoff_active_console_session(rig.platform()); }), c.text);
    EXPECT_EQ(rig.runner->calls(), c.calls);
  }
}

TEST(PowerActions, LockNamesTheConsoleSessionAndReportsRefusals) {
  struct Case {
    std::uint32_t console;
    platform::CommandResult answer;
    std::string text;
    std::vector<Argv> calls;
  };
  for (const Case& c : {
           Case{kNoConsoleSession, {0, ""}, "LockWorkStation: no console session to lock (got 4294967295)", {}},
           Case{0, {0, ""}, "LockWorkStation: no console session to lock (got 0)", {}},
           Case{2, {0, ""}, "", {{"loginctl", "lock-session", "2"}}},
           Case{2, {1, ""}, "LockWorkStation: loginctl lock-session 2 exited with status 1",
                {{"loginctl", "lock-session", "2"}}},
       }) {
    ControlRig rig;
    rig.console = c.console;
    rig.runner->answer({"loginctl", "lock-session"}, c.answer);
    EXPECT_EQ(outcome([&] { lock_workstation(rig.platform()); }), c.text) << c.console;
    EXPECT_EQ(rig.runner->calls(), c.calls) << c.console;
  }
}

// The machine's lock through the real loginctl, against logind on a bus the test controls: a
// service has no session of its own, so logind is told which session to lock, and the lock
// request reaches that session.
TEST(PowerActions, LockReachesTheConsoleSessionThroughLogind) {
  if (::geteuid() != 0) GTEST_SKIP() << "logind's bus is reached through loginctl in a namespace of its own: root only";
  testing::PrivateSystemBus bus;
  testing::FakeLogind logind(bus);
  logind.put_session({.name = "2", .uid = 1000, .user_name = "ann", .display = ":0"});
  logind.set_active_session("2");
  testing::TempDir dir("brimvale-lock");
  platform::Host host(platform::HostParts{
      .environment = platform::Environment{{"PATH", bus.path()}, {"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}},
      .folders = platform::Folders::under(dir.path())});

  EXPECT_EQ(outcome([&] { lock_workstation(control_platform_of(host)); }), "");
  ASSERT_TRUE(logind.wait_for_lock_requests(1));
  EXPECT_EQ(logind.lock_requests(), std::vector<std::string>{"2"});

  // A console that logind does not know is refused by logind, and the refusal is the result.
  logind.remove_session("2");
  EXPECT_EQ(outcome([&] { lock_workstation(control_platform_of(host)); }),
            "LockWorkStation: loginctl lock-session 2 exited with status 1");
}

TEST(PowerActions, ConsoleSessionOfTheMachine) {
  struct Case {
    platform::CommandResult answer;
    std::uint32_t session;
  };
  const auto root = std::filesystem::temp_directory_path() / ("bv-control-" + std::to_string(std::random_device{}()));
  for (const Case& c : {Case{{0, "2\n"}, 2}, Case{{0, "c1\n"}, kNoConsoleSession}, Case{{0, "\n"}, kNoConsoleSession},
                        Case{{1, ""}, kNoConsoleSession}}) {
    auto runner = std::make_shared<platform::RecordingCommandRunner>();
    runner->answer({"loginctl", "show-seat"}, c.answer);
    platform::HostParts parts;
    parts.folders = platform::Folders::under(root);
    parts.commands = runner;
    const platform::Host host(std::move(parts));
    EXPECT_EQ(control_platform_of(host).active_console_session(), c.session) << c.answer.output;
    EXPECT_EQ(runner->calls(), (std::vector<Argv>{{"loginctl", "show-seat", "seat0", "--property=ActiveSession",
                                                   "--value"}}));
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace brimvale::input
