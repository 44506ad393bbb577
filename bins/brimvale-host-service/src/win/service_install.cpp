#include "win/service_install.hpp"

#include "win/service_main.hpp"

#include "brimvale/base/error.hpp"
#include "brimvale/capture/idd_topology.hpp"
#include "brimvale/platform/display_topology.hpp"
#include "brimvale/platform/host.hpp"
#include "brimvale/base/os_error.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/service_manager.hpp"
#include "brimvale/base/thread_check.hpp"

#include <fmt/format.h>

#include <optional>
#include <ostream>
#include <system_error>
#include <thread>

namespace brimvale::host_service::win {
namespace {

void print(std::ostream& out, std::string_view line) { out << line << '\n' << std::flush; }

void layout_failed(std::ostream& out, std::string_view hook, const std::exception& e,
                   std::initializer_list<std::string_view> advice, std::string_view log_message) {
  print(out, fmt::format("  WARN: {}() failed: {}", hook, describe(e)));
  for (auto line : advice) print(out, line);
  BV_LOG_WARN(kShellLogTarget, log_message, log::display("error", own_text(e)));
}

void layout_step(bool clone, std::ostream& out, const LayoutHooks& hooks) {
  if (!clone) {
    print(out, "Headless install: writing IDD-as-primary to display database (persistent across reboots)...");
    print(out, "  Note: this will shift your monitor layout — IDD takes the primary slot at (0, 0).");
    print(out, "  For workstations with an interactive user, prefer `--clone` instead.");
    try {
      const auto name = hooks.set_as_persistent_primary();
      print(out, fmt::format("  ok — IDD ({}) is now the persistent primary.", name));
      print(out, "  Logon UI will render to IDD on next boot, even with no user logged in.");
    } catch (const std::exception& e) {
      layout_failed(out, "set_as_persistent_primary", e,
                    {"  The service is installed, but headless capture won't see the",
                     "  logon UI until this succeeds. Common causes:",
                     "    1. IDD driver not yet PnP-active (run scripts/install-idd-dev.ps1)",
                     "    2. Calling context lacks console-desktop access (try running",
                     "       this elevated from an interactive Admin shell, not psexec -s)",
                     "  Re-run `brimvale-host-service install --headless` after fixing."},
                    "headless install: persistent-primary hook failed");
    }
    return;
  }
  print(out, "Headless install (--clone): switching desktop to clone topology...");
  print(out, "  IDD will mirror whatever the primary monitor is rendering. Your monitor layout is preserved.");
  print(out, "  The clone arrangement is saved per-user by Windows and re-applied at every logon.");
  try {
    const auto name = hooks.clone_to_primary_persistent();
    print(out, fmt::format("  ok — IDD ({}) now clones the primary.", name));
    print(out, "  Capture sees whatever the user is seeing on their primary monitor.");
  } catch (const std::exception& e) {
    layout_failed(out, "clone_to_primary_persistent", e,
                  {"  The service is installed, but the clone topology didn't apply.", "  Common causes:",
                   "    1. IDD driver not yet PnP-active (run scripts/install-idd-dev.ps1)",
                   "    2. No saved clone topology in display DB — try plugging in a second",
                   "       monitor and switching to clone via Win+P, then unplug and re-run.",
                   "  Re-run `brimvale-host-service install --headless --clone` after fixing."},
                  "headless install: clone-to-primary hook failed");
  }
}

}  // namespace

std::vector<std::string> launch_arguments(const Install& install) {
  std::vector<std::string> args;
  if (install.headless) args.emplace_back("--headless");
  if (install.use_capture_agent) args.emplace_back("--use-capture-agent");
  return args;
}

std::string recorded_command_line(const std::filesystem::path& exe, const std::vector<std::string>& arguments) {
  std::string line = platform::quote_windows_arg(exe.string());
  for (const auto& arg : arguments) line += " " + platform::quote_windows_arg(arg);
  return line;
}

LayoutHooks default_layout_hooks() {
  return LayoutHooks{
      [] () -> std::string { throw Error("no indirect display to arrange: display topology control is not available"); },
      [] () -> std::string { throw Error("no indirect display to arrange: display topology control is not available"); },
  };
}

LayoutHooks topology_layout_hooks(std::function<std::shared_ptr<platform::DisplayTopology>()> open) {
  return LayoutHooks{
      [open] { return capture::set_as_persistent_primary(*open()); },
      [open] { return capture::clone_to_primary_persistent(*open()); },
  };
}

LayoutHooks machine_layout_hooks(const platform::Host& host) {
  return topology_layout_hooks([&host]() -> std::shared_ptr<platform::DisplayTopology> {
    return platform::machine_display_topology(host.registry(), host.display().value_or(""));
  });
}

std::filesystem::path current_exe() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw Error(os_error_text(ec));
  return path;
}

