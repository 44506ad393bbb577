#pragma once
// The capture-agent supervisor: keeps one capture agent running in the interactive session
// for the life of the service. It picks the session, starts the agent there the way the
// spawn mode says, starts it again 500 ms after it exits, retries failed launches with a
// back-off (1 s doubling to 30 s, back to 1 s after a launch that worked), replaces it when
// another session takes the console, and ends it at shutdown. It never talks to the agent:
// the agent connects to the agent pipe by itself, which admits it because the supervisor
// recorded it, with its session, before it ran.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "brimvale/runtime/clock.hpp"
#include "brimvale/runtime/watch.hpp"
#include "win/pipe/peer_policy.hpp"
#include "win/spawn_mode.hpp"

namespace brimvale::platform {
class Host;
}

namespace brimvale::host_service::win::spawn {

// The agent's program beside the service's own.
inline constexpr std::string_view kAgentProgram = "brimvale-capture-agent";
// The agent pipe, named on the agent's command line in broker mode.
inline constexpr std::string_view kAgentPipe = R"(\\.\pipe\brimvale-host-agent)";

inline constexpr std::chrono::seconds kAgentSpawnBackoffStart{1};
inline constexpr std::chrono::seconds kAgentSpawnBackoffMax{30};
// The wait before looking again when no session can be chosen.
inline constexpr std::chrono::seconds kAgentNoSessionRetryDelay{5};
// How often the console session is compared with the agent's while the agent runs.
inline constexpr std::chrono::seconds kAgentConsoleCheckPeriod{1};
// The pause after the agent exited, before it is started again.
inline constexpr std::chrono::milliseconds kAgentRestartDelay{500};
// The pause after the agent was ended, before its handle is closed.
inline constexpr std::chrono::milliseconds kAgentTerminatePause{200};
// How long an agent asked to stop may take to finish its cleanup (local input given back,
// display modes and wallpaper restored) before it is killed. Within the service's 3-second
// join of the supervisor at shutdown.
inline constexpr std::chrono::milliseconds kAgentStopGrace{2000};

// Waits `delay` and completes; cancellable. The service's is a steady timer; tests give a
// virtual clock.
using SupervisorSleep = runtime::SleepFor;

// What the supervisor uses besides its mode and the shutdown watch.
struct AgentSupervisorEnv {
  // The sessions, the launcher and the service's environment. Must outlive the task.
  const platform::Host* host = nullptr;
  // The service's own program (the agent is looked for beside it); empty: current_exe.
  std::function<std::filesystem::path()> own_exe;
  SupervisorSleep sleep = runtime::steady_sleep;
  // Where each agent is recorded, with its session, before it runs, and forgotten once it
  // has ended: the agent pipe admits the agents recorded here. None: not recorded.
  std::shared_ptr<pipe::StartedProcesses> started;
};

// The back-off after a failure that waited `backoff`: doubled, at most 30 s.
std::chrono::seconds next_agent_backoff(std::chrono::seconds backoff);

// Runs until the shutdown watch changes (or its sender is gone): returns then, ending a
// running agent first. Throws the sibling_exe_path error when the agent's program is not
// beside the service (no launch is tried), and Error "supervise_agent called with Disabled
// mode" for Disabled; never because of a failed launch or an agent that keeps exiting.
boost::asio::awaitable<void> supervise_agent(SpawnMode mode, runtime::WatchReceiver<bool> shutdown,
                                             AgentSupervisorEnv env);

}  // namespace brimvale::host_service::win::spawn
