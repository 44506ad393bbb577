#pragma once
// Starting the service's companion programs in an interactive session as the user logged on
// there (the capture agent, the clip bridge, the desk app), or as a plain child of the service
// (the capture agent of a foreground debug run), and waiting for a started program's end.
//
// Every launch is an argv vector with an explicit environment (the session user's environment
// block, never the service's, for a user launch) and only the standard streams (all /dev/null); the
// program's path comes from the service's own folder and no argument comes from a peer.
// Except wait_for_exit, each call is a short blocking call on the caller's thread that keeps
// no state; the caller owns the process handle it returns.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brimvale/platform/process_launcher.hpp"
#include "brimvale/platform/sessions.hpp"

namespace brimvale::platform {
class Host;
}

namespace brimvale::host_service::win::spawn {

using platform::SessionId;
using platform::SpawnedProcess;

inline constexpr std::string_view kSpawnLogTarget = "brimvale_host_service::win::spawn";
// The desktop a user launch starts its program on.
inline constexpr std::string_view kUserDesktop = "winsta0\\default";
// The clip bridge's one machine-wide pipe.
inline constexpr std::string_view kClipBridgePipe = R"(\\.\pipe\brimvale-host-clip-bridge)";

// Runs with the started process's id before it runs its program (LaunchRequest::before_start):
// where a supervisor records the process for the pipes' peer checks.
using BeforeStart = std::function<void(pid_t)>;

// The session to launch into: the console session whenever one is attached (whether or not
// anybody is logged on there), else the first active session in the table's order; none
// when there is neither. Throws Error "WTSEnumerateSessionsW: {}" when the table cannot be
// read.
std::optional<SessionId> find_interactive_session(const platform::SessionTable& sessions);

// The capture agent as the session's user: its path alone, no argument. INFO "spawned agent
// (WTS session)". Throws Error "WTSQueryUserToken({session}): {why} (need SE_TCB_NAME — run
// service as SYSTEM, not as a user)" when nobody is logged on there, "CreateProcessAsUserW:
// {why}" when the start fails.
SpawnedProcess spawn_agent_in_session(const platform::Host& host, const std::filesystem::path& agent,
                                      SessionId session, const BeforeStart& before_start = {});
// The clip bridge as the session's user: `daemon` and the clip-bridge pipe. INFO "spawned
// brimvale-clip-bridge (WTS session, user-token)". Errors as the agent's, the first prefixed
// "spawn_clip_bridge_in_session: ", the second "CreateProcessAsUserW (brimvale-clip-bridge): ".
SpawnedProcess spawn_clip_bridge_in_session(const platform::Host& host, const std::filesystem::path& bridge,
                                            SessionId session);
// The desk app as the session's user with `--tray`; the caller owns its handle. Every error is
// wrapped as "spawn brimvale-desk in session {session}: {error}".
SpawnedProcess spawn_brimvale_desk_in_session(const platform::Host& host, SessionId session,
                                              const std::filesystem::path& desk);
// The environment every program started for the session's user gets: the user's environment
// block (platform::user_environment_block: the user's own variables and the session's), with
// the machine's stand-in settings the service runs with (platform::machine_settings: its pipes'
// run folder, program data, registry), so that the program reaches the service's machine.
// Throws Error when nobody is logged on in the session.
platform::Environment session_user_environment(const platform::Host& host, const platform::SessionInfo& session);
// What a program with the service's rights needs to reach the session's X display: the display
// (platform::session_graphics) and, where the session's programs name a trusted authority file,
// the service's own copy of the bytes that were checked, in its run folder (mode 0600), so that
// the session's user cannot swap what the program opens. `authority` is empty when there is
// none or the copy cannot be written (WARN "could not hand the session's X authority on").
struct SessionDisplayAccess {
  std::string display;
  std::optional<std::filesystem::path> authority;
  // The session's own authority file, for the log.
  std::optional<std::filesystem::path> source;
};
SessionDisplayAccess session_display_access(const platform::Host& host, const platform::SessionInfo& session);
// DISPLAY and XAUTHORITY for a program started into the session, from `access`; none when the
// session has no display, and no XAUTHORITY when no authority could be handed on.
std::vector<std::pair<std::string, std::string>> display_overrides(const SessionDisplayAccess& access);

// Where a program started into `session` goes to belong to it, as the session's own programs
// do: the session's scope (platform::session_scope_cgroups); empty when the session has none
// or cannot be read.
std::vector<std::filesystem::path> session_scope(const platform::SessionTable& sessions, SessionId session);
// The capture agent as a child of the service, with the service's environment. INFO
// "spawned agent (local mode)". Throws Error "CreateProcessW: {why}".
SpawnedProcess spawn_agent_local(const platform::Host& host, const std::filesystem::path& agent,
                                 const BeforeStart& before_start = {});

// The profile folder of the user logged on in `session` (USERPROFILE of the user's own
// environment). Throws Error "WTSQueryUserToken({session}): {why}" when nobody is logged on,
// "USERPROFILE not in user env block" when the user has no non-empty profile entry.
std::string session_user_profile(const platform::SessionTable& sessions, SessionId session);

// Waits, without blocking the executor, until `process` ends; its exit code, none when it
// cannot be read (ended by a signal, reaped elsewhere). Waits on its own duplicate of the
// process handle, so the caller may abandon the wait and close its handle. DEBUG "agent
// process exited". Never throws but a cancellation.
boost::asio::awaitable<std::optional<std::uint32_t>> wait_for_exit(const SpawnedProcess& process);

// An optional exit code as log lines show it: "Some(3)", "None".
std::string exit_code_text(const std::optional<std::uint32_t>& code);

}  // namespace brimvale::host_service::win::spawn
