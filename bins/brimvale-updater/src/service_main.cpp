#include "service_main.hpp"

#include <csignal>
#include <iostream>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brimvale/base/error.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/log_variables.hpp"
#include "brimvale/platform/update_package.hpp"
#include "brimvale/runtime/failure_of.hpp"
#include "brimvale/runtime/runtime.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "state.hpp"

namespace brimvale::updater {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kUpdaterLogBaseName = "updater";
// updater.log is appended to and never rotated: limits no file reaches.
constexpr rolling_log::Limits kUpdaterLogNeverRotated{std::numeric_limits<std::uint64_t>::max(),
                                                      std::numeric_limits<std::size_t>::max(),
                                                      std::chrono::nanoseconds::max()};
constexpr std::string_view kDefaultLogFilter = "info";

platform::ServiceStatus updater_status(std::uint32_t state, std::uint32_t controls, std::uint32_t exit_code = 0,
                                       std::uint32_t specific_exit_code = 0) {
  return platform::ServiceStatus{platform::kServiceWin32OwnProcess, state, controls, exit_code, specific_exit_code, 0, 0};
}

void log_body_error() {
  BV_LOG_ERROR(kWinLogTarget, "updater service body returned an error",
               log::display("error", own_text(std::current_exception())));
}

// The logs folder with its parents; created private to the service like ensure_dirs makes it.
// Errors are left to the log file's opening.
void make_logs_folder(const std::filesystem::path& logs) {
  std::error_code ec;
  if (std::filesystem::create_directories(logs, ec) && !ec) {
    std::filesystem::permissions(logs, std::filesystem::perms::owner_all, ec);
  }
}

void init_updater_file_logging(const std::filesystem::path& path, const log::LogVariables& vars) {
  make_logs_folder(path.parent_path());
  auto writer = with_context("open log file", [&] {
    return log::open_rolling_log(path, kUpdaterLogBaseName, kUpdaterLogNeverRotated);
  });
  log::Outputs outputs;
  outputs.file = std::move(writer);
  outputs.show_target = false;
  // Already installed (a second body in one process): the first stays.
  (void)log::install(log::Filter::from_variables(vars, kDefaultLogFilter), std::move(outputs));
}

// The dialogs in the active user's session, started as that user with their environment.
SessionDialogsEnv session_dialogs(const platform::Host& host) {
  SessionDialogsEnv dialogs;
  dialogs.sessions = host.sessions();
  dialogs.launcher = host.process_launcher();
  dialogs.own_environment = host.environment();
  return dialogs;
}

ConsentPrompt session_consent(SessionDialogsEnv dialogs) {
  return [dialogs = std::move(dialogs)](std::string_view version) -> std::optional<bool> {
    const auto answer = prompt_consent(dialogs, version);
    if (!answer) return std::nullopt;
    return *answer == ConsentAnswer::Yes;
  };
}

std::unique_ptr<runtime::Runtime> make_updater_runtime(const UpdaterRunOptions& options) {
  if (options.make_runtime) return options.make_runtime();
  return std::make_unique<runtime::Runtime>(kUpdaterWorkerThreads);
}

// What one run of the loop is given; lives as long as the run.
struct LoopParts {
  LoopParts(const platform::Host& host, runtime::Runtime& rt, const UpdaterRunOptions& options)
      : windows(session_dialogs(host)) {
    context.host = &host;
    context.pool = &rt.blocking_pool();
    context.progress = options.progress ? options.progress : &windows;
    context.publisher_file = platform::update_publisher_file(host.environment());
    env.context = &context;
    env.consent = options.consent ? *options.consent : session_consent(session_dialogs(host));
    env.clock = options.clock;
    env.first_examined = options.first_examined;
  }
  SessionProgressWindows windows;
  UpdaterContext context;
  PollLoopEnv env;
};

// Until the loop ends, Ctrl-C sets the shutdown signal; a listener that cannot be installed
// counts as Ctrl-C.
asio::awaitable<void> listen_for_ctrl_c(std::shared_ptr<ShutdownSignal> shutdown) {
  asio::signal_set sigint(co_await asio::this_coro::executor);
  try {
    sigint.add(SIGINT);
  } catch (const std::exception&) {
    shutdown->set();
    co_return;
  }
  co_await sigint.async_wait(asio::use_awaitable);
  shutdown->set();
}

asio::awaitable<void> run_foreground_loop(const PollLoopEnv& env) {
  auto shutdown = std::make_shared<ShutdownSignal>();
  auto listener = runtime::spawn(co_await asio::this_coro::executor, listen_for_ctrl_c(shutdown));
  std::exception_ptr failure = co_await runtime::failure_of(poll_loop(env, *shutdown));
  listener.abort();
  try {
    co_await listener.join();
  } catch (const std::exception&) {
    // The listener's own end (cancelled) is no failure of the run.
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

std::filesystem::path updater_log_path(const platform::Folders& folders) {
  return updater_dir(folders) / "logs" / kUpdaterLogFileName;
}

void init_stderr_logging(const platform::Host& host) {
  const log::LogVariables vars = platform::log_variables(host.environment());
  log::Outputs outputs;
  outputs.console = true;
  outputs.console_colour = log::console_colour(vars);
  outputs.console_to_stderr = true;
  outputs.show_target = false;
  (void)log::install(log::Filter::from_variables(vars, kDefaultLogFilter), std::move(outputs));
}

std::uint32_t service_control_handler(std::uint32_t control, std::uint32_t /*event_type*/,
                                      const void* /*event_data*/, ShutdownSignal& shutdown) {
  switch (control) {
    case platform::kServiceControlStop:
    case platform::kServiceControlShutdown:
      shutdown.set();
      return platform::kNoError;
    case platform::kServiceControlInterrogate:
      return platform::kNoError;
    default:
      return platform::kErrorCallNotImplemented;
  }
}

void updater_service_body(const platform::Host& host, platform::ServiceControl& control,
                          const UpdaterRunOptions& options) {
  try {
    if (options.set_up_log) init_updater_file_logging(updater_log_path(host.folders()), platform::log_variables(host.environment()));
    BV_LOG_INFO(kServiceMainLogTarget, "brimvale-updater starting", log::field("version", kUpdaterVersion));

    // Shared with the handler, which the dispatcher may still be running when the body returns.
    auto shutdown = std::make_shared<ShutdownSignal>();
    control.register_handler(kUpdaterServiceName,
                             [shutdown](std::uint32_t code, std::uint32_t event_type, const void* data) {
                               return service_control_handler(code, event_type, data, *shutdown);
                             });
    control.set_status(updater_status(platform::kServiceRunning,
                                      platform::kServiceAcceptStop | platform::kServiceAcceptShutdown));

    std::unique_ptr<runtime::Runtime> rt;
    try {
      rt = make_updater_runtime(options);
    } catch (...) {
      log_body_error();
      // Running was reported: the manager must learn that the service ended, and that it failed.
      control.set_status(updater_status(platform::kServiceStopped, 0, platform::kErrorServiceSpecificError, 1));
      return;
    }

    bool loop_failed = false;
    {
      LoopParts parts(host, *rt, options);
      try {
        rt->block_on(poll_loop(parts.env, *shutdown));
      } catch (const std::exception&) {
        // The loop could not start (folders, HTTP client): the service ends as on a stop, but
        // says that it failed.
        loop_failed = true;
        BV_LOG_ERROR(kServiceMainLogTarget, "poll loop could not start",
                     log::display("error", describe(std::current_exception())));
      }
      rt.reset();  // the runtime is shut down before the stopped report
    }

    control.set_status(loop_failed
                           ? updater_status(platform::kServiceStopped, 0, platform::kErrorServiceSpecificError, 1)
                           : updater_status(platform::kServiceStopped, 0));
    BV_LOG_INFO(kServiceMainLogTarget, "brimvale-updater stopped");
  } catch (...) {
    log_body_error();
  }
}

int run_updater_service(const platform::Host& host) {
  try {
    host.services().run_dispatcher(kUpdaterServiceName, [&host](platform::ServiceControl& control,
                                                                std::vector<std::string> /*args*/) {
      updater_service_body(host, control);
    });
    return 0;
  } catch (...) {
    print_error_report(std::cerr, Error("start the service control dispatcher", std::current_exception()));
    return 1;
  }
}

int run_updater_debug(const platform::Host& host, const UpdaterRunOptions& options) {
  if (options.set_up_log) init_stderr_logging(host);
  BV_LOG_INFO(kWinLogTarget, "brimvale-updater debug mode; Ctrl-C to stop");
  try {
    auto rt = make_updater_runtime(options);
    LoopParts parts(host, *rt, options);
    rt->block_on(run_foreground_loop(parts.env));
    rt.reset();  // before the parts its tasks may still refer to
    return 0;
  } catch (const std::exception& e) {
    print_error_report(std::cerr, e);
    return 1;
  }
}

}  // namespace brimvale::updater
