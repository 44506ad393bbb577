#include "main/startup.hpp"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "brimvale/base/error.hpp"
#include "brimvale/capture/select.hpp"
#include "brimvale/codec/h264_encoder.hpp"
#include "brimvale/ipc/pipe_io.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/desktop.hpp"
#include "brimvale/platform/log_variables.hpp"
#include "brimvale/runtime/runtime.hpp"
#include "file_ops/file_account.hpp"
#include "main/display_host.hpp"
#include "brimvale/version.hpp"
#include "main/daemon.hpp"
#include "main/log_target.hpp"
#include "main/service_channel.hpp"

namespace brimvale::capture_agent {
namespace {

// This very program, also after its file was replaced on disk.
constexpr const char* kOwnProgram = "/proc/self/exe";

constexpr std::string_view kHelpDaemon =
    "Long-running mode: connect to the named pipe, capture + encode + ship frames until the pipe disconnects";
constexpr std::string_view kHelpPipe =
    "Pipe name. `\\\\.\\pipe\\` prefix is added automatically if the value is a bare name";
constexpr std::string_view kHelpProbe =
    "Diagnostic: probe every H.264 encoder candidate on this host (same selection path the capture loop uses) "
    "and print which one would be picked and why. Answers \"should this machine be using a hardware "
    "encoder?\". Exits when done; does not connect any pipe";
constexpr std::string_view kLocalPipePrefix = R"(\\.\pipe\)";
constexpr std::string_view kLocalPipePrefixAlt = R"(\\?\pipe\)";
constexpr std::size_t kPipePrefixBytes = 9;

std::string top_help() {
  return fmt::format(
      "{}\n\nUsage: {} [COMMAND]\n\nCommands:\n  daemon  {}\n  probe   {}\n\nOptions:\n"
      "  -h, --help     Print help\n  -V, --version  Print version\n",
      kAgentAbout, kAgentProgramName, kHelpDaemon, kHelpProbe);
}

std::string daemon_help() {
  return fmt::format("{}\n\nUsage: {} daemon <PIPE>\n\nArguments:\n  <PIPE>  {}\n\nOptions:\n  -h, --help  Print help\n",
                     kHelpDaemon, kAgentProgramName, kHelpPipe);
}

std::string probe_help() {
  return fmt::format("{}\n\nUsage: {} probe\n\nOptions:\n  -h, --help  Print help\n", kHelpProbe, kAgentProgramName);
}

AgentCliExit refuse(std::string_view message, std::string_view usage) {
  return AgentCliExit{kExitUsage, {},
                      fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message, usage)};
}

bool is_help(std::string_view arg) { return arg == "-h" || arg == "--help"; }
bool looks_like_option(std::string_view arg) { return arg.size() > 1 && arg.front() == '-'; }

std::string top_usage() { return fmt::format("{} [COMMAND]", kAgentProgramName); }
std::string daemon_usage() { return fmt::format("{} daemon <PIPE>", kAgentProgramName); }
std::string probe_usage() { return fmt::format("{} probe", kAgentProgramName); }

std::variant<AgentArgs, AgentCliExit> parse_daemon(std::span<const std::string> rest) {
  std::optional<std::string> pipe;
  for (const auto& arg : rest) {
    if (is_help(arg)) return AgentCliExit{0, daemon_help(), {}};
  }
  for (const auto& arg : rest) {
    if (looks_like_option(arg)) return refuse(fmt::format("unexpected argument '{}' found", arg), daemon_usage());
    if (pipe) return refuse(fmt::format("unexpected argument '{}' found", arg), daemon_usage());
    pipe = arg;
  }
  if (!pipe) {
    return refuse("the following required arguments were not provided:\n  <PIPE>", daemon_usage());
  }
  return AgentArgs{AgentArgs::Mode::Daemon, pipe};
}

std::variant<AgentArgs, AgentCliExit> parse_probe(std::span<const std::string> rest) {
  for (const auto& arg : rest) {
    if (is_help(arg)) return AgentCliExit{0, probe_help(), {}};
  }
  if (!rest.empty()) return refuse(fmt::format("unexpected argument '{}' found", rest.front()), probe_usage());
  return AgentArgs{AgentArgs::Mode::Probe, std::nullopt};
}

std::string verdict(const std::vector<EncoderCandidateReport>& reports) {
  const auto first = std::find_if(reports.begin(), reports.end(), [](const auto& r) { return r.usable; });
  if (first == reports.end()) {
    return "VERDICT: ERROR - no encoder opened at all (not even software). The host cannot encode video on this "
           "machine; see details above.";
  }
  if (first->hardware) {
    return fmt::format("VERDICT: HARDWARE - this host would encode with {0} (hardware). Viewer should show \"{0} "
                       "(hardware)\".",
                       first->name);
  }
  const bool hardware_compiled =
      std::any_of(reports.begin(), reports.end(), [](const auto& r) { return r.hardware && r.compiled; });
  if (hardware_compiled) {
    return fmt::format(
        "VERDICT: SOFTWARE - hardware encoders exist in the build but none opened on this machine (see detail "
        "above: too-old GPU / missing driver / unsupported params). Falling back to {} (software) is correct given "
        "that. If you expected HW here, check the GPU + driver.",
        first->name);
  }
  return fmt::format(
      "VERDICT: SOFTWARE - no hardware H.264 encoder is compiled into this build, so {} (software) is "
      "correct/expected here.",
      first->name);
}

}  // namespace

