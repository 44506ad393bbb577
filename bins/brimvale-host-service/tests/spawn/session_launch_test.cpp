// Launching the companion programs into a session: real launches of the probe program.

#include "win/spawn/session_launch.hpp"

#include <signal.h>

#include "brimvale/base/error.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/runtime/runtime.hpp"
#include "spawn_test_support.hpp"

namespace brimvale::host_service::win::spawn {
namespace {

using namespace spawn_testing;
using platform::InMemorySessionTable;
using platform::SessionInfo;

const std::string kNeedTcb = " (need SE_TCB_NAME — run service as SYSTEM, not as a user)";

TEST(FindInteractiveSession, ConsoleFirstElseTheFirstActiveSession) {
  struct Case {
    const char* what;
    platform::SessionId console;
    std::vector<SessionInfo> sessions;
    std::optional<platform::SessionId> found;
  };
  const Case cases[] = {
      {"console without a user, an active remote session", 1,
       {SessionInfo{1, true, std::nullopt, ":0", "Winlogon"}, SessionInfo{3, true, std::nullopt, ":1", "Default"}}, 1u},
      {"no console: the first active in table order", platform::kNoConsoleSession,
       {SessionInfo{3, false, std::nullopt, "", "Default"}, SessionInfo{5, true, std::nullopt, "", "Default"},
        SessionInfo{4, true, std::nullopt, "", "Default"}},
       5u},
      {"no console, nothing active", platform::kNoConsoleSession, {SessionInfo{3, false, std::nullopt, "", "Default"}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    InMemorySessionTable table;
    table.set_console(c.console);
    for (const auto& s : c.sessions) table.put(s);
    EXPECT_EQ(find_interactive_session(table), c.found) << c.what;
  }
}

class SessionLaunchTest : public ::testing::Test {
 protected:
  SessionLaunchTest() {
    sessions_->put(SessionInfo{2, true, world_.user("/home/ann"), ":7", "Default"});
    sessions_->put(SessionInfo{3, true, std::nullopt, ":8", "Winlogon"});
    sessions_->set_console(2);
  }
  std::filesystem::path program(const char* name) const { return world_.service_dir() / name; }

  SpawnWorld world_;
  std::shared_ptr<InMemorySessionTable> sessions_ = std::make_shared<InMemorySessionTable>();
  std::unique_ptr<platform::Host> host_ = world_.host(sessions_);
};

TEST_F(SessionLaunchTest, EachProgramGetsItsArgumentsTheUsersEnvironmentAndOnlyStandardStreams) {
  const auto user_env = sessions_->find(2)->user->environment.entries();

  auto agent = spawn_agent_in_session(*host_, program("brimvale-capture-agent"), 2);
  EXPECT_EQ(agent.desktop, "winsta0\\default");
  auto report = world_.report(agent.pid);
  EXPECT_EQ(report.args, std::vector<std::string>{});
  EXPECT_EQ(report.env, user_env);  // never the service's
  EXPECT_EQ(report.fds, (std::vector<std::string>{"0", "1", "2"}));

  auto bridge = spawn_clip_bridge_in_session(*host_, program("brimvale-clip-bridge"), 2);
  EXPECT_EQ(world_.report(bridge.pid).args,
            (std::vector<std::string>{"daemon", R"(\\.\pipe\brimvale-host-clip-bridge)"}));

  const auto before = world_.report_count();
  spawn_brimvale_desk_in_session(*host_, 2, program("brimvale-desk"));
  ASSERT_TRUE(eventually([&] { return world_.report_count() == before + 1; }));
  std::uint32_t desk_pid = 0;
  for (auto pid : world_.reported_pids()) {
    if (pid != agent.pid && pid != bridge.pid) desk_pid = pid;
  }
  EXPECT_EQ(world_.report(desk_pid).args, std::vector<std::string>{"--tray"});

  // The desk app's handle was given up at once; it is reaped once it ends.
  ::kill(static_cast<pid_t>(desk_pid), SIGKILL);
  EXPECT_TRUE(eventually([&] { return process_gone(desk_pid); }));
  agent.process.terminate();
  bridge.process.terminate();
}

// A user environment without the session's display or its authority file gets them: the
// display from the session table, the authority file from the user's home when it is there.
TEST_F(SessionLaunchTest, TheSessionsDisplayAndAuthorityAreAddedWhenMissing) {
  brimvale::testing::TempDir home;
  std::ofstream(home.path() / ".Xauthority") << "cookie";
  brimvale::testing::TempDir bare_home;
  const std::string authority = (home.path() / ".Xauthority").string();
  struct Case {
    const char* what;
    std::string user_display;  // DISPLAY in the user's own environment; empty: none
    std::optional<std::string> user_authority;
    std::filesystem::path home;
    std::vector<std::string> expected;  // DISPLAY and XAUTHORITY entries of the program
  };
  const Case cases[] = {
      {"both missing", "", std::nullopt, home.path(), {"DISPLAY=:9", "XAUTHORITY=" + authority}},
      {"the user's own kept", ":7", "/elsewhere/auth", home.path(), {"DISPLAY=:7", "XAUTHORITY=/elsewhere/auth"}},
      {"no authority file in the home", "", std::nullopt, bare_home.path(), {"DISPLAY=:9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto user = world_.user("/home/ann");
    user.environment.unset("DISPLAY");
    if (!c.user_display.empty()) user.environment.set("DISPLAY", c.user_display);
    if (c.user_authority) user.environment.set("XAUTHORITY", *c.user_authority);
    user.home = c.home;
    sessions_->put(SessionInfo{4, true, user, ":9", "Default"});
    auto bridge = spawn_clip_bridge_in_session(*host_, program("brimvale-clip-bridge"), 4);
    std::vector<std::string> x_entries;
    for (const auto& entry : world_.report(bridge.pid).env) {
      if (entry.starts_with("DISPLAY=") || entry.starts_with("XAUTHORITY=")) x_entries.push_back(entry);
    }
    EXPECT_EQ(x_entries, c.expected);
    bridge.process.terminate();
  }
}

TEST_F(SessionLaunchTest, AsTheSessionsUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  sessions_->set_user(2, world_.user("/nonexistent", {}, 65534));
  auto agent = spawn_agent_in_session(*host_, program("brimvale-capture-agent"), 2);
  EXPECT_EQ(world_.report(agent.pid).uid, "65534");
  agent.process.terminate();
}

TEST_F(SessionLaunchTest, FailuresSayWhyAndLeaveNoDescriptorBehind) {
  std::ofstream(world_.service_dir() / "not-a-program") << "text";
  struct Case {
    const char* what;
    std::function<void()> launch;
    std::string error;
  };
  const auto agent = program("brimvale-capture-agent");
  const auto missing = program("missing");
  const auto text_file = program("not-a-program");
  const Case cases[] = {
      {"agent, nobody logged on", [&] { (void)spawn_agent_in_session(*host_, agent, 3); },
       "WTSQueryUserToken(3): no user is logged on in the session" + kNeedTcb},
      {"agent, no such session", [&] { (void)spawn_agent_in_session(*host_, agent, 9); },
       "WTSQueryUserToken(9): no such session" + kNeedTcb},
      {"agent, missing program", [&] { (void)spawn_agent_in_session(*host_, missing, 2); },
       "CreateProcessAsUserW: exec: No such file or directory (os error 2)"},
      {"clip bridge, nobody logged on", [&] { (void)spawn_clip_bridge_in_session(*host_, agent, 3); },
       "spawn_clip_bridge_in_session: WTSQueryUserToken(3): no user is logged on in the session" + kNeedTcb},
      {"clip bridge, not a program", [&] { (void)spawn_clip_bridge_in_session(*host_, text_file, 2); },
       "CreateProcessAsUserW (brimvale-clip-bridge): exec: Permission denied (os error 13)"},
      {"desk app, nobody logged on", [&] { spawn_brimvale_desk_in_session(*host_, 3, agent); },
       "spawn brimvale-desk in session 3: spawn_brimvale_desk_in_session: WTSQueryUserToken(3): no user is logged "
       "on in the session" + kNeedTcb},
      {"desk app, missing program", [&] { spawn_brimvale_desk_in_session(*host_, 2, missing); },
       "spawn brimvale-desk in session 2: CreateProcessAsUserW (brimvale-desk): exec: No such file or directory "
       "(os error 2)"},
      {"local agent, missing program", [&] { (void)spawn_agent_local(*host_, missing); },
       "CreateProcessW: exec: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    const auto fds = platform::open_descriptor_count();
    try {
      c.launch();
      ADD_FAILURE() << c.what << ": launched";
    } catch (const Error& e) {
      EXPECT_EQ(describe(e), c.error) << c.what;
    }
    EXPECT_EQ(platform::open_descriptor_count(), fds) << c.what;
  }
  EXPECT_EQ(world_.report_count(), 0u);
}

TEST_F(SessionLaunchTest, TheLocalAgentGetsTheServicesEnvironment) {
  auto agent = spawn_agent_local(*host_, program("brimvale-capture-agent"));
  const auto report = world_.report(agent.pid);
  EXPECT_EQ(report.args, std::vector<std::string>{});
  EXPECT_EQ(report.env, host_->environment().entries());
  agent.process.terminate();
}

TEST(SessionUserProfile, TheUsersOwnProfileEntry) {
  InMemorySessionTable table;
  auto user = [](platform::Environment env) { return platform::SessionUser{"ann", 1000, 1000, "/home/ann", env}; };
  table.put(SessionInfo{1, true, user({{"USERPROFILE", "/home/ann"}, {"HOME", "/elsewhere"}}), "", "Default"});
  table.put(SessionInfo{2, true, user({{"USERPROFILE", ""}}), "", "Default"});
  table.put(SessionInfo{3, true, user({{"UserProfile", "/home/ann"}}), "", "Default"});
  table.put(SessionInfo{4, true, std::nullopt, "", "Winlogon"});
  EXPECT_EQ(session_user_profile(table, 1), "/home/ann");
  struct Case {
    platform::SessionId session;
    std::string error;
  };
  const Case cases[] = {{2, "USERPROFILE not in user env block"},
                        {3, "USERPROFILE not in user env block"},
                        {4, "WTSQueryUserToken(4): no user is logged on in the session"}};
  for (const auto& c : cases) {
    try {
      (void)session_user_profile(table, c.session);
      ADD_FAILURE() << c.session;
    } catch (const Error& e) {
      EXPECT_EQ(describe(e), c.error);
    }
  }
}

TEST_F(SessionLaunchTest, WaitForExitReadsTheExitCode) {
  log::CaptureLogs logs{log::Filter(log::Level::Debug)};
  runtime::Runtime rt(2);
  auto exiting = world_.host(sessions_, platform::Environment{{"LAUNCH_PROBE_EXIT", "3"}});
  auto ended = spawn_agent_local(*exiting, program("brimvale-capture-agent"));
  EXPECT_EQ(rt.block_on(wait_for_exit(ended)), 3u);

  auto killed = spawn_agent_local(*host_, program("brimvale-capture-agent"));
  (void)world_.report(killed.pid);
  killed.process.terminate();
  EXPECT_EQ(rt.block_on(wait_for_exit(killed)), std::nullopt);

  const auto lines = lines_with(logs.lines(), "agent process exited");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("DEBUG brimvale_host_service::win::spawn: agent process exited pid=" +
                                 std::to_string(ended.pid) + " exit_code=Some(3)"))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with("exit_code=None")) << lines[1];
}

}  // namespace
}  // namespace brimvale::host_service::win::spawn
