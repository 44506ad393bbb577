// The session table, the console's input desktop and the session lock against logind on a
// private system bus (the real loginctl asks a logind the test controls), and a session's
// display and authority found from its real processes.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>

#include "brimvale/base/error.hpp"
#include "brimvale/platform/sessions.hpp"
#include "brimvale/testing/fake_logind.hpp"
#include "brimvale/testing/fake_screen_saver.hpp"
#include "brimvale/platform/command_runner.hpp"
#include "brimvale/platform/process_launcher.hpp"
#include "brimvale/testing/eventually.hpp"
#include "brimvale/testing/other_account.hpp"
#include "brimvale/testing/session_processes.hpp"
#include "brimvale/testing/session_scope.hpp"
#include "brimvale/testing/temp_dir.hpp"

namespace brimvale::platform {
namespace {

namespace bt = ::brimvale::testing;

constexpr std::uint32_t kNobody = bt::kOtherAccountUid;

// A lettered session name of this test process's own, one of four (`test` 0 to 3): each test
// runs in a process of its own, side by side with the others, so a name made of the pid plus a
// number met a neighbouring pid's.
std::string own_session_name(unsigned test) { return "c" + std::to_string(4 * static_cast<unsigned>(::getpid()) + test); }

struct LogindRig {
  bt::PrivateSystemBus bus;
  bt::FakeLogind logind{bus};
  SystemCommandRunner loginctl{Environment{{"PATH", bus.path()}, {"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}}};
  std::unique_ptr<SessionTable> table = logind_session_table(loginctl);

  LogindRig() {
    logind.put_session({.name = "c1", .uid = kNobody, .user_name = "nobody", .session_class = "greeter",
                        .display = ":0"});
    logind.put_session({.name = "2", .uid = kNobody, .user_name = "nobody", .display = ":1", .leader = 4242});
  }
};

TEST(LogindSessions, TableReadsLogindThroughLoginctl) {
  if (::geteuid() != 0) GTEST_SKIP() << "logind's bus is reached through loginctl in a namespace of its own: root only";
  LogindRig rig;
  rig.logind.set_active_session("2");
  EXPECT_EQ(rig.table->active_console_session(), 2u);
  auto sessions = rig.table->sessions();
  ASSERT_EQ(sessions.size(), 2u);
  // loginctl lists them in its own order.
  std::sort(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  EXPECT_EQ(sessions[0].id, 2u);
  EXPECT_EQ(sessions[0].name, "2");
  EXPECT_EQ(sessions[0].leader, 4242);
  EXPECT_EQ(sessions[0].display, ":1");
  ASSERT_TRUE(sessions[0].user.has_value());
  EXPECT_EQ(sessions[0].user->uid, kNobody);
  EXPECT_EQ(sessions[1].id, kLetteredSessionBase + 1);
  EXPECT_EQ(sessions[1].name, "c1");
  EXPECT_EQ(sessions[1].user, std::nullopt);
  EXPECT_TRUE(sessions[1].greeter);
  EXPECT_FALSE(sessions[0].greeter);
  // One session is read alone, and a session logind does not know is none.
  EXPECT_EQ(rig.table->find(2), sessions[0]);
  EXPECT_EQ(rig.table->find(7), std::nullopt);
}

// The desktop that receives input follows logind: the greeter on the console, the user's
// session, the same session once its screen is locked, and no console at all.
TEST(LogindSessions, ConsoleInputDesktopFollowsGreeterAndLockedHint) {
  if (::geteuid() != 0) GTEST_SKIP() << "logind's bus is reached through loginctl in a namespace of its own: root only";
  LogindRig rig;
  struct Step {
    std::string active;
    bool locked;
    std::optional<std::string> desktop;
  };
  for (const Step& step : {Step{"c1", false, "Winlogon"}, Step{"2", false, "Default"}, Step{"2", true, "Winlogon"},
                           Step{"2", false, "Default"}, Step{"", false, std::nullopt}}) {
    rig.logind.set_active_session(step.active);
    rig.logind.set_locked_hint("2", step.locked);
    EXPECT_EQ(console_input_desktop(*rig.table), step.desktop) << step.active << " locked=" << step.locked;
  }
}

// Becomes `sleep 300` with exactly `env`.
using bt::SessionLeader;
using bt::SleepingProcess;

std::filesystem::path authority_file(const bt::TempDir& dir, const std::string& name, uid_t owner, mode_t mode) {
  const auto path = dir.path() / name;
  std::ofstream(path) << "cookie";
  EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
  EXPECT_EQ(::chmod(path.c_str(), mode), 0);
  return path;
}

TEST(SessionGraphics, DisplayAndAuthorityComeFromTheSessionsProcesses) {
  if (!bt::can_act_as_other_account()) GTEST_SKIP() << "needs root to run the session's user";
  bt::TempDir dir("brimvale-session-graphics");
  const auto good = authority_file(dir, "user.xauth", kNobody, 0600);
  const auto planted = authority_file(dir, "planted.xauth", kNobody, 0666);
  const auto foreign = authority_file(dir, "foreign.xauth", 1234, 0600);
  const auto linked = dir.path() / "linked.xauth";
  std::filesystem::create_symlink(good, linked);

  SessionInfo session;
  session.name = "2";
  session.user = session_user_of(kNobody, "");
  struct Case {
    std::string what;
    std::string table_display;
    std::vector<std::string> env;
    SessionGraphics expected;
  };
  const std::vector<Case> cases = {
      {"authority of the display logind records", ":41", {"DISPLAY=:41", "XAUTHORITY=" + good.string()}, {":41", good, "cookie"}},
      {"display from the processes when logind has none", "", {"DISPLAY=:42", "XAUTHORITY=" + good.string()},
       {":42", good, "cookie"}},
      {"authority of another display", ":41", {"DISPLAY=:43", "XAUTHORITY=" + good.string()}, {":41", std::nullopt}},
      {"a file every account may write", ":41", {"DISPLAY=:41", "XAUTHORITY=" + planted.string()},
       {":41", std::nullopt}},
      {"a file of a third account", ":41", {"DISPLAY=:41", "XAUTHORITY=" + foreign.string()}, {":41", std::nullopt}},
      {"a relative path", ":41", {"DISPLAY=:41", "XAUTHORITY=user.xauth"}, {":41", std::nullopt}},
      {"a link to the user's own file", ":41", {"DISPLAY=:41", "XAUTHORITY=" + linked.string()}, {":41", std::nullopt}},
  };
  for (const auto& c : cases) {
    SessionLeader tree(c.env, kNobody);
    session.leader = tree.pid();
    session.display = c.table_display;
    EXPECT_EQ(session_graphics(session), c.expected) << c.what;
  }
  // Without a leader or a scope of its own, nothing of anybody's is taken.
  SessionLeader tree({"DISPLAY=:41", "XAUTHORITY=" + good.string()}, kNobody);
  session.leader = 0;
  session.name.clear();
  session.display = ":41";
  EXPECT_EQ(session_graphics(session), (SessionGraphics{":41", std::nullopt}));
}

// What a program started for the user gets from the session is what the session's own programs
// of that user have, for the session's names only: not a root process's of the scope, not a
// shell's or a loader's variables, not another display's authority.
TEST(SessionVariables, TakenFromTheUsersProcessOfTheSessionThatSetsMostOfThem) {
  if (!bt::can_act_as_other_account()) GTEST_SKIP() << "needs root to run the session's user";
  if (const auto why = bt::SessionScope::unavailable_reason()) GTEST_SKIP() << *why;
  const std::string name = own_session_name(0);
  const bt::SessionScope scope(name);
  const std::vector<std::string> desktop{"PATH=/usr/bin:/bin",
                                         "DISPLAY=:41",
                                         "XAUTHORITY=/run/user/65534/gdm/Xauthority",
                                         "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/65534/bus",
                                         "XDG_RUNTIME_DIR=/run/user/65534",
                                         "XDG_CURRENT_DESKTOP=XFCE",
                                         "XDG_SESSION_TYPE=x11",
                                         "LANG=de_DE.UTF-8",
                                         "LC_TIME=en_GB.UTF-8",
                                         "LD_PRELOAD=/tmp/evil.so",
                                         "PWD=/tmp",
                                         "SHLVL=2",
                                         "HOME=/elsewhere"};
  const SleepingProcess shell(kNobody, {"PATH=/usr/bin:/bin", "DISPLAY=:41", "LANG=C"}, &scope);
  const SleepingProcess session_program(kNobody, desktop, &scope);
  const SleepingProcess root_helper(
      0, {"PATH=/usr/bin:/bin", "DISPLAY=:41", "XAUTHORITY=/root/.Xauthority", "XDG_CURRENT_DESKTOP=GNOME",
                 "XDG_SESSION_DESKTOP=gnome", "XDG_SESSION_TYPE=wayland", "XDG_RUNTIME_DIR=/run/user/0", "LANG=C",
                 "LC_ALL=C", "LC_CTYPE=C", "LC_NUMERIC=C", "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/0/bus"}, &scope);

  SessionInfo session;
  session.name = name;
  session.display = ":41";
  session.user = session_user_of(kNobody, "");
  const Environment expected{{"DISPLAY", ":41"},
                             {"XAUTHORITY", "/run/user/65534/gdm/Xauthority"},
                             {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/65534/bus"},
                             {"XDG_RUNTIME_DIR", "/run/user/65534"},
                             {"XDG_CURRENT_DESKTOP", "XFCE"},
                             {"XDG_SESSION_TYPE", "x11"},
                             {"XDG_SESSION_ID", name},
                             {"LANG", "de_DE.UTF-8"},
                             {"LC_TIME", "en_GB.UTF-8"}};
  EXPECT_EQ(session_variables(session), expected);

  // The block: the user's own account (never a process's HOME), then the session's names.
  const Environment block = user_environment_block(session);
  EXPECT_EQ(block.get("HOME"), session.user->home.string());
  EXPECT_EQ(block.get("USER"), "nobody");
  EXPECT_EQ(block.get("XDG_CURRENT_DESKTOP"), "XFCE");
  EXPECT_EQ(block.get("LD_PRELOAD"), std::nullopt);
  EXPECT_EQ(block.get("PWD"), std::nullopt);
}

// Where no process tells them, the runtime folder and the bus are taken from their standard
// places only when they are the user's.
TEST(SessionVariables, StandardPlacesOnlyWhenTheyAreTheUsers) {
  if (!bt::can_act_as_other_account()) GTEST_SKIP() << "needs root to give files to the session's user";
  bt::TempDir dir("bv-session-runtime");
  const auto runtime = dir.path() / std::to_string(kNobody);
  std::filesystem::create_directories(runtime);
  SessionInfo session;
  session.user = session_user_of(kNobody, "");
  EXPECT_EQ(session_variables(session, "/proc", dir.path()), Environment{}) << "a runtime folder of root's";

  ASSERT_EQ(::chown(runtime.c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(session_variables(session, "/proc", dir.path()), (Environment{{"XDG_RUNTIME_DIR", runtime.string()}}));

  const int bus = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const auto bus_path = runtime / "bus";
  std::strncpy(address.sun_path, bus_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(bus, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(session_variables(session, "/proc", dir.path()).get("DBUS_SESSION_BUS_ADDRESS"), std::nullopt)
      << "a bus socket of root's";
  ASSERT_EQ(::lchown(bus_path.c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(session_variables(session, "/proc", dir.path()).get("DBUS_SESSION_BUS_ADDRESS"),
            "unix:path=" + bus_path.string());
  ::shutdown(bus, SHUT_RDWR);
  ::close(bus);
}

// Two scopes of one name on a machine (a container's, a stale one): the session's own is the one
// its leader runs in, and only its processes speak for the session.
TEST(SessionScopes, TheSessionsScopeIsItsLeadersAmongScopesOfOneName) {
  if (!bt::can_act_as_other_account()) GTEST_SKIP() << "needs root to run the session's user";
  if (const auto why = bt::SessionScope::unavailable_reason()) GTEST_SKIP() << *why;
  const std::string name = own_session_name(1);
  const bt::SessionScope other(name);
  const SleepingProcess stranger(kNobody, {"PATH=/usr/bin:/bin", "XDG_CURRENT_DESKTOP=GNOME", "DISPLAY=:7", "LANG=C"}, &other);
  const bt::SessionScope own(name);
  const SleepingProcess leader(kNobody, {"PATH=/usr/bin:/bin", "XDG_CURRENT_DESKTOP=XFCE"}, &own);
  SessionInfo session;
  session.name = name;
  session.leader = leader.pid();
  session.user = session_user_of(kNobody, "");
  EXPECT_EQ(session_variables(session).get("XDG_CURRENT_DESKTOP"), "XFCE");
  EXPECT_EQ(session_variables(session).get("LANG"), std::nullopt);
  EXPECT_EQ(session_scope_cgroups(session), std::vector<std::filesystem::path>{own.folder() / "cgroup.procs"});
}

// A program started into a session joins the session's scope, as the session's own programs
// are in it: logind, and this service, then find it there.
TEST(SessionScopes, AProgramStartedIntoASessionJoinsItsScope) {
  if (const auto why = bt::SessionScope::unavailable_reason()) GTEST_SKIP() << *why;
  const std::string name = own_session_name(2);
  const bt::SessionScope scope(name);
  SessionInfo session;
  session.name = name;
  EXPECT_TRUE(session_scope_cgroups(session).empty()) << "nothing runs in the scope yet";
  const SleepingProcess member(0, {"PATH=/usr/bin:/bin"}, &scope);
  EXPECT_EQ(logind_session_of_process(member.pid()), name);

  const auto cgroups = session_scope_cgroups(session);
  ASSERT_FALSE(cgroups.empty());
  EXPECT_EQ(cgroups.front(), scope.folder() / "cgroup.procs");

  PosixProcessLauncher launcher;
  LaunchRequest request;
  request.program = "/bin/sleep";
  request.args = {"30"};
  request.cgroups = cgroups;
  auto started = launcher.launch(request);
  EXPECT_EQ(session_of_process(static_cast<pid_t>(started.pid)), session_id_of_logind(name));
  (void)started.process.terminate();
}

// What the agent starts for a viewer runs as the console user, in that session: the user's
// account, the session's variables (its own bus, not one of the program's making), its scope;
// with nobody logged on, nothing runs at all.
TEST(ConsoleUserCommands, RunAsTheConsoleUserInTheSessionsEnvironmentAndScope) {
  if (!bt::can_act_as_other_account()) GTEST_SKIP() << "needs root to run the session's user";
  if (const auto why = bt::SessionScope::unavailable_reason()) GTEST_SKIP() << *why;
  const std::string name = own_session_name(3);
  const bt::SessionScope scope(name);
  const SleepingProcess member(kNobody,
                              {"PATH=/usr/bin:/bin", "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/65534/bus",
                               "XDG_CURRENT_DESKTOP=XFCE", "DISPLAY=:41"}, &scope);
  InMemorySessionTable table;
  SessionInfo session;
  session.id = session_id_of_logind(name).value();
  session.name = name;
  session.display = ":41";
  session.user = session_user_of(kNobody, "");
  table.put(session);
  table.set_console(session.id);
  const auto commands = console_user_commands(table);

  ASSERT_TRUE(commands->available("sh"));
  const auto result = commands->run({"sh", "-c", "id -u; printf '%s\\n' \"$DBUS_SESSION_BUS_ADDRESS\" \"$XDG_CURRENT_DESKTOP\"; cat /proc/self/cgroup"});
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(result.output.starts_with("65534\nunix:path=/run/user/65534/bus\nXFCE\n")) << result.output;
  EXPECT_NE(result.output.find("/session-" + name + ".scope"), std::string::npos) << result.output;

  // A program that ends at once says so; one that runs on is left to run.
  EXPECT_EQ(commands->start({"sh", "-c", "exit 3"}, std::chrono::seconds(5)), 3);
  EXPECT_EQ(commands->start({"sleep", "5"}, std::chrono::milliseconds(200)), std::nullopt);

  // Nobody at the console (a greeter): nothing runs.
  table.set_user(session.id, std::nullopt);
  EXPECT_FALSE(commands->available("sh"));
  try {
    (void)commands->run({"sh", "-c", "exit 0"});
    ADD_FAILURE() << "ran with nobody logged on";
  } catch (const Error& e) {
    EXPECT_EQ(describe(e), "nobody is logged on in the console session");
  }
}

}  // namespace
}  // namespace brimvale::platform

namespace brimvale::platform {
namespace {

std::string lock_request_outcome(LogindRig& rig, SessionId id) {
  try {
    return "asked " + request_session_lock(*rig.table, rig.loginctl, id);
  } catch (const Error& e) {
    return describe(e);
  }
}

// A lock is a request to logind, which passes it to the session's screen locker; only a user's
// session that logind knows is asked for.
TEST(SessionLock, IsAskedOfLogindForAUsersSessionOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "logind's bus is reached through loginctl in a namespace of its own: root only";
  LogindRig rig;
  rig.logind.set_active_session("2");
  EXPECT_EQ(lock_request_outcome(rig, 2), "asked 2");
  EXPECT_EQ(rig.logind.lock_requests(), std::vector<std::string>{"2"});
  // A greeter has nobody's work to lock, and a session that is gone cannot be locked.
  EXPECT_EQ(lock_request_outcome(rig, kLetteredSessionBase + 1), "LockWorkStation: nobody is logged on in session c1");
  EXPECT_EQ(lock_request_outcome(rig, 9), "LockWorkStation: no session 9");
  EXPECT_EQ(rig.logind.lock_requests().size(), 1u);
  EXPECT_EQ(session_lock_timeout_text("c2", std::chrono::milliseconds(15000)),
            "LockWorkStation: session c2 did not lock within 15000 ms (no screen locker answered)");
}

// The session shows its lock the way its desktop does: logind's LockedHint (GNOME's and KDE's
// lockers), its screen saver active on its own bus, asked as its user (their
// org.freedesktop.ScreenSaver), or the console moved to the display manager's greeter
// (light-locker's hand-over to LightDM). Nothing else counts: not another user's session in
// front, nor a screen saver that says it is not active.
TEST(SessionLock, ShowsByLockedHintScreenSaverOrGreeter) {
  if (!bt::can_act_as_other_account()) GTEST_SKIP() << "needs root to run the session's user";
  LogindRig rig;
  bt::PrivateSessionBus session_bus;
  bt::FakeScreenSaver screen_saver(session_bus.address());
  // The session's user runs a program on its bus, as a desktop's session does.
  SessionLeader tree({"PATH=/usr/bin:/bin", "DBUS_SESSION_BUS_ADDRESS=" + session_bus.address()}, kNobody);
  rig.logind.put_session({.name = "2", .uid = kNobody, .user_name = "nobody", .display = ":1",
                          .leader = static_cast<std::uint32_t>(tree.pid())});
  rig.logind.put_session({.name = "3", .uid = kNobody, .user_name = "nobody", .display = ":2"});
  const auto session_user = console_user_commands(*rig.table);

  struct Case {
    std::string name;
    std::string front;
    bool locked_hint;
    bool screen_saver;
    std::optional<SessionLockSign> sign;
  };
  for (const Case& c : {
           Case{"nothing shows it", "2", false, false, std::nullopt},
           Case{"logind's LockedHint", "2", true, false, SessionLockSign::LockedHint},
           Case{"the screen saver active", "2", false, true, SessionLockSign::ScreenSaver},
           Case{"the greeter in front", "c1", false, false, SessionLockSign::Greeter},
           Case{"another user's session in front", "3", false, false, std::nullopt},
           Case{"nobody's session in front", "", false, false, std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    rig.logind.set_active_session(c.front);
    rig.logind.set_locked_hint("2", c.locked_hint);
    screen_saver.set_active(c.screen_saver);
    EXPECT_EQ(session_lock_sign(*rig.table, *session_user, 2), c.sign);
  }
  // Asked as the session's user, on the session's bus.
  const auto askers = screen_saver.askers();
  ASSERT_FALSE(askers.empty());
  EXPECT_TRUE(std::all_of(askers.begin(), askers.end(), [](uid_t uid) { return uid == kNobody; }))
      << ::testing::PrintToString(askers);
  EXPECT_EQ(session_lock_sign_name(SessionLockSign::Greeter), "greeter in front");
}

// A bus without a screen saver, or none at all, says nothing is active.
TEST(SessionLock, NoScreenSaverIsNotActive) {
  SystemCommandRunner runner(Environment{{"PATH", "/usr/bin:/bin"}});
  bt::PrivateSessionBus session_bus;
  EXPECT_FALSE(session_screen_saver_active(runner, session_bus.address()));
  EXPECT_FALSE(session_screen_saver_active(runner, "unix:path=/nonexistent/bus"));
  bt::FakeScreenSaver screen_saver(session_bus.address());
  screen_saver.set_active(true);
  EXPECT_TRUE(session_screen_saver_active(runner, session_bus.address()));
}

}  // namespace
}  // namespace brimvale::platform
