// The service's power actions as the host-control dispatch calls them: the machine's commands
// through the host's runner (a recorder here: nothing reboots).

#include <gtest/gtest.h>

#include "../support/host_service_test_support.hpp"
#include "win/power_actions.hpp"

namespace brimvale::host_service::win {
namespace {

using Argv = std::vector<std::string>;

class ServicePowerActionsTest : public host_service::testing::HostServiceTest {
 protected:
  platform::RecordingCommandRunner& runner() {
    return dynamic_cast<platform::RecordingCommandRunner&>(host_.commands());
  }
};

TEST_F(ServicePowerActionsTest, HostControlCommandsRunTheMachineCommands) {
  const auto actions = service_power_actions(host_);
  actions->run_shutdown_exe("reboot", {"/r", "/t", "5", "/f"});
  actions->run_shutdown_exe("shutdown", {"/s", "/t", "5", "/f"});
  runner().answer({"loginctl", "show-seat"}, platform::CommandResult{0, "3\n"});
  actions->logoff_active_console_session();
  const std::vector<Argv> expected = {{"systemd-run", "--quiet", "--collect", "--on-active=5", "--timer-property=AccuracySec=100ms", "systemctl", "reboot"},
                                      {"systemd-run", "--quiet", "--collect", "--on-active=5", "--timer-property=AccuracySec=100ms", "systemctl", "poweroff"},
                                      {"loginctl", "show-seat", "seat0", "--property=ActiveSession", "--value"},
                                      {"loginctl", "terminate-session", "3"}};
  EXPECT_EQ(runner().calls(), expected);
}

TEST_F(ServicePowerActionsTest, RefusalsReachTheCaller) {
  const auto actions = service_power_actions(host_);
  runner().answer({"loginctl", "show-seat"}, platform::CommandResult{1, ""});
  try {
    actions->logoff_active_console_session();
    ADD_FAILURE() << "logged off without a console session";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(),
              "no active console session to log off (got 4294967295); host is at boot screen or services-only state");
  }
  try {
    actions->send_ctrl_alt_del_as_system();
    ADD_FAILURE() << "SendSAS without the policy";
  } catch (const Error& e) {
    EXPECT_TRUE(e.message().starts_with("SendSAS blocked by Windows policy.")) << e.message();
  }
  EXPECT_EQ(runner().calls().size(), 1u);  // only the console question
}

}  // namespace
}  // namespace brimvale::host_service::win
