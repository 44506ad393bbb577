#pragma once
// The desk-app supervisor: every 5 s (the first tick 5 s after its start) it makes sure that
// brimvale-desk runs in the active console session. It starts one with `--tray` when none
// runs there, and ends and restarts one whose process was created before this service
// instance started (an old desk left from before an update); a desk created at or after that
// moment is left alone. It looks at the console session only, keeps no memory between ticks
// but the service start and the desk's path, and records each desk it starts for the ui
// pipe's peer policy until that process has been reaped.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brimvale/platform/process_launcher.hpp"
#include "brimvale/platform/sessions.hpp"
#include "brimvale/runtime/watch.hpp"
#include "win/pipe/peer_policy.hpp"
#include "win/spawn/agent_supervisor.hpp"

namespace brimvale::platform {
class Host;
}

namespace brimvale::host_service::win {

inline constexpr std::string_view kDeskSupervisorLogTarget = "brimvale_host_service::win::brimvale_desk_supervisor";
// The desk's program beside the service's own.
inline constexpr std::string_view kDeskProgram = "brimvale-desk";
inline constexpr std::chrono::seconds kDeskSupervisorInterval{5};
// Between ending a stale desk and starting its successor.
inline constexpr std::chrono::milliseconds kDeskRestartPause{500};

// One process as a scan sees it.
struct DeskProcessEntry {
  std::uint32_t pid = 0;
  // The file name of its program in ASCII lower case; none when it cannot be read.
  std::optional<std::string> name;
  platform::SessionId session = 0;
};

// The machine's processes, as far as the supervisor needs them. Times are in the table's own
// ticks (on Linux, clock ticks since boot). One supervisor uses a table at a time.
class DeskProcessTable {
 public:
  virtual ~DeskProcessTable() = default;
  // Every process, in the system's order; a process named `target_name` is held (on Linux by
  // a pidfd) until the next scan, so that what the tick reads and ends is that process even if
  // its id is reused. Throws Error when the processes cannot be listed.
  virtual std::vector<DeskProcessEntry> scan(std::string_view target_name) = 0;
  // The creation time of a process the last scan held; none when it cannot be read (gone).
  virtual std::optional<std::uint64_t> creation_time(std::uint32_t pid) = 0;
  // Ends a process the last scan held. Throws Error "OpenProcess({pid}, PROCESS_TERMINATE): {}"
  // when it was not held, "TerminateProcess({pid}): {}" when it could not be ended.
  virtual void terminate(std::uint32_t pid) = 0;
  // The time now, in the table's ticks.
  virtual std::uint64_t now() = 0;
  // Seconds since the Unix epoch of a time in the table's ticks (0 before 1970).
  virtual std::uint64_t epoch_seconds(std::uint64_t ticks) = 0;
};

// The /proc table: name from /proc/<pid>/exe; session the one a desk recorded in `started` was
// started in, else the process's logind session; creation time `starttime` of
// /proc/<pid>/stat; terminate SIGKILL through the pidfd taken by the scan.
std::unique_ptr<DeskProcessTable> proc_desk_process_table(std::shared_ptr<const pipe::StartedProcesses> started);

// Starts the desk in a session: the process it started, or Error.
using SpawnDesk = std::function<platform::SpawnedProcess(platform::SessionId session, const std::filesystem::path& desk)>;

struct DeskSupervisorEnv {
  // The session table (and, for the default spawn, the launcher). Must outlive the task.
  const platform::Host* host = nullptr;
  // The service's own program (the desk is looked for beside it); empty: current_exe.
  std::function<std::filesystem::path()> own_exe;
  // Where each started desk is recorded; none: not recorded.
  std::shared_ptr<pipe::StartedProcesses> started;
  // none: proc_desk_process_table(started).
  std::shared_ptr<DeskProcessTable> processes;
  runtime::SleepFor sleep = runtime::steady_sleep;
  // The start of this service instance in the table's ticks; none: the table's now() when the
  // supervisor starts.
  std::optional<std::uint64_t> service_start;
  // none: spawn_brimvale_desk_in_session on `host`.
  SpawnDesk spawn_desk;
};

// The file name the scan compares with: the desk program's, in ASCII lower case;
// "brimvale-desk" when the path has none.
std::string desk_target_name(const std::filesystem::path& desk);

// Runs until the shutdown watch changes (or its sender is gone); returns at once, logging a
// WARN, when the desk program is not beside the service. Never throws for a failed tick.
boost::asio::awaitable<void> supervise_desk_app(runtime::WatchReceiver<bool> shutdown, DeskSupervisorEnv env);

}  // namespace brimvale::host_service::win
