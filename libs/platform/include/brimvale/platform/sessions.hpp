#pragma once
// The interactive sessions of the machine (the terminal-services session table): which
// session holds the physical console, which sessions exist, who is logged on in each, its X
// display and the desktop that receives its input.
//
// The machine's table reads logind (the console session is seat0's active session) where it
// runs, else it is one session of the current user. Tests build an in-memory table and change
// it while the code under test reads it. Every table is safe from any thread; reads are short
// blocking calls (logind's are a few loginctl runs).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brimvale/platform/command_runner.hpp"
#include "brimvale/platform/environment.hpp"

namespace brimvale::platform {

using SessionId = std::uint32_t;

// No session is attached to the physical console (for example during a switch).
inline constexpr SessionId kNoConsoleSession = 0xFFFFFFFF;
// The services' session; never listed.
inline constexpr SessionId kServicesSession = 0;
// logind names a greeter's or a background session "c<N>": such a session is listed as this
// base plus N, so that it never meets a numbered one.
inline constexpr SessionId kLetteredSessionBase = 0x10000;

// The input desktops of a session.
inline constexpr std::string_view kDefaultDesktop = "Default";
inline constexpr std::string_view kWinlogonDesktop = "Winlogon";

// The user logged on in a session: the stand-in of the session's user token.
struct SessionUser {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::filesystem::path home;
  // The user's own environment, as a program started for the user gets it (never the
  // service's): HOME, USER, LOGNAME, SHELL, PATH, USERPROFILE (the profile folder, here the
  // home folder), DISPLAY of the session.
  Environment environment;
  bool operator==(const SessionUser&) const = default;
};

struct SessionInfo {
  SessionId id = 0;
  // Whether the session is active (a user works in it, or its greeter shows on the console).
  bool active = false;
  // Nobody logged on (a greeter, the logon screen): none.
  std::optional<SessionUser> user;
  // The session's X display (":0"); empty when it has none.
  std::string display;
  // "Winlogon" while the session shows a greeter or is locked, else "Default".
  std::string input_desktop = std::string(kDefaultDesktop);
  // Whether the session reports its screen locked (logind's LockedHint).
  bool locked = false;
  // The session's leader process (the login program that started it); 0 when unknown.
  pid_t leader = 0;
  // The session's own name where the table has one (logind's "2", "c1"); empty otherwise.
  std::string name;
  // Whether the session is a display manager's greeter (logind's class "greeter"): the logon
  // screen, which a display manager also brings in front to unlock a user's session.
  bool greeter = false;
  bool operator==(const SessionInfo&) const = default;
};

class SessionTable {
 public:
  virtual ~SessionTable() = default;
  // The session attached to the physical console, kNoConsoleSession when none. Never fails
  // (a table that cannot be read has no console session).
  virtual SessionId active_console_session() const = 0;
  // Every session but the services' session, in the table's order. Throws Error when the
  // table cannot be read.
  virtual std::vector<SessionInfo> sessions() const = 0;
  // One session, none when it does not exist. Throws as sessions(). A table may read the
  // one session alone (logind's does).
  virtual std::optional<SessionInfo> find(SessionId id) const;
};

// A table the test writes. Starts empty, without a console session.
class InMemorySessionTable final : public SessionTable {
 public:
  SessionId active_console_session() const override;
  std::vector<SessionInfo> sessions() const override;

  void set_console(SessionId id);
  // Replaces the session of the same id, or adds it at the end.
  void put(SessionInfo session);
  void remove(SessionId id);
  // Logs `user` on in session `id` (none: logs the user off). No effect on a missing session.
  void set_user(SessionId id, std::optional<SessionUser> user);

