#include "program.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "brimvale/base/error.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/host.hpp"
#include "brimvale/platform/log_variables.hpp"
#include "brimvale/runtime/runtime.hpp"
#include "bridge_daemon.hpp"
#include "clipboard_monitor.hpp"

namespace brimvale::clip_bridge {
namespace {

constexpr std::string_view kLogFileName = "brimvale-clip-bridge.log";
// The log is appended to and never rotated: limits no file reaches.
constexpr rolling_log::Limits kNeverRotated{std::numeric_limits<std::uint64_t>::max(),
                                            std::numeric_limits<std::size_t>::max(),
                                            std::chrono::nanoseconds::max()};
constexpr const char* kCmdHelp =
    "\"daemon\" — currently the only supported subcommand. Kept as a positional so we match "
    "brimvale-input-dispatcher's invocation shape and any future subcommands slot in cleanly";
constexpr const char* kPipeHelp =
    "Named-pipe path brimvale-host-service is listening on, full UNC form: `\\\\.\\pipe\\brimvale-host-clip-bridge`. "
    "Required for the `daemon` subcommand; ignored for `test`";

void open_bridge_log(const platform::Folders& folders, const log::LogVariables& vars) {
  const auto path = bridge_log_path(folders);
  std::shared_ptr<rolling_log::RollingLogWriter> file;
  std::string failure;
  if (!path) {
    failure = "no local app data or program data folder";
  } else {
    try {
      file = log::open_rolling_log(*path, "brimvale-clip-bridge", kNeverRotated);
    } catch (const std::exception& e) {
      failure = describe(e);
    }
  }
  const bool opened = file != nullptr;
  if (!log::install(log::Filter::from_variables(vars), log::Outputs{.console = true,
                                                                   .console_colour = log::console_colour(vars),
                                                                   .console_to_stderr = true,
                                                                   .file = std::move(file)})) {
    std::fputs("failed to set global default subscriber\n", stderr);
    std::abort();
  }
  const std::string shown = path ? path->string() : std::string();
  if (opened) {
    BV_LOG_INFO(kLogTarget, "brimvale-clip-bridge logging to file", log::display("path", shown));
  } else {
    BV_LOG_WARN(kLogTarget, "could not open brimvale-clip-bridge.log; stderr only", log::display("error", failure),
                log::display("path", shown));
  }
}

// The seconds since `start` as the test mode shows them ("+12.5").
std::string since(std::chrono::steady_clock::time_point start) {
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return fmt::format("[+{:.1f}s]", elapsed.count());
}

int run_test_mode(const platform::Host& host, std::ostream& err) {
  err << "brimvale-clip-bridge test mode — polling clipboard for ~30s.\n"
      << "Try Ctrl+C-ing a file in Explorer to see if it's detected.\n";
  err << "Session ID = " << current_session_id() << "\n" << std::flush;
  auto clipboard = x11_clipboard_access(host.display());
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::vector<std::string>> previous;
  while (std::chrono::steady_clock::now() - start < kTestModeDuration) {
    try {
      auto paths = clipboard->read_paths();
      if (paths.empty()) {
        if (previous) {
          err << since(start) << " CF_HDROP cleared\n";
          previous.reset();
        }
      } else if (!previous || *previous != paths) {
        err << since(start) << " CF_HDROP changed, " << paths.size() << " path(s):\n";
        for (const auto& p : paths) err << "    " << p << "\n";
        previous = std::move(paths);
      }
    } catch (const std::exception& e) {
      err << since(start) << " read_clipboard_file_paths errored: " << e.what() << "\n";
    }
    err << std::flush;
    std::this_thread::sleep_for(kMonitorPollInterval);
  }
  err << "test mode complete.\n" << std::flush;
  return 0;
}

int run_daemon_mode(const platform::Host& host, const std::string& pipe) {
  std::unique_ptr<runtime::Runtime> rt;
  try {
    rt = std::make_unique<runtime::Runtime>(std::max(1u, std::thread::hardware_concurrency()));
  } catch (const std::exception& e) {
    throw Error("could not build the async runtime", std::current_exception());
  }
  DaemonOptions options{.pipes = host.pipes(),
                        .service_uid = kServiceAccountUid,
                        .clipboard = x11_clipboard_access(host.display()),
                        .end_process = [] {
                          std::fflush(nullptr);
                          std::_Exit(0);
                        }};
  rt->block_on(bridge_daemon(std::move(options), pipe, rt->blocking_pool()));
  return 0;
}

}  // namespace

std::optional<std::filesystem::path> bridge_log_path(const platform::Folders& folders) {
  const auto& base = folders.local_app_data ? folders.local_app_data : folders.program_data;
  if (!base) return std::nullopt;
  return *base / std::string(platform::kProductFolderName) / std::string(kLogFileName);
}

int bridge_main(const platform::Host& host, const std::vector<std::string>& args, std::ostream& out,
                std::ostream& err) {
  open_bridge_log(host.folders(), platform::log_variables(host.environment()));

  CLI::App app("", "brimvale-clip-bridge");
  std::string cmd;
  std::string pipe;
  app.add_option("cmd", cmd, kCmdHelp)->required()->type_name("CMD");
  app.add_option("pipe", pipe, kPipeHelp)->type_name("PIPE");
  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e, out, err);
    return code == 0 ? 0 : 2;
  }

  try {
    if (cmd == "daemon") return run_daemon_mode(host, pipe);
    if (cmd == "test") return run_test_mode(host, err);
    throw Error(fmt::format("unknown subcommand: {}; expected `daemon <pipe>` or `test`", cmd));
  } catch (const std::exception& e) {
    print_error_report(err, e);
    err << std::flush;
    return 1;
  }
}

}  // namespace brimvale::clip_bridge
