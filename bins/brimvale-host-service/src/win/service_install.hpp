#pragma once
// The service control commands install, uninstall, start and stop of the service
// `BrimvaleHost`, through the Host's service control manager. Each prints its
// operator texts to `out` and throws on failure (a refused call is "IO error in winapi
// call" with the operating-system error as its cause). Blocking; main thread.

#include "win/cli.hpp"

#include "brimvale/platform/service_manager.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::platform {
class DisplayTopology;
class Host;
}  // namespace brimvale::platform

namespace brimvale::host_service::win {

inline constexpr std::string_view kServiceDisplayName = "Brimvale Host";
inline constexpr std::string_view kServiceDescription =
    "Brimvale Host background service. Maintains the connection to the Brimvale relay and brokers session-0 "
    "privileged operations on behalf of the user-session capture agent.";
// The fixed pause of uninstall after asking a running service to stop.
inline constexpr std::chrono::seconds kUninstallStopPause{2};

// The flags install records with the service, in order: "--headless", "--use-capture-agent".
std::vector<std::string> launch_arguments(const Install& install);
// The executable's path and each launch argument, each quoted by the Windows rules when it
// needs it, separated by single spaces.
std::string recorded_command_line(const std::filesystem::path& exe, const std::vector<std::string>& arguments);

// The display-layout hooks of a headless install. Each returns the name of the indirect
// display it arranged, or throws.
struct LayoutHooks {
  std::function<std::string()> set_as_persistent_primary;
  std::function<std::string()> clone_to_primary_persistent;
};
// Hooks that arrange nothing: each fails (the default of tests that do not look at the layout).
LayoutHooks default_layout_hooks();
// The hooks on the display topology that `open` gives each time a hook runs.
LayoutHooks topology_layout_hooks(std::function<std::shared_ptr<platform::DisplayTopology>()> open);
// The hooks on the machine's topology (XRandR on DISPLAY, with the indirect display the registry
// names). `host` must outlive them.
LayoutHooks machine_layout_hooks(const platform::Host& host);

// The full path of the running executable. Throws Error with the system's reason.
std::filesystem::path current_exe();

// install: registers the service (an existing registration is left as it is), then, with
// `headless`, runs the layout step, whose failure is printed and logged but not thrown.
void install_service(const platform::ServiceControlManager& services, const Install& install, std::ostream& out,
                     const LayoutHooks& hooks = default_layout_hooks(),
                     const std::function<std::filesystem::path()>& exe = current_exe);
// uninstall: stops a service that is not stopped (result ignored, then a fixed 2 s
// pause) and deletes it. `pause` is for tests.
void uninstall_service(const platform::ServiceControlManager& services, std::ostream& out,
                       std::chrono::milliseconds pause = kUninstallStopPause);
void start_service(const platform::ServiceControlManager& services, std::ostream& out);
void stop_service(const platform::ServiceControlManager& services, std::ostream& out);

}  // namespace brimvale::host_service::win