 private:
  mutable std::mutex mutex_;
  SessionId console_ = kNoConsoleSession;
  std::vector<SessionInfo> sessions_;
};

// The account `uid` as a session user, with its own environment (DISPLAY set to `display`
// when that is not empty). Throws Error when the account does not exist.
SessionUser session_user_of(uid_t uid, std::string_view display);

// The groups `user` belongs to (its own group among them), as a login gives them; just its own
// group when the list cannot be read. Not for a forked child (it reads the group database).
std::vector<gid_t> supplementary_groups_of(const SessionUser& user);

// The session id of a logind session name: digits as the number, "c<N>" as
// kLetteredSessionBase + N; none for anything else.
std::optional<SessionId> session_id_of_logind(std::string_view name);

// logind's name of a session id ("2", "c1"): the inverse of session_id_of_logind.
std::string logind_session_name(SessionId id);

// The session attached to the physical console; none when no session holds it or the table
// cannot be read.
std::optional<SessionInfo> console_session(const SessionTable& sessions) noexcept;

// The input desktop of the console session: "Winlogon" while it shows a greeter or is locked,
// else "Default"; none when no session holds the console or the table cannot be read. A few
// loginctl runs on logind's table; any thread.
std::optional<std::string> console_input_desktop(const SessionTable& sessions);

// What a program needs to reach a session's X display: the display and the authority file
// that admits to it. The display is the one the table records, else the one the session's
// processes use; the authority is the XAUTHORITY the session's processes use for that display
// (the leader and its descendants, and the processes of logind's scope of the session), kept
// only when it is a regular file that belongs to root or to the account of the process that
// names it, and that no other account may write. The file is opened once, without following a
// link, checked through that descriptor and read: `authority_data` holds what was checked, so a
// program of the service's rights is handed those bytes, never a path the session's user could
// swap meanwhile. Reads `proc_root` (/proc); never fails (unknown parts are empty).
struct SessionGraphics {
  std::string display;
  std::optional<std::filesystem::path> authority;
  std::string authority_data;
  bool operator==(const SessionGraphics&) const = default;
};
SessionGraphics session_graphics(const SessionInfo& session, const std::filesystem::path& proc_root = "/proc");

// The logind session a process belongs to, found as logind finds it: from the process's own
// cgroup, the unit "session-<name>.scope" that follows the leading "*.slice" folders of its
// systemd cgroup path (the unified hierarchy's "0::" line or the "name=systemd" one). None
// when the process runs in no session's scope (a service, a program a service started) or
// has gone. Reads `proc_root`; never fails.
std::optional<std::string> logind_session_of_process(pid_t pid, const std::filesystem::path& proc_root = "/proc");
// The same as a session id (session_id_of_logind); none as above.
std::optional<SessionId> session_of_process(pid_t pid, const std::filesystem::path& proc_root = "/proc");

// Where a process goes to run in logind's scope of the session, as the session's own programs
// do: the "cgroup.procs" file of the scope's cgroup in each systemd hierarchy where a process
// of the scope shows it (the unified hierarchy, and systemd's named one on a hybrid system).
// The session's scope is the one its leader runs in, else the one the first process of its
// user named for it runs in: scopes of one name may be seen more than once on a machine.
// Empty when no process of the scope runs or its hierarchy is not mounted. Reads `proc_root`
// and the mount table; never fails.
std::vector<std::filesystem::path> session_scope_cgroups(const SessionInfo& session,
                                                         const std::filesystem::path& proc_root = "/proc");

// Whether a program of a session's user takes `name` from the session rather than from the
// user's account: DISPLAY, XAUTHORITY, DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR,
// XDG_CURRENT_DESKTOP, XDG_SESSION_DESKTOP, XDG_SESSION_TYPE, XDG_SESSION_ID, LANG and LC_*.
bool is_session_variable(std::string_view name);

// The session's values of the session variables, taken from the session itself: from the
// process of the session's user (the leader's descendants and the processes of logind's scope
// of the session) that sets the most of them; DISPLAY as session_graphics finds it, with the
// XAUTHORITY that a process of the user names for that display. Where no process tells:
// XDG_RUNTIME_DIR and the session bus at their standard places under `runtime_root` when they
// are the user's, and XDG_SESSION_ID the session's name. Only these names, so nothing of a
// loader's or a shell's reaches a program through it. Empty when nobody is logged on. Reads
// `proc_root`; never fails.
Environment session_variables(const SessionInfo& session, const std::filesystem::path& proc_root = "/proc",
                              const std::filesystem::path& runtime_root = "/run/user");

// The environment a program started for the session's user gets (the user's environment
// block): the user's own environment (SessionUser::environment) with the session's variables
// over it. Throws Error "no user is logged on in session {name}" when nobody is.
Environment user_environment_block(const SessionInfo& session, const std::filesystem::path& proc_root = "/proc",
                                   const std::filesystem::path& runtime_root = "/run/user");

// ---- the workstation lock ----
// A lock is asked of logind, which passes it to the session's screen locker; the session
// counts as locked once it shows in one of the ways the desktops show it (SessionLockSign).

// Asks logind to lock session `id` (loginctl lock-session: logind sends the session's Lock
// signal, which its screen locker obeys) and returns once logind took the request, before the
// locker covers the screen; returns the session's logind name. Throws Error
// "LockWorkStation: ..." when there is no such session, nobody is logged on in it, or logind
// refuses. One loginctl run; any thread.
std::string request_session_lock(const SessionTable& sessions, CommandRunner& commands, SessionId id);

// The ways a desktop shows that a session is locked.
enum class SessionLockSign {
  LockedHint,   // logind's LockedHint of the session (GNOME's and KDE's lockers set it)
  ScreenSaver,  // the session's screen saver says it is active, on the session's bus
  Greeter,      // the console moved from the session to a greeter session (light-locker hands
                // its lock to LightDM's greeter)
};
// "LockedHint", "screen saver active", "greeter in front".
std::string_view session_lock_sign_name(SessionLockSign sign);

// One look at whether session `id` is locked: its LockedHint; else, with the console moved
// from it to a greeter session, the greeter; else, while it holds the console, its screen saver
// (session_screen_saver_active on the session's bus, asked through `session_user`, which runs
// commands as the session's user in the session). None while nothing shows it, or what would
// show it cannot be read. A few loginctl runs and one dbus-send; any thread.
std::optional<SessionLockSign> session_lock_sign(const SessionTable& sessions, CommandRunner& session_user,
                                                 SessionId id);

// Whether the screen saver on the session bus at `bus_address` (org.freedesktop.ScreenSaver, as
// light-locker, GNOME's and KDE's lockers serve it) says it is active: GetActive asked with
// dbus-send through `session_user`, which must run it as the bus's user. False when none
// answers true (no screen saver, no bus, a failed run).
bool session_screen_saver_active(CommandRunner& session_user, const std::string& bus_address);

// The failure of a lock that nothing showed within `within`: "LockWorkStation: session {name}
// did not lock within {ms} ms (no screen locker answered)".
std::string session_lock_timeout_text(std::string_view name, std::chrono::milliseconds within);

// How long a lock may take to show, from the request: light-locker (Debian's Xfce) covers the
// screen at once but shows nothing logind sees until it hands over to LightDM's greeter, which
// it does 10 s later.
inline constexpr std::chrono::milliseconds kSessionLockConfirmTimeout{15000};
// How often the session is looked at while that wait lasts.
inline constexpr std::chrono::milliseconds kSessionLockPollInterval{200};

// logind's sessions through loginctl (run by `commands`, which must outlive the table).
std::unique_ptr<SessionTable> logind_session_table(CommandRunner& commands);
// One active session (id 1) of the current user on the console, its display from `env`.
std::unique_ptr<SessionTable> current_user_session_table(const Environment& env);
// The machine's table: logind where it runs (systemd booted, loginctl found), else the
// current user's.
std::unique_ptr<SessionTable> machine_session_table(const Environment& env, CommandRunner& commands);

}  // namespace brimvale::platform