std::variant<AgentArgs, AgentCliExit> parse_agent_args(std::span<const std::string> args) {
  if (args.empty()) return AgentArgs{};
  const std::string_view first = args.front();
  if (is_help(first)) return AgentCliExit{0, top_help(), {}};
  if (first == "-V" || first == "--version") {
    return AgentCliExit{0, fmt::format("{} {}\n", kAgentProgramName, kProductVersion), {}};
  }
  if (first == "daemon") return parse_daemon(args.subspan(1));
  if (first == "probe") return parse_probe(args.subspan(1));
  if (looks_like_option(first)) return refuse(fmt::format("unexpected argument '{}' found", first), top_usage());
  return refuse(fmt::format("unrecognized subcommand '{}'", first), top_usage());
}

std::string resolve_pipe_path(const AgentArgs& args) {
  if (!args.pipe) return std::string(ipc::kAgentPipeName);
  const std::string& value = *args.pipe;
  const std::string_view view(value);
  if (view.size() >= kPipePrefixBytes && (view.starts_with(kLocalPipePrefix) || view.starts_with(kLocalPipePrefixAlt))) {
    return value;
  }
  return fmt::format("{}{}", kLocalPipePrefix, value);
}

std::vector<EncoderCandidateReport> probe_encoders() {
  std::vector<EncoderCandidateReport> reports;
  for (auto& row : codec::probe_encoder_candidates()) {
    reports.push_back({std::move(row.backend), row.hardware, row.compiled_in, row.opened, std::move(row.detail)});
  }
  return reports;
}

std::string probe_report(const std::vector<EncoderCandidateReport>& reports) {
  std::string out = "Brimvale encoder probe (candidate order = preference):\n\n";
  out += fmt::format("  {:<20} {:<10} {:<8} detail\n", "encoder", "kind", "usable");
  out += fmt::format("  {} {} {} {}\n", std::string(20, '-'), std::string(10, '-'), std::string(8, '-'),
                     std::string(40, '-'));
  for (const auto& r : reports) {
    out += fmt::format("  {:<20} {:<10} {:<8} {}\n", r.name, r.hardware ? "hardware" : "software",
                       r.usable ? "YES" : "no", r.detail);
  }
  out += "\n" + verdict(reports) + "\n";
  return out;
}

std::optional<std::filesystem::path> agent_log_path(const platform::Folders& folders, uid_t uid) {
  std::optional<std::filesystem::path> dir;
  if (uid == kServiceAccountUid) {
    dir = folders.product_data_dir();
  } else {
    std::string name;
    try {
      name = platform::session_user_of(uid, "").name;
    } catch (const std::exception&) {
      // An account without a name: its folder is named by the uid.
    }
    dir = folders.account_log_dir(name, uid);
  }
  if (!dir) return std::nullopt;
  return *dir / platform::kAgentLogFileName;
}

