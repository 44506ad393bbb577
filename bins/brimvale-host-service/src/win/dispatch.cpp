#include "win/dispatch.hpp"

#include "win/headless_smoke.hpp"
#include "win/heartbeat/encoder_report.hpp"
#include "win/input_smoke.hpp"
#include "win/service_install.hpp"
#include "win/service_main.hpp"

#include "brimvale/base/error.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/log_variables.hpp"
#include "brimvale/platform/service_manager.hpp"
#include "brimvale/transport/quic_config.hpp"

#include <fmt/format.h>

#include <iostream>
#include <ostream>

namespace brimvale::host_service::win {
namespace {

// The hand-over to the service manager; returns when the service has stopped. The exit
// status tells the manager whether the service ended well (on Linux it reads only that).
int scm_handover(const platform::Host& host, const Cli& cli) {
  const LaunchFlags flags{cli.headless, cli.use_capture_agent};
  const platform::ServiceMain service_main = [&host, flags](platform::ServiceControl& control,
                                                            std::vector<std::string> args) {
    run_service(host, flags, control, std::move(args));
  };
  platform::ServiceStatus last;
  try {
    last = host.services().run_dispatcher(kServiceName, service_main);
  } catch (const platform::WinApiError& e) {
    throw Error(fmt::format("service_dispatcher::start: {}", e.what()));
  }
  const bool clean = last.current_state == platform::kServiceStopped && last.win32_exit_code == 0;
  return clean ? 0 : 1;
}

void headless_smoke(const platform::Host& host, std::uint64_t smoke_secs) {
  log::init_console_logging(platform::log_variables(host.environment()));
  run_headless_smoke(smoke_secs, machine_headless_smoke_options(host));
}

void input_smoke(const platform::Host& host) {
  log::init_console_logging(platform::log_variables(host.environment()));
  (void)run_input_smoke(std::cin, machine_input_smoke_options(host));
}

int run_command(const platform::Host& host, const Cli& cli, std::ostream& out) {
  if (!cli.command) return scm_handover(host, cli);
  const auto& command = *cli.command;
  if (const auto* debug = std::get_if<Debug>(&command)) {
    if (debug->headless_smoke) {
      headless_smoke(host, debug->smoke_secs);
      return 0;
    }
    if (debug->input_smoke) {
      input_smoke(host);
      return 0;
    }
    run_foreground(host, debug->spawn_agent ? SpawnMode::Local : SpawnMode::Disabled, debug->headless);
    return 0;
  }
  log::init_console_logging(platform::log_variables(host.environment()));
  const platform::ServiceControlManager& services = host.services();
  if (const auto* install = std::get_if<Install>(&command)) {
    install_service(services, *install, out, machine_layout_hooks(host));
  } else if (std::holds_alternative<Uninstall>(command)) {
    uninstall_service(services, out);
  } else if (std::holds_alternative<Start>(command)) {
    start_service(services, out);
  } else {
    stop_service(services, out);
  }
  return 0;
}

}  // namespace

int run_cli(const platform::Host& host, const Cli& cli, std::ostream& out, std::ostream& err) {
  try {
    return run_command(host, cli, out);
  } catch (const std::exception& e) {
    out << std::flush;
    print_error_report(err, e);
    err << std::flush;
    return 1;
  }
}

int host_service_main(const platform::Host& host, std::span<const std::string> args, std::ostream& out,
                      std::ostream& err) {
  // The service's own helper run, before the command line (whose texts it never shows).
  if (!args.empty() && args.front() == heartbeat::kEncoderReportHelperArg) {
    return heartbeat::run_encoder_report_helper(host, out);
  }
  auto parsed = parse_cli(args);
  if (auto* exit = std::get_if<CliExit>(&parsed)) {
    out << exit->out << std::flush;
    err << exit->err << std::flush;
    return exit->status;
  }
  // The QUIC endpoints of every session take the transport settings of the program's environment.
  const platform::Environment& env = host.environment();
  transport::install_transport_settings(
      transport::transport_config(env.raw(transport::kKeepAliveEnv), env.raw(transport::kIdleTimeoutEnv)));
  return run_cli(host, std::get<Cli>(parsed), out, err);
}

}  // namespace brimvale::host_service::win
