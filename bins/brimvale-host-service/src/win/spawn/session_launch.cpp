#include "win/spawn/session_launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cctype>
#include <cerrno>
#include <exception>
#include <string>
#include <vector>

#include "brimvale/base/atomic_file.hpp"
#include "brimvale/base/error.hpp"
#include "brimvale/base/os_error.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/host.hpp"

namespace asio = boost::asio;

namespace brimvale::host_service::win::spawn {
namespace {

constexpr std::string_view kNeedTcbSuffix = " (need SE_TCB_NAME — run service as SYSTEM, not as a user)";

// A launch failure as the error texts show it: "<step>: <system message> (os error N)".
std::string session_launch_reason(const std::system_error& e) {
  const std::string what = e.what();
  // what() is "<step>: <generic message>"; the step stays, the message gets the code.
  const auto colon = what.find(": ");
  const std::string step = colon == std::string::npos ? what : what.substr(0, colon);
  return step + ": " + os_error_text(e.code().value());
}

// The session with the user logged on there (the user-token lookup); throws Error
// `prefix`"WTSQueryUserToken({session}): {why}" when there is none.
platform::SessionInfo session_launch_user(const platform::SessionTable& sessions, SessionId session,
                                          std::string_view prefix, bool need_tcb) {
  std::string reason;
  try {
    auto info = sessions.find(session);
    if (!info) {
      reason = "no such session";
    } else if (!info->user) {
      reason = "no user is logged on in the session";
    } else {
      return std::move(*info);
    }
  } catch (const std::exception& e) {
    reason = describe(e);
  }
  throw Error(std::string(prefix) + "WTSQueryUserToken(" + std::to_string(session) + "): " + reason +
              (need_tcb ? std::string(kNeedTcbSuffix) : std::string()));
}

// The common user-token launch: the user's environment block, the user desktop, no standard
// handles. `create_error` prefixes a failed start.
SpawnedProcess session_launch_as_user(const platform::Host& host, SessionId session,
                                      const std::filesystem::path& program, std::vector<std::string> args,
                                      std::string_view query_prefix, std::string_view create_error,
                                      const BeforeStart& before_start = {}) {
  const auto info = session_launch_user(*host.sessions(), session, query_prefix, true);
  platform::LaunchRequest request;
  request.program = program;
  request.args = std::move(args);
  request.environment = session_user_environment(host, info).entries();
  request.user = info.user;
  request.session = session;
  request.desktop = std::string(kUserDesktop);
  request.cgroups = platform::session_scope_cgroups(info);
  request.before_start = before_start;
  try {
    return host.process_launcher()->launch(request);
  } catch (const std::system_error& e) {
    throw Error(std::string(create_error) + session_launch_reason(e));
  }
}

}  // namespace

std::optional<SessionId> find_interactive_session(const platform::SessionTable& sessions) {
  const SessionId console = sessions.active_console_session();
  if (console != platform::kNoConsoleSession) {
    BV_LOG_DEBUG(kSpawnLogTarget, "found active console session", log::field("session", console));
    return console;
  }
  std::vector<platform::SessionInfo> listed;
  try {
    listed = sessions.sessions();
  } catch (const std::exception& e) {
    throw Error("WTSEnumerateSessionsW: " + describe(e));
  }
  for (const auto& s : listed) {
    if (s.id != platform::kServicesSession && s.active) {
      BV_LOG_DEBUG(kSpawnLogTarget, "found active RDP/user session", log::field("session", s.id));
      return s.id;
    }
  }
  BV_LOG_DEBUG(kSpawnLogTarget, "no active interactive session", log::field("enumerated", listed.size()));
  return std::nullopt;
}

SpawnedProcess spawn_agent_in_session(const platform::Host& host, const std::filesystem::path& agent,
                                      SessionId session, const BeforeStart& before_start) {
  auto spawned = session_launch_as_user(host, session, agent, {}, "", "CreateProcessAsUserW: ", before_start);
  BV_LOG_INFO(kSpawnLogTarget, "spawned agent (WTS session)", log::field("pid", spawned.pid),
              log::field("session", session));
  return spawned;
}

SpawnedProcess spawn_clip_bridge_in_session(const platform::Host& host, const std::filesystem::path& bridge,
                                            SessionId session) {
  auto spawned = session_launch_as_user(host, session, bridge, {"daemon", std::string(kClipBridgePipe)},
                                        "spawn_clip_bridge_in_session: ", "CreateProcessAsUserW (brimvale-clip-bridge): ");
  BV_LOG_INFO(kSpawnLogTarget, "spawned brimvale-clip-bridge (WTS session, user-token)",
              log::field("pid", spawned.pid), log::field("session", session),
              log::display("pipe", kClipBridgePipe));
  return spawned;
}

SpawnedProcess spawn_brimvale_desk_in_session(const platform::Host& host, SessionId session,
                                              const std::filesystem::path& desk) {
  try {
    auto spawned = session_launch_as_user(host, session, desk, {"--tray"}, "spawn_brimvale_desk_in_session: ",
                                          "CreateProcessAsUserW (brimvale-desk): ");
    BV_LOG_INFO(kSpawnLogTarget, "spawned brimvale-desk (WTS session, user-token, --tray)",
                log::field("pid", spawned.pid), log::field("session", session));
    return spawned;
  } catch (const std::exception& e) {
    throw Error("spawn brimvale-desk in session " + std::to_string(session) + ": " + describe(e));
  }
}

platform::Environment session_user_environment(const platform::Host& host, const platform::SessionInfo& session) {
  auto env = platform::user_environment_block(session);
  env.merge(platform::machine_settings(host));
  return env;
}

SessionDisplayAccess session_display_access(const platform::Host& host, const platform::SessionInfo& session) {
  const auto graphics = platform::session_graphics(session);
  SessionDisplayAccess access{graphics.display, std::nullopt, graphics.authority};
  if (graphics.display.empty() || !graphics.authority) return access;
  // One copy per session; the name's characters are logind's (letters and digits).
  std::string name = session.name.empty() ? std::to_string(session.id) : session.name;
  std::erase_if(name, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); });
  const auto copy = host.folders().run_dir / ("session-" + name + ".xauthority");
  try {
    write_file_atomic(copy, graphics.authority_data);
    access.authority = copy;
  } catch (const std::exception& e) {
    BV_LOG_WARN(kSpawnLogTarget, "could not hand the session's X authority on", log::field("session", session.id),
                log::error_field("error", e));
  }
  return access;
}

