// The capture-agent supervisor on a real runtime, starting the probe program as the agent, with
// the sessions in memory and its pauses on a virtual clock.

#include "win/spawn/agent_supervisor.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brimvale/base/error.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/runtime/runtime.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "brimvale/testing/other_account.hpp"
#include "brimvale/testing/session_processes.hpp"
#include "brimvale/testing/xvfb.hpp"
#include "spawn_test_support.hpp"
#include "win/service_body.hpp"

namespace asio = boost::asio;

namespace brimvale::host_service::win::spawn {
namespace {

using namespace spawn_testing;
using platform::SessionInfo;
using Durations = std::vector<std::chrono::steady_clock::duration>;

// Runs `argv` (looked up on /usr/bin:/bin) with exactly `env` (none: the test's own) and
// standard streams on /dev/null; its exit status, -1 when it did not exit.
int run_program(const std::vector<std::string>& argv, std::optional<std::vector<std::string>> env = std::nullopt) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (env) {
      std::vector<char*> envp;
      for (const auto& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      ::execve(("/usr/bin/" + argv[0]).c_str(), args.data(), envp.data());
    } else {
      ::execvp(argv[0].c_str(), args.data());
    }
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

using brimvale::testing::SessionLeader;

// The test's sessions, which cannot be read while `busy` is set, as logind's cannot while it
// is too busy to answer; the console is still known then, as the seat is read apart.
class BusyTable final : public platform::SessionTable {
 public:
  explicit BusyTable(std::shared_ptr<platform::InMemorySessionTable> sessions) : sessions_(std::move(sessions)) {}
  platform::SessionId active_console_session() const override { return sessions_->active_console_session(); }
  std::vector<SessionInfo> sessions() const override {
    if (busy) throw Error("loginctl list-sessions: timed out");
    return sessions_->sessions();
  }
  std::atomic<bool> busy{false};

 private:
  std::shared_ptr<platform::InMemorySessionTable> sessions_;
};

class AgentSupervisorTest : public ::testing::Test {
 protected:
  AgentSupervisorTest() {
    sessions_->put(SessionInfo{1, true, world_.user("/home/ann"), ":0", "Default"});
    sessions_->set_console(1);
  }
  ~AgentSupervisorTest() override {
    if (task_ && !task_->is_finished()) {
      shutdown_tx_.send(true);
      // Past any pause the shutdown still waits for.
      while (!task_->is_finished()) {
        clock_.advance(1h);
        std::this_thread::sleep_for(1ms);
      }
      try {
        rt_.block_on(task_->join());
      } catch (...) {
      }
    }
  }

  void start(SpawnMode mode) {
    task_.emplace(runtime::spawn(rt_.executor(), supervise_agent(mode, shutdown_rx_,
                                                                 AgentSupervisorEnv{host_.get(), world_.own_exe(),
                                                                                    clock_.sleeper(), started_})));
  }
  // Waits until exactly these virtual sleeps are pending.
  bool pending_is(const Durations& expected) {
    return eventually([&] { return clock_.pending() == expected; });
  }
  // Advances the clock, then waits until a sleep that began after that is pending and the
  // pending ones are exactly `expected` (an equal delay still pending from before does not count).
  bool advance_until(std::chrono::steady_clock::duration by, const Durations& expected) {
    const int before = clock_.started();
    clock_.advance(by);
    return eventually([&] { return clock_.started() > before && clock_.pending() == expected; });
  }
  std::vector<std::string> lines(std::string_view text) const { return lines_with(logs_.lines(), text); }
  // Waits for the next agent (a report from a pid not seen yet) and returns its pid.
  std::uint32_t next_agent() {
    std::uint32_t pid = 0;
    EXPECT_TRUE(eventually([&] {
      for (auto p : world_.reported_pids()) {
        if (std::find(seen_.begin(), seen_.end(), p) == seen_.end()) pid = p;
      }
      return pid != 0;
    }));
    seen_.push_back(pid);
    return pid;
  }
  void join() { rt_.block_on(task_->join()); }

  SpawnWorld world_;
  std::shared_ptr<platform::InMemorySessionTable> sessions_ = std::make_shared<platform::InMemorySessionTable>();
  std::shared_ptr<BusyTable> table_ = std::make_shared<BusyTable>(sessions_);
  std::unique_ptr<platform::Host> host_ = world_.host(table_);
  VirtualClock clock_;
  log::CaptureLogs logs_{log::Filter(log::Level::Info)};
  runtime::Runtime rt_{2};
  runtime::WatchSender<bool> shutdown_tx_ = runtime::watch_channel(false).first;
  runtime::WatchReceiver<bool> shutdown_rx_ = shutdown_tx_.subscribe();
  std::optional<runtime::JoinHandle<void>> task_;
  std::vector<std::uint32_t> seen_;
  std::shared_ptr<pipe::StartedProcesses> started_ = std::make_shared<pipe::StartedProcesses>();
};

TEST_F(AgentSupervisorTest, FailedLaunchesBackOffToThirtySecondsAndASuccessResetsIt) {
  // The agent's program is there but cannot be run: every launch fails at the exec.
  const auto agent = world_.service_dir() / "brimvale-capture-agent";
  std::filesystem::remove(agent);
  std::ofstream(agent) << "not a program";
  start(SpawnMode::WtsSession);
  ASSERT_TRUE(pending_is({1s}));
  // Measured while nothing is in flight: the failures must leave nothing open.
  const auto fds = platform::open_descriptor_count();

  const std::vector<int> waits{1, 2, 4, 8, 16, 30, 30};
  for (std::size_t i = 0; i < waits.size(); ++i) {
    if (i > 0) ASSERT_TRUE(advance_until(std::chrono::seconds(waits[i - 1]), {std::chrono::seconds(waits[i])})) << i;
    const auto warned = lines("failed to spawn agent");
    ASSERT_EQ(warned.size(), i + 1);
    EXPECT_TRUE(warned.back().ends_with(
        " WARN brimvale_host_service::win::spawn: failed to spawn agent error=CreateProcessAsUserW: exec: Permission "
        "denied (os error 13) backoff_secs=" +
        std::to_string(waits[i])))
        << warned.back();
    if (i + 1 == waits.size()) {
      EXPECT_EQ(platform::open_descriptor_count(), fds);
      // The program is fixed during the last wait: the next launch succeeds.
      std::filesystem::remove(agent);
      std::filesystem::create_symlink(kProbe, agent);
    }
  }
  clock_.advance(std::chrono::seconds(waits.back()));

  // Running: only the console check is pending. The agent dies; after the restart pause the
  // launch fails again, and waits the first back-off.
  const auto pid = next_agent();
  ASSERT_TRUE(pending_is({1s}));
  std::filesystem::remove(agent);
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  ASSERT_TRUE(pending_is({500ms}));
  EXPECT_EQ(lines("agent exited; will respawn").size(), 1u);
  ASSERT_TRUE(advance_until(500ms, {1s}));
  const auto warned = lines("failed to spawn agent");
  ASSERT_EQ(warned.size(), waits.size() + 1);
  EXPECT_TRUE(warned.back().ends_with("backoff_secs=1")) << warned.back();

  // A shutdown during a back-off ends the task without another launch.
  shutdown_tx_.send(true);
  join();
  EXPECT_EQ(lines("failed to spawn agent").size(), waits.size() + 1);
  EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
}

TEST_F(AgentSupervisorTest, AnAgentThatExitsIsStartedAgainAfterHalfASecond) {
  sessions_->set_user(1, world_.user("/home/ann", platform::Environment{{"LAUNCH_PROBE_EXIT", "0"}}));
  start(SpawnMode::WtsSession);
  const auto first = next_agent();
  ASSERT_TRUE(pending_is({500ms}));
  clock_.advance(499ms);
  ASSERT_TRUE(pending_is({500ms}));
  EXPECT_EQ(world_.report_count(), 1u);
  clock_.advance(1ms);
  const auto second = next_agent();
  EXPECT_NE(first, second);
  ASSERT_TRUE(pending_is({500ms}));

  // A shutdown during the pause ends the task without another launch.
  shutdown_tx_.send(true);
  join();
  EXPECT_EQ(world_.report_count(), 2u);
  EXPECT_TRUE(lines("failed to spawn agent").empty());
  const auto exited = lines("agent exited; will respawn");
  ASSERT_EQ(exited.size(), 2u);
  EXPECT_TRUE(exited[0].ends_with("agent exited; will respawn pid=" + std::to_string(first) + " exit_code=Some(0)"))
      << exited[0];
  EXPECT_TRUE(eventually([&] { return process_gone(first) && process_gone(second); }));
}

// Each agent is recorded with the session it was started in (logind's "c2" here, whatever
// its number) before it can connect, and only while it runs: the agent pipe admits it by that.
TEST_F(AgentSupervisorTest, EachAgentIsRecordedWithItsSessionWhileItRuns) {
  const platform::SessionId c2 = platform::session_id_of_logind("c2").value();
  SessionInfo console{c2, true, world_.user("/home/ann"), ":0", "Default"};
  console.name = "c2";
  sessions_->put(console);
  sessions_->set_console(c2);
  for (const SpawnMode mode : {SpawnMode::WtsSession, SpawnMode::CaptureAgentBroker}) {
    SCOPED_TRACE(::testing::Message() << "mode " << static_cast<int>(mode));
    start(mode);
    const auto pid = next_agent();
    EXPECT_EQ(started_->agent_session(static_cast<std::int32_t>(pid)), c2);
    EXPECT_TRUE(started_->supervisor_present());
    shutdown_tx_.send(true);
    ASSERT_TRUE(pending_is({200ms}));
    clock_.advance(200ms);
    join();
    EXPECT_EQ(started_->agent_session(static_cast<std::int32_t>(pid)), std::nullopt);
    shutdown_tx_ = runtime::watch_channel(false).first;
    shutdown_rx_ = shutdown_tx_.subscribe();
  }
}

TEST_F(AgentSupervisorTest, AConsoleChangeEndsTheAgentAndStartsOneInTheNewSession) {
  // As root, the second session's user is another account: the launch from the runtime's
  // threads switches to it.
  const bool root = ::geteuid() == 0;
  sessions_->put(SessionInfo{2, true, world_.user("/home/bob", {}, root ? 65534 : ::getuid()), ":1", "Default"});
  start(SpawnMode::WtsSession);
  const auto first = next_agent();
  ASSERT_TRUE(pending_is({1s}));

  // A switch in progress leaves the agent alone.
  sessions_->set_console(platform::kNoConsoleSession);
  ASSERT_TRUE(advance_until(1s, {1s}));
  EXPECT_FALSE(process_gone(first));
  // So does the greeter a screen locker brings in front of the user's session (light-locker's
  // lock on LightDM): the user's session is locked, not left, and no agent of this launch could
  // run for a greeter. The viewer keeps the user's session.
  SessionInfo greeter{3, true, std::nullopt, ":2", "Winlogon"};
  greeter.greeter = true;
  sessions_->put(greeter);
  sessions_->set_console(3);
  ASSERT_TRUE(advance_until(1s, {1s}));
  ASSERT_TRUE(advance_until(1s, {1s}));
  EXPECT_FALSE(process_gone(first));
  EXPECT_TRUE(lines("active console session changed").empty());
  EXPECT_TRUE(lines("failed to spawn agent").empty());

  // Sessions that cannot be read at that moment (logind busy) tell nothing: the agent stays
  // until they can.
  table_->busy = true;
  sessions_->set_console(2);
  ASSERT_TRUE(advance_until(1s, {1s}));
  EXPECT_FALSE(process_gone(first));
  EXPECT_TRUE(lines("active console session changed").empty());
  table_->busy = false;
  clock_.advance(1s);
  ASSERT_TRUE(pending_is({200ms}));
  const auto changed = lines("active console session changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_TRUE(changed[0].ends_with("pid=" + std::to_string(first) + " spawned=1")) << changed[0];
  clock_.advance(200ms);
  const auto second = next_agent();
  ASSERT_TRUE(pending_is({1s}));  // running: its launch was logged
  if (root) EXPECT_EQ(world_.report(second).uid, "65534");
  EXPECT_TRUE(eventually([&] { return process_gone(first); }));
  const auto spawned = lines("spawned agent (WTS session)");
  ASSERT_EQ(spawned.size(), 2u);
  EXPECT_TRUE(spawned[1].ends_with("pid=" + std::to_string(second) + " session=2")) << spawned[1];
  EXPECT_TRUE(lines("failed to spawn agent").empty());
}

TEST_F(AgentSupervisorTest, ShutdownEndsTheRunningAgent) {
  start(SpawnMode::WtsSession);
  const auto pid = next_agent();
  ASSERT_TRUE(pending_is({1s}));
  shutdown_tx_.send(true);
  ASSERT_TRUE(pending_is({200ms}));
  EXPECT_FALSE(task_->is_finished());
  clock_.advance(200ms);
  join();
  EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
  const auto stopping = lines("shutdown — terminating agent");
  ASSERT_EQ(stopping.size(), 1u);
  EXPECT_TRUE(stopping[0].ends_with("pid=" + std::to_string(pid))) << stopping[0];
}

TEST_F(AgentSupervisorTest, WithoutASessionItLooksAgainEveryFiveSeconds) {
  sessions_->set_console(platform::kNoConsoleSession);
  sessions_->put(SessionInfo{1, false, world_.user("/home/ann"), ":0", "Default"});
  start(SpawnMode::WtsSession);
  ASSERT_TRUE(pending_is({5s}));
  ASSERT_TRUE(advance_until(5s, {5s}));
  // A remote session becomes active: the agent starts there.
  sessions_->put(SessionInfo{3, true, world_.user("/home/cy"), ":3", "Default"});
  clock_.advance(5s);
  const auto pid = next_agent();
  ASSERT_TRUE(pending_is({1s}));
  EXPECT_TRUE(lines("spawned agent (WTS session)")[0].ends_with("pid=" + std::to_string(pid) + " session=3"));
  EXPECT_TRUE(lines("failed to spawn agent").empty());
}

TEST_F(AgentSupervisorTest, BrokerModeStartsTheDaemonPointedAtTheUsersProfile) {
  start(SpawnMode::CaptureAgentBroker);
  const auto with_user = next_agent();
  const auto report = world_.report(with_user);
  EXPECT_EQ(report.args, (std::vector<std::string>{"daemon", R"(\\.\pipe\brimvale-host-agent)"}));
  EXPECT_EQ(report.env, (std::vector<std::string>{"DISPLAY=:0", "HOST_FILE_SAFE_ROOT=/home/ann",
                                                  "LAUNCH_PROBE_REPORT_DIR=" + world_.reports_dir().string(),
                                                  "SERVICE_ONLY=1", "USERPROFILE=/home/ann"}));
  EXPECT_EQ(report.fds, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(lines("injecting HOST_FILE_SAFE_ROOT + USERPROFILE for agent").size(), 1u);

  // Logged off: the next agent sees the service's environment with only the session's
  // display added. The launch handle is what the supervisor watches: the agent's exit is noticed.
  sessions_->set_user(1, std::nullopt);
  ::kill(static_cast<pid_t>(with_user), SIGKILL);
  ASSERT_TRUE(pending_is({500ms}));
  clock_.advance(500ms);
  const auto without_user = next_agent();
  ASSERT_TRUE(pending_is({1s}));  // running: its launch was logged
  auto service_env = host_->environment();
  service_env.set("DISPLAY", ":0");
  EXPECT_EQ(world_.report(without_user).env, service_env.entries());
  EXPECT_EQ(lines("no interactive user; agent will use SYSTEM env safe-root + home").size(), 1u);
  const auto spawned = lines("spawned agent (winlogon SYSTEM-token broker)");
  ASSERT_EQ(spawned.size(), 2u);
  EXPECT_TRUE(spawned[1].ends_with("pid=" + std::to_string(without_user) + " session=1")) << spawned[1];

  // No console session: no launch, no failure.
  sessions_->set_console(platform::kNoConsoleSession);
  ::kill(static_cast<pid_t>(without_user), SIGKILL);
  ASSERT_TRUE(pending_is({500ms}));
  clock_.advance(500ms);
  ASSERT_TRUE(pending_is({5s}));
  EXPECT_TRUE(lines("failed to spawn agent").empty());
}

// Broker mode has an agent for the logon screen: the greeter a screen locker brings in front
// gets it, as the Winlogon desktop does.
TEST_F(AgentSupervisorTest, BrokerModeFollowsTheConsoleToTheGreeter) {
  start(SpawnMode::CaptureAgentBroker);
  const auto first = next_agent();
  ASSERT_TRUE(pending_is({1s}));
  SessionInfo greeter{3, true, std::nullopt, ":2", "Winlogon"};
  greeter.greeter = true;
  sessions_->put(greeter);
  sessions_->set_console(3);
  clock_.advance(1s);
  ASSERT_TRUE(pending_is({200ms}));
  ASSERT_EQ(lines("active console session changed").size(), 1u);
  clock_.advance(200ms);
  const auto second = next_agent();
  EXPECT_TRUE(eventually([&] { return process_gone(first); }));
  const auto spawned = lines("spawned agent (winlogon SYSTEM-token broker)");
  ASSERT_EQ(spawned.size(), 2u);
  EXPECT_TRUE(spawned[1].ends_with("pid=" + std::to_string(second) + " session=3")) << spawned[1];
}

// The console user's session runs on a private X server of a second account that admits only
// holders of its cookie. The broker launch finds the display and the authority file from the
// session (its leader's child, a program of that user, uses them) and gives both to the agent,
// whose environment then opens the display; without the authority it could not.
TEST_F(AgentSupervisorTest, BrokerModeAgentGetsTheConsoleSessionsDisplayAndAuthority) {
  if (!brimvale::testing::can_act_as_other_account()) GTEST_SKIP() << "needs root to run a second account";
  brimvale::testing::TempDir x_dir("bv-broker-x");
  ::chmod(x_dir.path().c_str(), 0755);
  const std::string cookie = "0123456789abcdef0123456789abcdef";
  const auto server_auth = x_dir.path() / "server.xauth";
  const auto user_auth = x_dir.path() / "user.xauth";
  ASSERT_EQ(run_program({"xauth", "-q", "-f", server_auth.string(), "add", ":0", ".", cookie}), 0);
  ASSERT_EQ(::chown(server_auth.c_str(), brimvale::testing::kOtherAccountUid, brimvale::testing::kOtherAccountGid), 0);
  brimvale::testing::Xvfb server(320, 240, {"-auth", server_auth.string()}, true);
  ASSERT_EQ(run_program({"xauth", "-q", "-f", user_auth.string(), "add", server.name(), ".", cookie}), 0);
  ASSERT_EQ(::chown(user_auth.c_str(), brimvale::testing::kOtherAccountUid, brimvale::testing::kOtherAccountGid), 0);
  ASSERT_EQ(::chmod(user_auth.c_str(), 0600), 0);

  // The session as logind records it: the user, the display, the leader whose child uses both.
  SessionLeader leader({"DISPLAY=" + server.name(), "XAUTHORITY=" + user_auth.string(), "XDG_CURRENT_DESKTOP=XFCE",
                        "LANG=C.UTF-8"},
                       brimvale::testing::kOtherAccountUid);
  SessionInfo session{1, true, platform::session_user_of(brimvale::testing::kOtherAccountUid, server.name()),
                      server.name(), "Default"};
  session.leader = leader.pid();
  sessions_->put(session);
  std::filesystem::create_directories(host_->folders().run_dir);  // the pipe servers' folder
  start(SpawnMode::CaptureAgentBroker);
  const auto report = world_.report(next_agent());

  const auto value_of = [&](const std::string& name) -> std::optional<std::string> {
    for (const auto& entry : report.env) {
      if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
    }
    return std::nullopt;
  };
  EXPECT_EQ(value_of("DISPLAY"), server.name());
  // The agent gets the bytes the service checked, in a file of the service's own: the user's
  // file, swapped for a link to another account's cookie after the check, changes nothing.
  const auto copy = host_->folders().run_dir / "session-1.xauthority";
  EXPECT_EQ(value_of("XAUTHORITY"), copy.string());
  EXPECT_EQ(read_file(copy), read_file(user_auth));
  struct stat st {};
  ASSERT_EQ(::lstat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::filesystem::remove(user_auth);
  std::filesystem::create_symlink(server_auth, user_auth);
  // The agent's environment opens the user's display; the service's own would not.
  EXPECT_EQ(run_program({"xdpyinfo"}, report.env), 0);
  EXPECT_NE(run_program({"xdpyinfo"}, std::vector<std::string>{"DISPLAY=" + server.name(), "XAUTHORITY=/nonexistent"}), 0);
  // The session's own variables reach the agent, from the user's program of the session.
  EXPECT_EQ(value_of("XDG_CURRENT_DESKTOP"), "XFCE");
  EXPECT_EQ(value_of("LANG"), "C.UTF-8");
}

TEST_F(AgentSupervisorTest, LocalModeNeverChecksTheConsole) {
  start(SpawnMode::Local);
  const auto pid = next_agent();
  EXPECT_EQ(world_.report(pid).env, host_->environment().entries());
  ASSERT_TRUE(pending_is({}));
  sessions_->set_console(7);
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  ASSERT_TRUE(pending_is({500ms}));
  EXPECT_TRUE(lines("active console session changed").empty());
}

TEST_F(AgentSupervisorTest, AMissingAgentProgramEndsTheSupervisorAtOnce) {
  std::filesystem::remove(world_.service_dir() / "brimvale-capture-agent");
  start(SpawnMode::WtsSession);
  try {
    join();
    FAIL() << "the supervisor ran without its agent";
  } catch (const Error& e) {
    EXPECT_EQ(describe(e), "brimvale-capture-agent not found at " +
                               (world_.service_dir() / "brimvale-capture-agent").string() +
                               " — make sure both binaries are deployed together");
  }
  EXPECT_EQ(world_.report_count(), 0u);
  EXPECT_TRUE(lines("agent supervisor started").empty());
}

// The service body with the real supervisor: the agent is ended within the join bound.
asio::awaitable<void> supervisor_body_idle(runtime::WatchReceiver<bool> shutdown) {
  co_await runtime::wait_shutdown(shutdown);
}
asio::awaitable<void> supervisor_body_forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(asio::use_awaitable);
}
asio::awaitable<void> supervisor_body_until_agent(const SpawnWorld* world) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (world->report_count() == 0) {
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

TEST(AgentSupervisorInTheBody, ShutdownEndsTheAgentWithinTheJoinBound) {
  SpawnWorld world;
  auto sessions = std::make_shared<platform::InMemorySessionTable>();
  sessions->put(SessionInfo{1, true, world.user("/home/ann"), ":0", "Default"});
  sessions->set_console(1);
  auto host = world.host(sessions);
  log::CaptureLogs logs{log::Filter(log::Level::Info)};

  BodyOperations ops;
  ops.run_registry_bootstrap = []() -> asio::awaitable<bool> { co_return false; };
  ops.updater_bootstrap_task = []() -> asio::awaitable<void> { co_return; };
  ops.run_pipe_servers = [](PipeServersArgs) { return supervisor_body_forever(); };
  ops.heartbeat_task = [](HeartbeatArgs args) { return supervisor_body_idle(std::move(args.shutdown)); };
  ops.supervise_desk_app = [](runtime::WatchReceiver<bool> shutdown) { return supervisor_body_idle(shutdown); };
  ops.headless_session_task = [](HeadlessSessionTaskArgs args) {
    return supervisor_body_idle(std::move(args.shutdown));
  };
  ops.session_task = [](SessionTaskArgs args) { return supervisor_body_idle(std::move(args.shutdown)); };
  // The service's own supervisor, on the steady clock.
  ops.supervise_agent = [&host, &world](SpawnMode mode, runtime::WatchReceiver<bool> shutdown) {
    return supervise_agent(mode, std::move(shutdown), AgentSupervisorEnv{host.get(), world.own_exe()});
  };

  runtime::Runtime rt(4);
  const SpawnWorld* w = &world;
  StopWait stop = [w] { return supervisor_body_until_agent(w); };
  rt.block_on(run_body(SpawnMode::WtsSession, false, stop, std::move(ops)));

  const auto pids = world.reported_pids();
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(eventually([&] { return process_gone(pids[0]); }));
  EXPECT_EQ(lines_with(logs.lines(), "shutdown — terminating agent").size(), 1u);
  EXPECT_TRUE(lines_with(logs.lines(), "didn't exit in 3s").empty());
}

}  // namespace
}  // namespace brimvale::host_service::win::spawn
