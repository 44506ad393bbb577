#include "cli.hpp"

#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <sstream>
#include <thread>

#include "brimvale/base/error.hpp"
#include "brimvale/base/file_io.hpp"
#include "brimvale/base/os_error.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/host.hpp"
#include "brimvale/platform/update_package.hpp"
#include "brimvale/runtime/runtime.hpp"
#include "downloader.hpp"
#include "installer.hpp"
#include "poll_loop.hpp"
#include "progress_dialog.hpp"
#include "service_main.hpp"
#include "updater_context.hpp"

namespace brimvale::updater::cli {
namespace {

constexpr const char* kHelpInstall =
    "Register the updater service with the SCM. NOTE: production installs do NOT go through this — "
    "brimvale-host-service registers the updater at runtime so that an MSI uninstall doesn't tear it down. This "
    "subcommand is for dev iteration only";
constexpr const char* kHelpUninstall = "Stop + deregister the updater service";
constexpr const char* kHelpStart = "`sc start BrimvaleUpdater` equivalent";
constexpr const char* kHelpStop = "`sc stop BrimvaleUpdater` equivalent";
constexpr const char* kHelpDebug =
    "Run the poll loop in the foreground (Ctrl-C to stop). Logs go to stderr; useful for dev iteration";
constexpr const char* kHelpInstallMsi =
    "Run the full verify+install pipeline against a specific MSI on disk, bypassing the manifest fetch. Useful for "
    "support escalations and verification harnesses";
constexpr const char* kHelpInstallMsiPath = "Path to the MSI package";

// Worker threads of the runtime that install-msi drives.
constexpr std::size_t kCliRuntimeWorkers = 2;

std::filesystem::path cli_own_exe() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw Error(os_error_text(ec));
  return path;
}

// Every service handle of the subcommands is opened here, by the one name.
platform::ServiceHandle open_updater_service(platform::ServiceManager& manager, std::uint32_t access) {
  return manager.open_service(kServiceName, access);
}

void sleep_for(std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::variant<Cli, CliExit> parse_cli(std::span<const std::string> args) {
  CLI::App app{std::string(kProgramAbout), std::string(kProgramName)};
  app.set_version_flag("-V,--version", fmt::format("{} {}", kProgramName, kProgramVersion));
  app.require_subcommand(0, 1);
  struct Entry {
    CLI::App* app;
    Command command;
  };
  const Entry entries[] = {
      {app.add_subcommand("install", kHelpInstall), Install{}},
      {app.add_subcommand("uninstall", kHelpUninstall), Uninstall{}},
      {app.add_subcommand("start", kHelpStart), Start{}},
      {app.add_subcommand("stop", kHelpStop), Stop{}},
      {app.add_subcommand("debug", kHelpDebug), Debug{}},
      {app.add_subcommand("install-msi", kHelpInstallMsi), InstallMsi{}},
  };
  std::string msi_path;
  entries[5].app->add_option("PATH", msi_path, kHelpInstallMsiPath)->required()->type_name("");
  // CLI11 takes the arguments last first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out;
    std::ostringstream err;
    const int code = app.exit(e, out, err);
    return CliExit{code == 0 ? 0 : kUsageErrorStatus, out.str(), err.str()};
  }
  Cli cli;
  for (const auto& entry : entries) {
    if (entry.app->parsed()) {
      cli.command = entry.command;
      if (auto* msi = std::get_if<InstallMsi>(&*cli.command)) msi->path = msi_path;
    }
  }
  return cli;
}

platform::ServiceConfig service_config(const std::filesystem::path& exe) {
  platform::ServiceConfig config;
  config.name = std::string(kServiceName);
  config.display_name = std::string(kServiceDisplayName);
  config.command_line = platform::quote_windows_arg(exe.string());
  config.service_type = platform::kServiceWin32OwnProcess;
  config.start_type = platform::kServiceAutoStart;
  config.error_control = platform::kServiceErrorNormal;
  return config;
}

void install_service(const platform::Host& host, const std::function<std::filesystem::path()>& exe) {
  platform::ServiceManager manager = host.services().open(platform::kScManagerConnect | platform::kScManagerCreateService);
  const std::filesystem::path path = with_context("current_exe", [&] { return exe ? exe() : cli_own_exe(); });
  platform::ServiceHandle service =
      manager.create_service(service_config(path), platform::kServiceChangeConfig | platform::kServiceStart);
  service.set_description(kServiceDescription);
  service.start();
  BV_LOG_INFO(kWinLogTarget, "updater service installed + started");
}

void uninstall_service(const platform::Host& host, const std::function<void(std::chrono::milliseconds)>& wait) {
  platform::ServiceManager manager = host.services().open(platform::kScManagerConnect);
  platform::ServiceHandle service =
      open_updater_service(manager, platform::kDelete | platform::kServiceStop | platform::kServiceQueryStatus);
  if (service.query_status().current_state != platform::kServiceStopped) {
    try {
      (void)service.control_stop();
    } catch (const std::exception&) {
      // The deletion goes on whatever the stop request gave.
    }
    (wait ? wait : sleep_for)(kUninstallStopWait);
  }
  service.delete_service();
  BV_LOG_INFO(kWinLogTarget, "updater service deleted");
}

void start_service(const platform::Host& host) {
  platform::ServiceManager manager = host.services().open(platform::kScManagerConnect);
  open_updater_service(manager, platform::kServiceStart).start();
  BV_LOG_INFO(kWinLogTarget, "updater service start requested");
}

void stop_service(const platform::Host& host) {
  platform::ServiceManager manager = host.services().open(platform::kScManagerConnect);
  (void)open_updater_service(manager, platform::kServiceStop).control_stop();
  BV_LOG_INFO(kWinLogTarget, "updater service stop requested");
}

void install_msi(const platform::Host& host, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw Error(fmt::format("MSI not found: {}", path));
  runtime::Runtime rt(kCliRuntimeWorkers);
  std::string bytes;
  try {
    bytes = read_file(path);
  } catch (...) {
    rethrow_with_context(fmt::format("read {}", path));
  }
  const std::string digest = sha256_hex(bytes);
  bytes.clear();
  bytes.shrink_to_fit();

  SessionProgressWindows windows(SessionDialogsEnv{.sessions = host.sessions(),
                                                   .launcher = host.process_launcher(),
                                                   .own_exe = {},
                                                   .may_act_as_users = ::geteuid() == 0,
                                                   .own_environment = host.environment()});
  UpdaterContext context;
  context.host = &host;
  context.pool = &rt.blocking_pool();
  context.progress = &windows;
  context.publisher_file = platform::update_publisher_file(host.environment());
  rt.block_on(run_installer(context, path, std::string(kInstallMsiVersion), digest));
}

int updater_main(const platform::Host& host, std::span<const std::string> args, std::ostream& out,
                 std::ostream& err) {
  auto parsed = parse_cli(args);
  if (const auto* exit = std::get_if<CliExit>(&parsed)) {
    out << exit->out << std::flush;
    err << exit->err << std::flush;
    return exit->status;
  }
  const Cli& cli = std::get<Cli>(parsed);
  if (!cli.command) return run_updater_service(host);
  try {
    return std::visit(Overloaded{
                          [&](const Install&) {
                            install_service(host, {});
                            return 0;
                          },
                          [&](const Uninstall&) {
                            uninstall_service(host, {});
                            return 0;
                          },
                          [&](const Start&) {
                            start_service(host);
                            return 0;
                          },
                          [&](const Stop&) {
                            stop_service(host);
                            return 0;
                          },
                          [&](const Debug&) { return run_updater_debug(host); },
                          [&](const InstallMsi& msi) {
                            init_stderr_logging(host);
                            install_msi(host, msi.path);
                            return 0;
                          },
                      },
                      *cli.command);
  } catch (const std::exception& e) {
    print_error_report(err, e);
    err << std::flush;
    return 1;
  }
}

}  // namespace brimvale::updater::cli