std::vector<std::pair<std::string, std::string>> display_overrides(const SessionDisplayAccess& access) {
  std::vector<std::pair<std::string, std::string>> out;
  if (access.display.empty()) return out;
  out.emplace_back("DISPLAY", access.display);
  if (access.authority) out.emplace_back("XAUTHORITY", access.authority->string());
  return out;
}

std::vector<std::filesystem::path> session_scope(const platform::SessionTable& sessions, SessionId session) {
  try {
    if (const auto info = sessions.find(session)) return platform::session_scope_cgroups(*info);
  } catch (const std::exception&) {
    // Unreadable now: the program runs outside the session's scope, known by the service's records.
  }
  return {};
}

SpawnedProcess spawn_agent_local(const platform::Host& host, const std::filesystem::path& agent,
                                 const BeforeStart& before_start) {
  platform::LaunchRequest request;
  request.program = agent;
  request.environment = host.environment().entries();
  request.before_start = before_start;
  try {
    auto spawned = host.process_launcher()->launch(request);
    BV_LOG_INFO(kSpawnLogTarget, "spawned agent (local mode)", log::field("pid", spawned.pid));
    return spawned;
  } catch (const std::system_error& e) {
    throw Error("CreateProcessW: " + session_launch_reason(e));
  }
}

std::string session_user_profile(const platform::SessionTable& sessions, SessionId session) {
  const auto info = session_launch_user(sessions, session, "", false);
  // The name is matched exactly (letter case included), as the user's block spells it.
  if (auto profile = info.user->environment.get("USERPROFILE")) return *profile;
  throw Error("USERPROFILE not in user env block");
}

asio::awaitable<std::optional<std::uint32_t>> wait_for_exit(const SpawnedProcess& process) {
  const std::uint32_t pid = process.pid;
  std::optional<std::uint32_t> code;
  // Its own duplicate: the caller may close its handle once this wait is abandoned.
  const int own = process.process.valid() ? ::fcntl(process.process.pidfd(), F_DUPFD_CLOEXEC, 3) : -1;
  if (own < 0) {
    BV_LOG_WARN(kSpawnLogTarget, "WaitForSingleObject did not return signaled",
                log::display("res", os_error_text(process.process.valid() ? errno : EBADF)), log::field("pid", pid));
  } else {
    asio::posix::stream_descriptor pidfd(co_await asio::this_coro::executor, own);
    boost::system::error_code ec;
    co_await pidfd.async_wait(asio::posix::stream_descriptor::wait_read,
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      BV_LOG_WARN(kSpawnLogTarget, "WaitForSingleObject did not return signaled", log::display("res", ec.message()),
                  log::field("pid", pid));
    } else {
      siginfo_t info{};
      if (::waitid(P_PIDFD, static_cast<id_t>(pidfd.native_handle()), &info, WEXITED | WNOHANG) == 0 &&
          info.si_pid != 0 && info.si_code == CLD_EXITED) {
        code = static_cast<std::uint32_t>(info.si_status);
      }
    }
  }
  BV_LOG_DEBUG(kSpawnLogTarget, "agent process exited", log::field("pid", pid),
               log::display("exit_code", exit_code_text(code)));
  co_return code;
}

std::string exit_code_text(const std::optional<std::uint32_t>& code) {
  return code ? "Some(" + std::to_string(*code) + ")" : std::string("None");
}

}  // namespace brimvale::host_service::win::spawn
