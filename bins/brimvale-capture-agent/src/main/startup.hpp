#pragma once
// The process entry of brimvale-capture-agent: the async runtime, logging (standard output
// with colour, and the rolling log file), the command line, then either the daemon run on
// the service's agent pipe or the encoder probe report.
//
// Exit codes: 0 success (probe, help, version, a daemon run that ended well), 1 a failed
// daemon run ("Error: ..." on standard error), 2 a refused command line, 101 no runtime.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brimvale/platform/host.hpp"
#include "main/agent_host.hpp"
#include "main/display_host.hpp"

namespace brimvale::capture_agent {

inline constexpr std::string_view kAgentProgramName = "brimvale-capture-agent";
inline constexpr std::string_view kAgentAbout = "v51 capture-agent";
inline constexpr std::string_view kAgentLogBaseName = "brimvale-capture-agent";
inline constexpr std::string_view kAgentDefaultLogFilter = "info,gf_capture_agent=info,brimvale_capture=info";
inline constexpr int kExitDaemonFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNoRuntime = 101;

// The parsed command line: the daemon run (on `pipe` when `daemon` named one) or the probe.
struct AgentArgs {
  enum class Mode { Daemon, Probe };
  Mode mode = Mode::Daemon;
  std::optional<std::string> pipe;  // the PIPE of `daemon`, as given
  bool operator==(const AgentArgs&) const = default;
};

// A command line that ends in the parser: text for standard output (status 0) or standard
// error (kExitUsage).
struct AgentCliExit {
  int status = 0;
  std::string out;
  std::string err;
};

// Parses the arguments after the program name. Pure.
std::variant<AgentArgs, AgentCliExit> parse_agent_args(std::span<const std::string> args);

// The pipe the daemon opens: the service's agent pipe without `daemon`; the PIPE value as it
// is when it is at least nine bytes and begins with `\\.\pipe\` or `\\?\pipe\` (letter case
// included), else `\\.\pipe\` followed by the value.
std::string resolve_pipe_path(const AgentArgs& args);

// One H.264 encoder candidate as the probe found it.
struct EncoderCandidateReport {
  std::string name;
  bool hardware = false;
  bool compiled = false;
  bool usable = false;
  std::string detail;
};
using EncoderProbe = std::function<std::vector<EncoderCandidateReport>()>;

// The encoder candidates in preference order, each opened once as the capture loop would
// open it (libs/codec); never fails.
std::vector<EncoderCandidateReport> probe_encoders();

// The probe report: title, table and verdict, each line ended by a line feed.
std::string probe_report(const std::vector<EncoderCandidateReport>& reports);

// <program data>/Brimvale/brimvale-capture-agent.log for the agent of the service's account;
// for an agent that runs as a session's user, the file of that name in the account's log
// folder, which the service prepares for it (platform::Folders::account_log_dir): the
// service's own folder is not the user's to write. Nullopt when program data is unknown.
// `uid` is the agent's account.
std::optional<std::filesystem::path> agent_log_path(const platform::Folders& folders, uid_t uid);

// Installs the agent's logging: the filter of the log variable of the host's environment when
// it parses, else kAgentDefaultLogFilter; standard output always coloured, and the log file of
// the host's folders when it opens (silently without it). A second installation is dropped
// silently.
void init_agent_logging(const platform::Host& host);

// The program's display host over the machine: the session's display (Host::display), its
// audio (PULSE_SERVER), the registry's version values, the Host's clock and command runner,
// GF_ENABLE_IDD (capture::idd_enabled), the input desktop and the workstation lock of the
// console session in the host's session table. `host` must outlive the display host.
DisplayHostOptions agent_display_host_options(const platform::Host& host, std::shared_ptr<path_check::SafeRoot> safe_root,
                                              std::shared_ptr<const ProcessFlags> process);

struct AgentMainHooks {
  EncoderProbe probe = probe_encoders;
  // The host seam of the daemon run, given the process's environment; empty: the session's
  // X display named by DISPLAY.
  std::function<std::shared_ptr<AgentHost>(const platform::Environment&)> make_host;
};

// The whole process: returns its exit code.
int agent_process_main(const platform::Host& host, std::span<const std::string> args, std::ostream& out,
                       std::ostream& err, const AgentMainHooks& hooks = {});

}  // namespace brimvale::capture_agent
