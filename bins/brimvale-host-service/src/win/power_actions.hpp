#pragma once
// The service's power actions for the viewer's host-control commands: the machine's reboot,
// shutdown, secure attention sequence and console log-off, run as the fixed commands of the
// input library's control module.

#include <memory>

#include "win/session/host_control.hpp"

namespace brimvale::platform {
class Host;
}

namespace brimvale::host_service::win {

// The actions on `host` (its command runner, registry and console session). `host` must
// outlive them and every job that runs them.
std::shared_ptr<const session::PowerActions> service_power_actions(const platform::Host& host);

}  // namespace brimvale::host_service::win