void init_agent_logging(const platform::Host& host) {
  log::Outputs outputs;
  outputs.console = true;
  outputs.console_colour = log::Colour::Always;
  try {
    if (const auto path = agent_log_path(host.folders(), ::geteuid())) {
      outputs.file = log::open_rolling_log(*path, kAgentLogBaseName, rolling_log::kProgramLogLimits);
    }
  } catch (const std::exception&) {
    // Without the file the agent logs to standard output only, as designed.
  }
  log::install(log::Filter::from_variables(platform::log_variables(host.environment()), kAgentDefaultLogFilter),
               std::move(outputs));
}

DisplayHostOptions agent_display_host_options(const platform::Host& host, std::shared_ptr<path_check::SafeRoot> safe_root,
                                              std::shared_ptr<const ProcessFlags> process) {
  const platform::SessionTable* sessions = host.sessions();
  DisplayHostOptions options{.display = host.display(),
                             .safe_root = std::move(safe_root),
                             .process = std::move(process),
                             .pulse_server = host.environment().get("PULSE_SERVER"),
                             .registry = host.registry()};
  // The Host outlives the display host: its clock and command runner are shared, not owned.
  options.clock = std::shared_ptr<const platform::Clock>(std::shared_ptr<void>(), &host.clock());
  options.system_commands = std::shared_ptr<platform::CommandRunner>(std::shared_ptr<void>(), &host.commands());
  // What the agent starts for a viewer is the console user's, never the agent's (which may be
  // the service's account) and never on a session bus of its own.
  options.controls.commands = platform::console_user_commands(*sessions);
  options.controls.session_desktop = [sessions] { return platform::console_desktop(*sessions); };
  options.idd_enabled = [&host] { return capture::idd_enabled(host); };
  // The secure desktop is the console's greeter, or its session while the screen is locked.
  options.input_desktop_name = [sessions] { return platform::console_input_desktop(*sessions); };
  options.sessions = sessions;
  // Its main runs the watch that gives local input back if the agent ends while blocking it.
  options.input_restore_watch = kOwnProgram;
  return options;
}

int agent_process_main(const platform::Host& host, std::span<const std::string> args, std::ostream& out,
                       std::ostream& err, const AgentMainHooks& hooks) {
  // Declared before the runtime: its threads outlive every task that hands them file work.
  file_ops::FileAccess files;
  std::unique_ptr<runtime::Runtime> rt;
  try {
    rt = std::make_unique<runtime::Runtime>(std::max(1u, std::thread::hardware_concurrency()));
  } catch (const std::exception& e) {
    err << "Failed building the Runtime: " << describe(e) << std::endl;
    return kExitNoRuntime;
  }
  init_agent_logging(host);

  const auto parsed = parse_agent_args(args);
  if (const auto* exit = std::get_if<AgentCliExit>(&parsed)) {
    out << exit->out << std::flush;
    err << exit->err << std::flush;
    return exit->status;
  }
  const auto& agent_args = std::get<AgentArgs>(parsed);
  if (agent_args.mode == AgentArgs::Mode::Probe) {
    out << probe_report(hooks.probe()) << std::flush;
    return 0;
  }

  DaemonOptions options{.endpoint = ServiceEndpoint{host.pipes(), kServiceAccountUid, {}}};
  options.pipe_path = resolve_pipe_path(agent_args);
  options.session_id = current_session_id();
  // One safe root per process: file operations and clipboard file lists share it.
  options.safe_root = std::make_shared<path_check::SafeRoot>(host.environment());
  options.host = hooks.make_host
                     ? hooks.make_host(host.environment())
                     : std::make_shared<DisplayHost>(agent_display_host_options(host, options.safe_root, options.process));
  options.environment = host.environment();
  options.pool = &rt->blocking_pool();
  try {
    files = file_ops::file_access_for(file_ops::console_file_user(*host.sessions()), host.environment());
  } catch (const std::exception& e) {
    // No file operation may run with the service's rights for a logged-on user.
    print_error_report(err, Error("file operations as the console user", std::current_exception()));
    err << std::flush;
    return kExitDaemonFailed;
  }
  options.file_pool = files.pool.get();
  options.file_environment = files.environment;
  BV_LOG_INFO(kAgentLogTarget, "brimvale-capture-agent starting", log::display("pipe", options.pipe_path));
  try {
    rt->block_on(run_daemon(std::move(options)));
  } catch (const std::exception& e) {
    out << std::flush;
    print_error_report(err, e);
    err << std::flush;
    return kExitDaemonFailed;
  }
  return 0;
}

}  // namespace brimvale::capture_agent
