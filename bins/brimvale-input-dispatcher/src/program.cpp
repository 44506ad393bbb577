#include "program.hpp"

#include <filesystem>
#include <iostream>

#include "brimvale/base/error.hpp"
#include "brimvale/input_dispatcher/daemon.hpp"
#include "brimvale/input_dispatcher/desktop_detection.hpp"
#include "brimvale/input_dispatcher/injection.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/log_variables.hpp"
#include "brimvale/platform/host.hpp"
#include "brimvale/rolling_log/rolling_log_writer.hpp"

namespace brimvale::input_dispatcher {
namespace {

// The console's colours: on unless NO_COLOR is set non-empty in the program's environment.
log::Colour console_colour(const platform::Host& host) {
  return log::console_colour(platform::log_variables(host.environment()));
}

constexpr std::string_view kEntryLogTarget = "brimvale_input_dispatcher";

// The daemon writes INFO and above, whatever the environment says.
log::Filter fixed_filter() { return log::Filter(log::Level::Info); }

void set_up_daemon_log(const platform::Host& host, const std::string& pipe_name) {
  const auto data = host.folders().product_data_dir();
  if (data) {
    const std::filesystem::path live = *data / ("dispatcher-" + pipe_name + ".log");
    try {
      auto writer = log::open_rolling_log(live, rolling_log::base_name_of(live), rolling_log::kProgramLogLimits);
      (void)log::install(fixed_filter(), log::Outputs{.console = false, .file = std::move(writer)});
      return;
    } catch (const std::exception&) {
      // no file: the console below
    }
  }
  (void)log::install_console_logging(fixed_filter(), console_colour(host));
}

std::unique_ptr<InjectionDesktop> open_desktop(const platform::Host& host) {
  if (const auto display = host.display()) return open_x_desktop(*display);
  // Said once, here: each command's own line then shows that nothing was sent.
  BV_LOG_WARN(kDaemonLogTarget, "no desktop to inject into (no display); every command is answered with 0 sent");
  return make_absent_desktop();
}

// The test machine's table when its file is in the run folder, else the machine's.
const platform::SessionTable& session_table(const platform::Host& host, std::unique_ptr<platform::SessionTable>& own) {
  const auto file = session_table_path(host.folders().run_dir);
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) {
    own = std::make_unique<FileSessionTable>(file);
    return *own;
  }
  return *host.sessions();
}

int report(std::ostream& err, const std::exception& e) {
  print_error_report(err, e);
  return 1;
}

}  // namespace

int dispatcher_main(const platform::Host& host, const std::vector<std::string>& args, std::ostream& out,
                    std::ostream& err) {
  const std::string cmd = args.empty() ? std::string() : args[0];
  if (cmd == "detect-desktop") {
    (void)log::install_console_logging(fixed_filter(), console_colour(host));
    try {
      std::unique_ptr<platform::SessionTable> own;
      const std::string name = detect_input_desktop(host.environment(), session_table(host, own));
      out << name << "\n" << std::flush;
      return 0;
    } catch (const std::exception& e) {
      return report(err, e);
    }
  }
  if (cmd == "daemon") {
    if (args.size() < 2) return report(err, Error("usage: brimvale-input-dispatcher daemon <pipe-name>"));
    set_up_daemon_log(host, args[1]);
    try {
      auto desktop = open_desktop(host);
      run_daemon(host.folders().run_dir, args[1], *desktop);
      return 0;
    } catch (const std::exception& e) {
      BV_LOG_ERROR(kDaemonLogTarget, "daemon failed", log::error_field("error", e));
      return report(err, e);
    }
  }
  (void)log::install_console_logging(fixed_filter(), console_colour(host));
  BV_LOG_ERROR(kEntryLogTarget, "unknown command. Supported: daemon <pipe-name> | detect-desktop",
               log::field("cmd", cmd));
  return 2;
}

}  // namespace brimvale::input_dispatcher
