#include "win/spawn/agent_supervisor.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <exception>
#include <optional>
#include <variant>

#include "brimvale/base/error.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/folder_lockdown.hpp"
#include "brimvale/platform/host.hpp"
#include "brimvale/runtime/supervisor.hpp"
#include "win/service_install.hpp"
#include "win/spawn/session_launch.hpp"
#include "win/spawn/sibling_exe.hpp"
#include "win/spawn/system_launch.hpp"

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace brimvale::host_service::win::spawn {
namespace {

// What one launch gave.
struct AgentNoSession {};
using AgentLaunch = std::variant<SpawnedProcess, AgentNoSession, std::exception_ptr>;

// How watching a running agent ended.
enum class AgentWatchEnd { Shutdown, Relaunch };

// Waits `delay` unless shutdown comes first: true when it came.
asio::awaitable<bool> supervisor_wait_or_shutdown(const AgentSupervisorEnv& env,
                                                  runtime::WatchReceiver<bool>& shutdown,
                                                  std::chrono::steady_clock::duration delay) {
  co_return !co_await runtime::until_shutdown(shutdown, env.sleep(delay));
}

asio::awaitable<std::optional<std::uint32_t>> supervisor_exit_branch(const SpawnedProcess* agent) {
  co_return co_await wait_for_exit(*agent);
}

// Whether the console shows a logon screen (nobody logged on there, as in a greeter's session)
// in front of `spawned`, which is still there: how a display manager shows a locked session
// (light-locker hands its lock to LightDM's greeter). Nothing when the sessions cannot be read
// now (logind busy, a switch half done, the seat naming a session not readable yet): that tells
// nothing either way.
std::optional<bool> supervisor_logon_screen_over(const platform::SessionTable& sessions, SessionId console,
                                                 SessionId spawned) {
  try {
    const auto front = sessions.find(console);
    if (!front) return std::nullopt;
    const auto own = sessions.find(spawned);
    return !front->user && own && own->user;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Completes once the console belongs to a session other than `spawned` (a console reading
// "none", a switch in progress, leaves the agent alone). With `keep_under_logon_screen` (the
// user launch, which has no agent for a logon screen), a logon screen in front of the agent's
// session leaves it alone too: the session is locked, not left, and the viewer keeps it.
asio::awaitable<void> supervisor_console_branch(const AgentSupervisorEnv& env, SessionId spawned, std::uint32_t pid,
                                                bool keep_under_logon_screen) {
  for (;;) {
    co_await env.sleep(kAgentConsoleCheckPeriod);
    const SessionId console = env.host->sessions()->active_console_session();
    if (console == platform::kNoConsoleSession || console == spawned) continue;
    if (keep_under_logon_screen) {
      // An unreadable front is looked at again at the next period rather than taken as a move.
      const auto logon_screen = supervisor_logon_screen_over(*env.host->sessions(), console, spawned);
      if (!logon_screen || *logon_screen) continue;
    }
    BV_LOG_INFO(kSpawnLogTarget,
                "active console session changed (fast user switch); terminating agent to respawn into new session",
                log::field("pid", pid), log::field("spawned", spawned));
    co_return;
  }
}

// Forgets an agent that has ended, so that its rights on the pipes end with it.
void supervisor_forget(const AgentSupervisorEnv& env, const SpawnedProcess& agent) {
  if (env.started) env.started->remove_agent(static_cast<std::int32_t>(agent.pid));
}

// Ends the agent: asks it to stop and gives it kAgentStopGrace to finish its cleanup, then
// kills it; waits the pause (not cut short), forgets it and closes its handle.
asio::awaitable<void> supervisor_end_agent(const AgentSupervisorEnv& env, SpawnedProcess& agent) {
  if (agent.process.request_stop()) {  // an agent that already ended is just closed
    auto ended = co_await (supervisor_exit_branch(&agent) || env.sleep(kAgentStopGrace));
    if (ended.index() == 1) {
      BV_LOG_WARN(kSpawnLogTarget, "agent did not stop within its grace; killing it", log::field("pid", agent.pid));
      (void)agent.process.terminate();
    }
  }
  co_await env.sleep(kAgentTerminatePause);
  supervisor_forget(env, agent);
  agent.process.close();
}

// The agent's exit (with its code) or, when it runs in a known session, the console's move to
// another session (the monostate).
asio::awaitable<std::variant<std::optional<std::uint32_t>, std::monostate>> supervisor_exit_or_console(
    const AgentSupervisorEnv& env, const SpawnedProcess& agent, std::optional<SessionId> spawned_session,
    SpawnMode mode) {
  if (!spawned_session) co_return co_await supervisor_exit_branch(&agent);
  co_return co_await (supervisor_exit_branch(&agent) ||
                      supervisor_console_branch(env, *spawned_session, agent.pid, mode == SpawnMode::WtsSession));
}

// Watches a running agent until it exits, the console moves to another session, or shutdown.
asio::awaitable<AgentWatchEnd> supervisor_watch_agent(const AgentSupervisorEnv& env,
                                                      runtime::WatchReceiver<bool>& shutdown, SpawnedProcess agent,
                                                      std::optional<SessionId> spawned_session, SpawnMode mode) {
  std::variant<std::monostate, std::optional<std::uint32_t>, std::monostate> which;
  // The exit wait ends quietly when stopped: the stop is thrown after it.
  const auto ended = co_await runtime::until_shutdown(
      shutdown, runtime::throw_when_stopped(supervisor_exit_or_console(env, agent, spawned_session, mode)));
  if (ended && ended->index() == 0) {
    which.emplace<1>(std::get<0>(*ended));
  } else if (ended) {
    which.emplace<2>();
  }
  switch (which.index()) {
    case 0:
      BV_LOG_INFO(kSpawnLogTarget, "shutdown — terminating agent", log::field("pid", agent.pid));
      co_await supervisor_end_agent(env, agent);
      co_return AgentWatchEnd::Shutdown;
    case 1: {
      BV_LOG_INFO(kSpawnLogTarget, "agent exited; will respawn", log::field("pid", agent.pid),
                  log::display("exit_code", exit_code_text(std::get<1>(which))));
      supervisor_forget(env, agent);
      const bool stopping = co_await supervisor_wait_or_shutdown(env, shutdown, kAgentRestartDelay);
      agent.process.close();
      co_return stopping ? AgentWatchEnd::Shutdown : AgentWatchEnd::Relaunch;
    }
    default:
      co_await supervisor_end_agent(env, agent);
      co_return AgentWatchEnd::Relaunch;
  }
}

// The console session as the table has it; nothing when it cannot be read (it went away
// meanwhile: the console check replaces the agent).
std::optional<platform::SessionInfo> supervisor_session(const platform::SessionTable& sessions, SessionId session) {
  try {
    return sessions.find(session);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The broker launch: the service's own rights in the console session, pointed at the
// logged-on user's profile when there is one, with the session's variables. The launch handle
// is kept as the agent's handle, so an agent that was started is always watched.
AgentLaunch supervisor_launch_broker(const AgentSupervisorEnv& env, const std::filesystem::path& agent_path,
                                     std::optional<SessionId>& spawned_session, const BeforeStart& record) {
  const SessionId console = env.host->sessions()->active_console_session();
  if (console == platform::kNoConsoleSession) return AgentNoSession{};
  spawned_session = console;
  BV_LOG_INFO(kSpawnLogTarget, "starting agent as SYSTEM in console session", log::field("session_id", console),
              log::display("path", agent_path.string()));
  const std::vector<std::string> args{"daemon", std::string(kAgentPipe)};
  EnvOverrides overrides;
  try {
    const std::string home = session_user_profile(*env.host->sessions(), console);
    BV_LOG_INFO(kSpawnLogTarget, "injecting HOST_FILE_SAFE_ROOT + USERPROFILE for agent",
                log::field("session_id", console), log::field("home", home));
    overrides = {{"HOST_FILE_SAFE_ROOT", home}, {"USERPROFILE", home}};
  } catch (const std::exception&) {
    BV_LOG_INFO(kSpawnLogTarget, "no interactive user; agent will use SYSTEM env safe-root + home",
                log::field("session_id", console));
  }
  // The session's desktop, bus, sound server and language are reached only through the values
  // its own programs use: a service started outside the session has none of them.
  const auto session = supervisor_session(*env.host->sessions(), console);
  const auto access = session ? session_display_access(*env.host, *session) : SessionDisplayAccess{};
  if (session) {
    for (const std::string& entry : platform::session_variables(*session).entries()) {
      const auto eq = entry.find('=');
      const std::string name = entry.substr(0, eq);
      if (name != "DISPLAY" && name != "XAUTHORITY") overrides.emplace_back(name, entry.substr(eq + 1));
    }
  }
  if (!access.display.empty()) {
    const auto display = display_overrides(access);
    overrides.insert(overrides.end(), display.begin(), display.end());
    BV_LOG_INFO(kSpawnLogTarget, "giving agent the session's display", log::field("session_id", console),
                log::field("display", access.display),
                log::field("authority", access.source ? access.source->string() : std::string("none")));
  } else {
    BV_LOG_WARN(kSpawnLogTarget, "console session has no X display; agent will have nothing to capture",
                log::field("session_id", console));
  }
  try {
    auto spawned = spawn_dispatcher_with_args(*env.host, agent_path, console, DesktopTarget::Default, args,
                                              std::nullopt, overrides, record);
    BV_LOG_INFO(kSpawnLogTarget, "spawned agent (winlogon SYSTEM-token broker)", log::field("pid", spawned.pid),
                log::field("session", console));
    return spawned;
  } catch (...) {
    rethrow_with_context("spawn_dispatcher_with_args (brimvale-capture-agent into winlogon Default)");
  }
}

// The user launch: the agent as the user of the interactive session, whose log folder of its
// own the service prepares first (the agent cannot make one in the service's program data).
AgentLaunch supervisor_launch_as_user(const AgentSupervisorEnv& env, const std::filesystem::path& agent_path,
                                      std::optional<SessionId>& spawned_session, const BeforeStart& record) {
  const auto session = find_interactive_session(*env.host->sessions());
  if (!session) return AgentNoSession{};
  spawned_session = *session;
  if (const auto info = supervisor_session(*env.host->sessions(), *session); info && info->user) {
    try {
      platform::prepare_account_log_dir(env.host->folders(), info->user->name, info->user->uid, info->user->gid);
    } catch (const std::exception& e) {
      BV_LOG_WARN(kSpawnLogTarget, "could not prepare the agent's log folder for the session's user; it will log to nothing",
                  log::field("session", *session), log::error_field("error", e));
    }
  }
  return spawn_agent_in_session(*env.host, agent_path, *session, record);
}

// The session a debug run's agent works in: the service's own, else the console's.
SessionId supervisor_local_session(const platform::SessionTable& sessions) {
  if (const auto own = platform::session_of_process(::getpid())) return *own;
  return sessions.active_console_session();
}

AgentLaunch supervisor_launch(SpawnMode mode, const AgentSupervisorEnv& env, const std::filesystem::path& agent_path,
                              std::optional<SessionId>& spawned_session) {
  // The agent is recorded, with the session it is started in (chosen by then), before it
  // runs: its first connection is admitted by what the service knows of it.
  std::optional<pid_t> recorded;
  std::optional<SessionId> local_session;
  BeforeStart record;
  if (env.started) {
    record = [&](pid_t pid) {
      const SessionId session = spawned_session.value_or(local_session.value_or(platform::kNoConsoleSession));
      env.started->add_agent(static_cast<std::int32_t>(pid), session);
      recorded = pid;
    };
  }
  try {
    switch (mode) {
      case SpawnMode::Local:
        local_session = supervisor_local_session(*env.host->sessions());
        return spawn_agent_local(*env.host, agent_path, record);
      case SpawnMode::WtsSession:
        return supervisor_launch_as_user(env, agent_path, spawned_session, record);
      case SpawnMode::CaptureAgentBroker:
        return supervisor_launch_broker(env, agent_path, spawned_session, record);
      case SpawnMode::Disabled:
        break;
    }
    throw Error("supervise_agent called with Disabled mode");
  } catch (...) {
    if (recorded) env.started->remove_agent(static_cast<std::int32_t>(*recorded));
    return std::current_exception();
  }
}

}  // namespace

std::chrono::seconds next_agent_backoff(std::chrono::seconds backoff) {
  return std::min(backoff * 2, kAgentSpawnBackoffMax);
}

asio::awaitable<void> supervise_agent(SpawnMode mode, runtime::WatchReceiver<bool> shutdown, AgentSupervisorEnv env) {
  if (mode == SpawnMode::Disabled) throw Error("supervise_agent called with Disabled mode");
  const auto own_exe = env.own_exe ? env.own_exe : std::function<std::filesystem::path()>(current_exe);
  const std::filesystem::path agent_path = sibling_exe_path(kAgentProgram, own_exe);
  BV_LOG_INFO(kSpawnLogTarget, "agent supervisor started", log::display("path", agent_path.string()),
              log::display("mode", mode));
  auto backoff = kAgentSpawnBackoffStart;

  for (;;) {
    if (runtime::shutdown_requested(shutdown)) co_return;
    std::optional<SessionId> spawned_session;
    AgentLaunch launch = supervisor_launch(mode, env, agent_path, spawned_session);

    if (std::holds_alternative<AgentNoSession>(launch)) {
      if (co_await supervisor_wait_or_shutdown(env, shutdown, kAgentNoSessionRetryDelay)) co_return;
      continue;
    }
    if (auto* failure = std::get_if<std::exception_ptr>(&launch)) {
      BV_LOG_WARN(kSpawnLogTarget, "failed to spawn agent", log::error_field("error", *failure),
                  log::field("backoff_secs", backoff.count()));
      if (co_await supervisor_wait_or_shutdown(env, shutdown, backoff)) co_return;
      backoff = next_agent_backoff(backoff);
      continue;
    }

    backoff = kAgentSpawnBackoffStart;
    auto end = co_await supervisor_watch_agent(env, shutdown, std::move(std::get<SpawnedProcess>(launch)),
                                               spawned_session, mode);
    if (end == AgentWatchEnd::Shutdown) co_return;
  }
}

}  // namespace brimvale::host_service::win::spawn
