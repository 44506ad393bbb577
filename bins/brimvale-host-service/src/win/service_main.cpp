#include "win/service_main.hpp"

#include "brimvale/base/error.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/log_variables.hpp"
#include "brimvale/platform/process_launcher.hpp"
#include "brimvale/runtime/runtime.hpp"
#include "win/state/data_folder.hpp"

#include <chrono>
#include <exception>

namespace brimvale::host_service::win {

namespace {

constexpr std::string_view kServiceLogFileName = "service.log";
constexpr std::string_view kServiceLogBaseName = "service";
// How long the stop waits for the waiters of child processes let go while still running.
constexpr std::chrono::milliseconds kProcessWaitersJoinBound{1000};

std::unique_ptr<runtime::Runtime> make_runtime(const ServiceHooks& hooks) {
  if (hooks.make_runtime) return hooks.make_runtime();
  return std::make_unique<runtime::Runtime>(kRuntimeWorkerThreads);
}

BodyOperations operations(const platform::Host& host, const ServiceHooks& hooks, runtime::Runtime& rt) {
  if (hooks.operations) return hooks.operations(rt);
  return default_body_operations(host, rt.blocking_pool());
}

// Ends and joins the waiters of child processes whose handles were closed while they ran.
void stop_process_waiters() {
  if (const std::size_t overran = platform::stop_child_reapers(kProcessWaitersJoinBound); overran != 0) {
    BV_LOG_WARN(kShellLogTarget, "child process waiters didn't exit in 1s; abandoning", log::field("waiters", overran));
  }
}

void log_entry_error(const std::exception& e) {
  BV_LOG_ERROR(kShellLogTarget, "service body returned an error", log::display("error", own_text(e)));
}

platform::ServiceStatus status_report(std::uint32_t state, std::uint32_t controls, std::uint32_t exit_code = 0,
                                      std::uint32_t specific_exit_code = 0) {
  return platform::ServiceStatus{platform::kServiceWin32OwnProcess, state, controls, exit_code, specific_exit_code, 0, 0};
}

}  // namespace

std::optional<std::filesystem::path> service_log_path(const platform::Folders& folders) {
  auto dir = folders.product_data_dir();
  if (!dir) return std::nullopt;
  return *dir / kServiceLogFileName;
}

void init_service_logging(const platform::Folders& folders, const log::LogVariables& vars) {
  try {
    const auto path = service_log_path(folders);
    if (!path) throw Error("program data folder unknown");
    // The log shares the state's folder, and with it the refusal of one another account
    // could write.
    prepare_data_folder(path->parent_path());
    log::init_file_logging(*path, kServiceLogBaseName, rolling_log::kProgramLogLimits, log::Filter::from_variables(vars));
  } catch (const std::exception&) {
    // Under the service manager standard output may go nowhere; that is accepted.
    log::install_console_logging(log::Filter::from_variables(vars), log::console_colour(vars));
  }
}

std::uint32_t host_service_control_handler(std::uint32_t control, std::uint32_t /*event_type*/,
                                           const void* /*event_data*/, const StopRequest& context) {
  switch (control) {
    case platform::kServiceControlStop:
    case platform::kServiceControlShutdown:
      context.request();
      return platform::kNoError;
    case platform::kServiceControlInterrogate:
      return platform::kNoError;
    default:
      return platform::kErrorCallNotImplemented;
  }
}

void run_service(const platform::Host& host, LaunchFlags flags, platform::ServiceControl& control,
                 std::vector<std::string> args, const ServiceHooks& hooks) {
  if (hooks.set_up_log) init_service_logging(host.folders(), platform::log_variables(host.environment()));
  const bool headless = flags.headless;
  BV_LOG_INFO(kShellLogTarget, "service_main entered", log::field("headless", headless),
              log::field("args_count", args.size()));

  StopRequest stop;
  try {
    control.register_handler(kServiceName, [stop](std::uint32_t code, std::uint32_t event_type, const void* data) {
      return host_service_control_handler(code, event_type, data, stop);
    });
    control.set_status(status_report(platform::kServiceRunning,
                                     platform::kServiceAcceptStop | platform::kServiceAcceptShutdown));
  } catch (const std::exception& e) {
    log_entry_error(e);
    return;
  }

  const SpawnMode spawn_mode = flags.use_capture_agent ? SpawnMode::CaptureAgentBroker : SpawnMode::WtsSession;
  BV_LOG_INFO(kShellLogTarget, "service started; entering main loop", log::field("headless", headless),
              log::display("spawn_mode", spawn_mode));

  std::unique_ptr<runtime::Runtime> rt;
  try {
    rt = make_runtime(hooks);
  } catch (const std::exception& e) {
    log_entry_error(e);
    // Running was reported: the manager must learn that the service ended, and that it failed.
    try {
      control.set_status(
          status_report(platform::kServiceStopped, 0, kServiceFailedExitCode, kServiceFailedSpecificExitCode));
    } catch (const std::exception& report_error) {
      log_entry_error(report_error);
    }
    return;
  }

  rt->block_on(service_body(stop, spawn_mode, headless, operations(host, hooks, *rt), hooks.body));
  BV_LOG_INFO(kShellLogTarget, "main loop exited", log::display("result", "Ok(())"));
  stop_process_waiters();

  std::exception_ptr report_failure;
  try {
    control.set_status(status_report(platform::kServiceStopped, 0));
  } catch (...) {
    report_failure = std::current_exception();
  }
  rt.reset();  // abandoned tasks are dropped here
  if (report_failure) {
    try {
      std::rethrow_exception(report_failure);
    } catch (const std::exception& e) {
      log_entry_error(e);
    }
  }
}

void run_foreground(const platform::Host& host, SpawnMode spawn_mode, bool headless, const ServiceHooks& hooks) {
  log::init_console_logging(platform::log_variables(host.environment()));
  BV_LOG_INFO(kShellLogTarget, "running in foreground (debug mode); Ctrl-C to stop",
              log::display("spawn_mode", spawn_mode), log::field("headless", headless));
  auto rt = make_runtime(hooks);
  rt->block_on(console_body(spawn_mode, headless, operations(host, hooks, *rt), install_sigint_listener, hooks.body));
  stop_process_waiters();
  BV_LOG_INFO(kShellLogTarget, "clean exit");
  rt.reset();
}

}  // namespace brimvale::host_service::win
