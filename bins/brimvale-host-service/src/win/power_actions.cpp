#include "win/power_actions.hpp"

#include "brimvale/input/control.hpp"
#include "brimvale/platform/host.hpp"

namespace brimvale::host_service::win {

std::shared_ptr<const session::PowerActions> service_power_actions(const platform::Host& host) {
  auto actions = std::make_shared<session::PowerActions>();
  const ::brimvale::input::ControlPlatform control = ::brimvale::input::control_platform_of(host);
  actions->send_ctrl_alt_del_as_system = [control] { ::brimvale::input::send_ctrl_alt_del_as_system(control); };
  actions->run_shutdown_exe = [control](const std::string& mode, const std::vector<std::string>& args) {
    ::brimvale::input::run_shutdown_exe(control, args, mode);
  };
  actions->logoff_active_console_session = [control] { ::brimvale::input::logoff_active_console_session(control); };
  return actions;
}

}  // namespace brimvale::host_service::win
