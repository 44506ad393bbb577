#pragma once
// The layer between the service manager and the two run bodies: the service entry with
// its log, control handler and status reports, and the foreground run of `debug`.

#include "win/service_body.hpp"

#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/host.hpp"
#include "brimvale/platform/service_manager.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::runtime {
class Runtime;
}

namespace brimvale::host_service::win {

inline constexpr std::string_view kServiceName = "BrimvaleHost";
// Worker threads of the async runtime, the same for the service and the foreground run.
inline constexpr std::size_t kRuntimeWorkerThreads = 2;
// The stopped report after a failure that followed the running report.
inline constexpr std::uint32_t kServiceFailedExitCode = platform::kErrorServiceSpecificError;
inline constexpr std::uint32_t kServiceFailedSpecificExitCode = 1;

// The launch flags of the service run: taken from the command line by the hand-over to the
// service manager, given to the service entry.
struct LaunchFlags {
  bool headless = false;
  bool use_capture_agent = false;
};

// <program data>/Brimvale/service.log of `folders`: the same data root as state.json and
// the diagnostics. nullopt when the program-data folder is unknown.
std::optional<std::filesystem::path> service_log_path(const platform::Folders& folders);

// The service log: the rolling file at service_log_path (10 MiB, 30 files, 14 days) with
// the filter of `vars` (the program's environment); the folder is prepared as the state file's is
// (prepare_data_folder: 0755, refused when it is a link or another account's). Console
// logging instead when the folder or the file cannot be had (nothing is reported). A second
// call changes nothing.
void init_service_logging(const platform::Folders& folders, const log::LogVariables& vars);

// The handler of service controls: stop and shutdown request the stop, interrogate is
// answered, anything else is not implemented (120). Logs nothing, never waits.
std::uint32_t host_service_control_handler(std::uint32_t control, std::uint32_t event_type, const void* event_data,
                                           const StopRequest& context);

// Seams of run_service; empty members take the running service's own.
struct ServiceHooks {
  bool set_up_log = true;
  std::function<std::unique_ptr<runtime::Runtime>()> make_runtime;
  std::function<BodyOperations(runtime::Runtime&)> operations;
  BodyOptions body;
};

// The service main on `host`: logs, registers the handler, reports running, runs
// service_body on a new runtime until it returns, reports stopped and shuts the runtime
// down. Failures end in ERROR "service body returned an error". Blocks the calling thread.
void run_service(const platform::Host& host, LaunchFlags flags, platform::ServiceControl& control,
                 std::vector<std::string> args, const ServiceHooks& hooks = {});

// The foreground run of `debug` on `host`: console logging, console_body on a new runtime
// until Ctrl-C, "clean exit". Throws the error that kept the runtime from being built.
void run_foreground(const platform::Host& host, SpawnMode spawn_mode, bool headless, const ServiceHooks& hooks = {});

}  // namespace brimvale::host_service::win
