#include "brimvale/platform/sessions.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "brimvale/base/error.hpp"
#include "brimvale/testing/temp_dir.hpp"

namespace brimvale::platform {
namespace {

TEST(SessionTable, InMemoryTableFollowsTheTest) {
  InMemorySessionTable table;
  EXPECT_EQ(table.active_console_session(), kNoConsoleSession);
  EXPECT_TRUE(table.sessions().empty());

  SessionUser ann{"ann", 1000, 1000, "/home/ann", Environment{{"HOME", "/home/ann"}}};
  table.put(SessionInfo{1, true, ann, ":0", "Default"});
  table.put(SessionInfo{3, false, std::nullopt, ":1", "Winlogon"});
  table.set_console(1);
  EXPECT_EQ(table.active_console_session(), 1u);
  ASSERT_EQ(table.sessions().size(), 2u);
  EXPECT_EQ(table.find(1)->user, ann);

  table.set_user(1, std::nullopt);  // logged off
  EXPECT_EQ(table.find(1)->user, std::nullopt);
  table.put(SessionInfo{1, true, ann, ":0", "Winlogon"});  // replaced in place
  EXPECT_EQ(table.sessions().front().input_desktop, "Winlogon");
  table.remove(3);
  EXPECT_EQ(table.find(3), std::nullopt);
  EXPECT_EQ(table.sessions().size(), 1u);
}

TEST(SessionTable, LogindSessionNamesBecomeIds) {
  struct Case {
    const char* name;
    std::optional<SessionId> id;
  };
  const Case cases[] = {{"2", 2u},       {"17", 17u},  {"c1", kLetteredSessionBase + 1}, {"c", std::nullopt},
                        {"", std::nullopt}, {"x3", std::nullopt}, {"-1", std::nullopt}, {"65536", std::nullopt},
                        {"4294967295", std::nullopt}, {"c4294967295", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(session_id_of_logind(c.name), c.id) << c.name;
}

TEST(SessionTable, LogindTableReadsSeatZeroAndEachSession) {
  RecordingCommandRunner loginctl;
  loginctl.answer({"loginctl", "show-seat", "seat0"}, {0, "c1\n"});
  loginctl.answer({"loginctl", "list-sessions"},
                  {0, "     c1  120 gdm   seat0 tty1\n      2    0 root  seat0 tty2\n      5    0 root        pts/0\n"
                      "      7    0 root\n"});
  loginctl.answer({"loginctl", "show-session", "c1"},
                  {0, "Name=gdm\nUser=120\nActive=yes\nState=active\nClass=greeter\nDisplay=:0\nLockedHint=no\n"});
  loginctl.answer({"loginctl", "show-session", "2"},
                  {0, "Name=root\nUser=0\nActive=no\nState=online\nClass=user\nDisplay=:1\nLockedHint=yes\n"});
  loginctl.answer({"loginctl", "show-session", "5"},
                  {0, "Name=root\nUser=0\nActive=yes\nState=active\nClass=user\nDisplay=\nLockedHint=no\n"});
  loginctl.answer({"loginctl", "show-session", "7"}, {0, "Name=root\nUser=0\nActive=no\nState=closing\n"});
  const auto table = logind_session_table(loginctl);

  EXPECT_EQ(table->active_console_session(), kLetteredSessionBase + 1);
  const auto sessions = table->sessions();
  ASSERT_EQ(sessions.size(), 3u);  // the closing one is left out
  // The greeter: nobody logged on, the logon desktop.
  EXPECT_EQ(sessions[0].id, kLetteredSessionBase + 1);
  EXPECT_TRUE(sessions[0].active);
  EXPECT_EQ(sessions[0].user, std::nullopt);
  EXPECT_EQ(sessions[0].input_desktop, "Winlogon");
  EXPECT_EQ(sessions[0].display, ":0");
  // A locked user session shows the logon desktop too.
  EXPECT_EQ(sessions[1].id, 2u);
  EXPECT_FALSE(sessions[1].active);
  ASSERT_TRUE(sessions[1].user.has_value());
  EXPECT_EQ(sessions[1].user->name, "root");
  EXPECT_EQ(sessions[1].user->environment.get("USERPROFILE"), sessions[1].user->home.string());
  EXPECT_EQ(sessions[1].user->environment.get("DISPLAY"), ":1");
  EXPECT_EQ(sessions[1].input_desktop, "Winlogon");
  EXPECT_EQ(sessions[2].id, 5u);
  EXPECT_EQ(sessions[2].input_desktop, "Default");
  EXPECT_EQ(sessions[2].user->environment.raw("DISPLAY"), std::nullopt);
}

TEST(SessionTable, LogindTableWithoutLogind) {
  RecordingCommandRunner loginctl;
  loginctl.answer({"loginctl"}, {1, ""});
  const auto table = logind_session_table(loginctl);
  EXPECT_EQ(table->active_console_session(), kNoConsoleSession);
  try {
    (void)table->sessions();
    FAIL() << "listed sessions without logind";
  } catch (const Error& e) {
    EXPECT_EQ(describe(e), "loginctl list-sessions: exit status 1");
  }
}

TEST(SessionTable, CurrentUserTableHasOneConsoleSession) {
  const auto table = current_user_session_table(Environment{{"DISPLAY", ":5"}});
  EXPECT_EQ(table->active_console_session(), 1u);
  const auto sessions = table->sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(sessions[0].active);
  EXPECT_EQ(sessions[0].display, ":5");
  EXPECT_EQ(sessions[0].input_desktop, "Default");
  ASSERT_TRUE(sessions[0].user.has_value());
  EXPECT_EQ(sessions[0].user->uid, ::getuid());
  EXPECT_EQ(sessions[0].user->environment.get("USER"), sessions[0].user->name);
}

// logind tells a process's session by its cgroup: the unit after the leading slices, when it
// is a session's scope. A process that a service started is in no session, whatever its
// account: never "session 1".
TEST(SessionOfProcess, TheScopeAfterTheSlicesNamesTheSessionAsLogindReadsIt) {
  brimvale::testing::TempDir proc("bv-proc");
  struct Case {
    const char* what;
    std::string cgroup;
    std::optional<std::string> session;
  };
  const Case cases[] = {
      {"a lettered session, unified hierarchy", "0::/user.slice/user-1000.slice/session-c2.scope\n", "c2"},
      {"a numbered session", "0::/user.slice/user-1000.slice/session-7.scope\n", "7"},
      {"a hybrid system: systemd's own hierarchy",
       "12:name=systemd:/user.slice/user-1000.slice/session-3.scope\n1:memory:/user.slice\n0::/\n", "3"},
      {"a hybrid system: the unified hierarchy", "1:name=systemd:/\n0::/test.slice/session-c9.scope\n", "c9"},
      {"nested slices", "0::/a.slice/a-b.slice/session-c4.scope\n", "c4"},
      {"a process inside the scope's own folder", "0::/user.slice/session-5.scope/extra\n", "5"},
      {"the user's service manager", "0::/user.slice/user-1000.slice/user@1000.service/app.slice/x.scope\n",
       std::nullopt},
      {"a system service", "0::/system.slice/brimvale-host.service\n", std::nullopt},
      {"the root of the hierarchy", "0::/\n", std::nullopt},
      {"a scope that names nothing", "0::/user.slice/session-.scope\n", std::nullopt},
      {"another controller's path", "4:memory:/user.slice/session-9.scope\n0::/\n", std::nullopt},
      {"nothing readable", "", std::nullopt},
  };
  pid_t pid = 100;
  for (const auto& c : cases) {
    std::filesystem::create_directories(proc.path() / std::to_string(pid));
    std::ofstream(proc.path() / std::to_string(pid) / "cgroup") << c.cgroup;
    EXPECT_EQ(logind_session_of_process(pid, proc.path()), c.session) << c.what;
    ++pid;
  }
  EXPECT_EQ(logind_session_of_process(99, proc.path()), std::nullopt) << "a process that has gone";
  EXPECT_EQ(session_of_process(100, proc.path()), kLetteredSessionBase + 2);
  EXPECT_EQ(session_of_process(101, proc.path()), 7u);
  EXPECT_EQ(session_of_process(106, proc.path()), std::nullopt);
}

TEST(SessionVariables, OnlyTheNamesASessionGivesItsPrograms) {
  for (const char* name : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "XDG_CURRENT_DESKTOP",
                           "XDG_SESSION_DESKTOP", "XDG_SESSION_TYPE", "XDG_SESSION_ID", "LANG", "LC_ALL", "LC_TIME"}) {
    EXPECT_TRUE(is_session_variable(name)) << name;
  }
  for (const char* name : {"LD_PRELOAD", "LD_LIBRARY_PATH", "PATH", "HOME", "SHELL", "PWD", "SHLVL", "_", "LC_", "LANGUAGE",
                           "PULSE_SERVER", "BRIMVALE_RUN_DIR"}) {
    EXPECT_FALSE(is_session_variable(name)) << name;
  }
}

TEST(SessionVariables, NobodyLoggedOnGivesNothingAndNoBlock) {
  SessionInfo greeter;
  greeter.name = "c1";
  greeter.display = ":0";
  EXPECT_EQ(session_variables(greeter), Environment{});
  try {
    (void)user_environment_block(greeter);
    ADD_FAILURE() << "a block for nobody";
  } catch (const Error& e) {
    EXPECT_EQ(describe(e), "no user is logged on in session c1");
  }
}

}  // namespace
}  // namespace brimvale::platform
