// Launching the companion programs into a session: real launches of the probe program.

#include "win/spawn/session_launch.hpp"

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "brimvale/base/error.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/runtime/runtime.hpp"
#include "brimvale/testing/other_account.hpp"
#include "brimvale/testing/session_processes.hpp"
#include "brimvale/testing/session_scope.hpp"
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
  // The user's own environment, and the machine's places the service knows (its pipes' folder,
  // program data): never the service's own variables.
  auto block = sessions_->find(2)->user->environment;
  block.merge(platform::machine_settings(*host_));
  const auto user_env = block.entries();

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

// Every program started for the session's user gets the session's own values of the session's
// variables (its display, authority, bus, runtime folder, desktop, language), as the session's
// programs of that user have them, over the user's account; nothing else of theirs.
TEST_F(SessionLaunchTest, TheSessionsOwnVariablesReachEveryProgramStartedForItsUser) {
  if (!brimvale::testing::can_act_as_other_account()) GTEST_SKIP() << "needs root to run the session's user";
  if (const auto why = brimvale::testing::SessionScope::unavailable_reason()) GTEST_SKIP() << *why;
  const std::string name = "c" + std::to_string(::getpid());
  const brimvale::testing::SessionScope scope(name);
  const std::vector<std::string> desktop{"PATH=/usr/bin:/bin",
                                         "DISPLAY=:9",
                                         "XAUTHORITY=/run/user/65534/gdm/Xauthority",
                                         "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/65534/bus",
                                         "XDG_RUNTIME_DIR=/run/user/65534",
                                         "XDG_CURRENT_DESKTOP=XFCE",
                                         "LANG=C.UTF-8",
                                         "LD_PRELOAD=/tmp/evil.so"};
  const brimvale::testing::SleepingProcess member(65534, desktop, &scope);
  SessionInfo session{platform::session_id_of_logind(name).value(), true, world_.user("/nonexistent", {}, 65534), ":9",
                      "Default"};
  session.name = name;
  sessions_->put(session);
  auto bridge = spawn_clip_bridge_in_session(*host_, program("brimvale-clip-bridge"), session.id);
  const auto env = world_.report(bridge.pid).env;
  for (const std::string& expected : std::vector<std::string>{
           "DISPLAY=:9", "XAUTHORITY=/run/user/65534/gdm/Xauthority", "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/65534/bus",
        "XDG_RUNTIME_DIR=/run/user/65534", "XDG_CURRENT_DESKTOP=XFCE", "LANG=C.UTF-8", "XDG_SESSION_ID=" + name}) {
    EXPECT_NE(std::find(env.begin(), env.end(), expected), env.end()) << expected;
  }
  EXPECT_EQ(std::find(env.begin(), env.end(), "LD_PRELOAD=/tmp/evil.so"), env.end());
  EXPECT_EQ(std::find(env.begin(), env.end(), "SERVICE_ONLY=1"), env.end());
  // Started into the session, it belongs to it as the session's own programs do.
  EXPECT_EQ(platform::session_of_process(static_cast<pid_t>(bridge.pid)), session.id);
  bridge.process.terminate();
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