void install_service(const platform::ServiceControlManager& services, const Install& install, std::ostream& out,
                     const LayoutHooks& hooks, const std::function<std::filesystem::path()>& exe) {
  BV_THREAD_CONTRACT(on_main_thread(), "the service commands run on the main thread");
  auto manager = services.open(platform::kScManagerConnect | platform::kScManagerCreateService);
  const auto exe_path = exe();
  BV_LOG_INFO(kShellLogTarget, "registering service", log::field("exe", exe_path.string()),
              log::field("headless", install.headless));
  const platform::ServiceConfig config{
      .name = std::string(kServiceName),
      .display_name = std::string(kServiceDisplayName),
      .command_line = recorded_command_line(exe_path, launch_arguments(install)),
  };
  std::optional<platform::ServiceHandle> created;
  try {
    created = manager.create_service(config, platform::kServiceChangeConfig);
  } catch (const platform::WinApiError& e) {
    // The operating-system error is not carried: the text names the call that failed.
    if (e.os_code() != platform::kErrorServiceExists) throw Error(fmt::format("create_service failed: {}", e.what()));
  }
  if (created) {
    created->set_description(kServiceDescription);
    print(out, fmt::format("Installed service '{}'.", kServiceName));
    print(out, "Start it with: brimvale-host-service start (or via Services.msc)");
    created.reset();
  } else {
    print(out, fmt::format("Service '{}' is already installed. (Re-applying any post-install hooks; use "
                           "`brimvale-host-service uninstall` first if you want a clean re-create.)",
                           kServiceName));
  }
  if (install.headless) {
    print(out, "");
    layout_step(install.clone, out, hooks);
  }
}

void uninstall_service(const platform::ServiceControlManager& services, std::ostream& out,
                       std::chrono::milliseconds pause) {
  BV_THREAD_CONTRACT(on_main_thread(), "the service commands run on the main thread");
  auto manager = services.open(platform::kScManagerConnect);
  auto service =
      manager.open_service(kServiceName, platform::kDelete | platform::kServiceStop | platform::kServiceQueryStatus);
  if (service.query_status().current_state != platform::kServiceStopped) {
    BV_LOG_INFO(kShellLogTarget, "stopping service before delete");
    try {
      service.control_stop();
    } catch (const std::exception&) {
      // Only the deletion decides.
    }
    std::this_thread::sleep_for(pause);
  }
  service.delete_service();
  print(out, fmt::format("Uninstalled service '{}'.", kServiceName));
}

void start_service(const platform::ServiceControlManager& services, std::ostream& out) {
  BV_THREAD_CONTRACT(on_main_thread(), "the service commands run on the main thread");
  auto manager = services.open(platform::kScManagerConnect);
  auto service = manager.open_service(kServiceName, platform::kServiceStart);
  service.start();
  print(out, fmt::format("Service '{}' started.", kServiceName));
}

void stop_service(const platform::ServiceControlManager& services, std::ostream& out) {
  BV_THREAD_CONTRACT(on_main_thread(), "the service commands run on the main thread");
  auto manager = services.open(platform::kScManagerConnect);
  auto service = manager.open_service(kServiceName, platform::kServiceStop);
  service.control_stop();
  print(out, fmt::format("Service '{}' stop requested.", kServiceName));
}

}  // namespace brimvale::host_service::win
