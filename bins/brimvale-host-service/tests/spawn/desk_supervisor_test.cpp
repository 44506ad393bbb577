// The desk-app supervisor on a real runtime with its pauses on a virtual clock: its decisions on
// a process table the test writes, and once for real on /proc with the probe program as the desk.

#include "win/brimvale_desk_supervisor.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <map>

#include "brimvale/base/error.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/version.hpp"
#include "brimvale/runtime/runtime.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "brimvale/testing/session_scope.hpp"
#include "brimvale/testing/test_files.hpp"
#include "spawn_test_support.hpp"
#include "win/pipe/peer_policy.hpp"
#include "win/spawn/session_launch.hpp"

namespace brimvale::host_service::win {
namespace {

using namespace spawn::spawn_testing;
using platform::SessionInfo;
using Durations = std::vector<std::chrono::steady_clock::duration>;

constexpr std::uint64_t kServiceStart = 1000;

// A process table the test writes; records what the supervisor asks of it.
class FakeDeskProcesses final : public DeskProcessTable {
 public:
  std::vector<DeskProcessEntry> entries;
  std::map<std::uint32_t, std::optional<std::uint64_t>> created;
  bool scan_fails = false;
  bool terminate_fails = false;

  std::vector<DeskProcessEntry> scan(std::string_view target_name) override {
    record("scan " + std::string(target_name));
    if (scan_fails) throw Error("Access is denied. (os error 5)");
    return entries;
  }
  std::optional<std::uint64_t> creation_time(std::uint32_t pid) override {
    record("times " + std::to_string(pid));
    return created[pid];
  }
  void terminate(std::uint32_t pid) override {
    record("terminate " + std::to_string(pid));
    if (terminate_fails) throw Error("TerminateProcess(" + std::to_string(pid) + "): Access is denied. (os error 5)");
  }
  std::uint64_t now() override { return 5000; }
  std::uint64_t epoch_seconds(std::uint64_t ticks) override { return ticks / 100; }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

class DeskSupervisorTest : public ::testing::Test {
 protected:
  DeskSupervisorTest() {
    sessions_->put(SessionInfo{1, true, world_.user("/home/ann"), ":0", "Default"});
    sessions_->put(SessionInfo{2, true, world_.user("/home/bob"), ":1", "Default"});
    sessions_->set_console(1);
  }
  ~DeskSupervisorTest() override { stop(); }

  void start(DeskSupervisorEnv env) {
    task_.emplace(runtime::spawn(rt_.executor(), supervise_desk_app(shutdown_tx_.subscribe(), std::move(env))));
  }
  DeskSupervisorEnv fake_env() {
    DeskSupervisorEnv env{host_.get(), world_.own_exe(), started_, processes_, clock_.sleeper(), kServiceStart};
    env.spawn_desk = [this](platform::SessionId session, const std::filesystem::path& desk) {
      std::lock_guard lock(spawn_mutex_);
      spawns_.push_back(std::to_string(session) + " " + desk.filename().string());
      return platform::SpawnedProcess{};
    };
    return env;
  }
  std::vector<std::string> spawns() {
    std::lock_guard lock(spawn_mutex_);
    return spawns_;
  }
  bool pending_is(const Durations& expected) {
    return eventually([&] { return clock_.pending() == expected; });
  }
  bool advance_until(std::chrono::steady_clock::duration by, const Durations& expected) {
    const int before = clock_.started();
    clock_.advance(by);
    return eventually([&] { return clock_.started() > before && clock_.pending() == expected; });
  }
  std::vector<std::string> lines(std::string_view text) const { return lines_with(logs_.lines(), text); }
  void stop() {
    if (!task_) return;
    shutdown_tx_.send(true);
    while (!task_->is_finished()) {
      clock_.advance(1h);
      std::this_thread::sleep_for(1ms);
    }
    try {
      rt_.block_on(task_->join());
    } catch (...) {
    }
    task_.reset();
  }

  SpawnWorld world_;
  std::shared_ptr<platform::InMemorySessionTable> sessions_ = std::make_shared<platform::InMemorySessionTable>();
  std::unique_ptr<platform::Host> host_ = world_.host(sessions_);
  std::shared_ptr<pipe::StartedProcesses> started_ = std::make_shared<pipe::StartedProcesses>();
  std::shared_ptr<FakeDeskProcesses> processes_ = std::make_shared<FakeDeskProcesses>();
  VirtualClock clock_;
  log::CaptureLogs logs_{log::Filter(log::Level::Trace)};
  runtime::Runtime rt_{2};
  runtime::WatchSender<bool> shutdown_tx_ = runtime::watch_channel(false).first;
  std::optional<runtime::JoinHandle<void>> task_;
  std::mutex spawn_mutex_;
  std::vector<std::string> spawns_;
};

TEST_F(DeskSupervisorTest, OneTickDecidesOnTheFirstDeskOfTheConsoleSession) {
  struct Case {
    std::string_view name;
    std::vector<DeskProcessEntry> entries;
    std::map<std::uint32_t, std::optional<std::uint64_t>> created;
    platform::SessionId console = 1;
    bool terminate_fails = false;
    bool scan_fails = false;
    std::vector<std::string> calls;
    std::vector<std::string> spawns;
    std::string logged;  // a line the tick logs (its end)
  };
  const std::string scan = "scan brimvale-desk";
  const Case cases[] = {
      {"created at the service start: fresh", {{7, "brimvale-desk", 1}}, {{7, kServiceStart}}, 1, false, false,
       {scan, "times 7"}, {}, "deemed fresh (newer-or-equal to service); NOT restarting pid=7 session=1"},
      {"one tick earlier: restarted", {{7, "brimvale-desk", 1}}, {{7, kServiceStart - 1}}, 1, false, false,
       {scan, "times 7", "terminate 7"}, {"1 brimvale-desk"},
       "predates this service instance; restarting pid=7 session=1"},
      {"first match of the console session only",
       {{3, "bash", 1}, {5, "brimvale-desk", 2}, {6, "brimvale-desk", 1}, {8, "brimvale-desk", 1}},
       {{6, kServiceStart + 5}, {8, 0}}, 1, false, false, {scan, "times 6"}, {},
       "WTS scan wts_count=4 active_session=1 brimvale_desk_named=2 found_pid=Some(6)"},
      {"only in another session: started", {{5, "brimvale-desk", 2}}, {}, 1, false, false, {scan}, {"1 brimvale-desk"},
       "WTS scan wts_count=1 active_session=1 brimvale_desk_named=1 found_pid=None"},
      {"a copy under another name is not the desk", {{5, "brimvale-desk-old", 1}, {6, std::nullopt, 1}}, {}, 1, false,
       false, {scan}, {"1 brimvale-desk"}, "no brimvale-desk in active session; spawning session=1"},
      {"times unreadable: another is started", {{7, "brimvale-desk", 1}}, {{7, std::nullopt}}, 1, false, false,
       {scan, "times 7"}, {"1 brimvale-desk"}, "found brimvale-desk but GetProcessTimes failed pid=7"},
      {"terminate fails: nothing started", {{7, "brimvale-desk", 1}}, {{7, 0}}, 1, true, false,
       {scan, "times 7", "terminate 7"}, {},
       "terminate failed; will retry next tick error=TerminateProcess(7): Access is denied. (os error 5) pid=7"},
      {"nobody at the console", {{7, "brimvale-desk", 1}}, {}, platform::kNoConsoleSession, false, false, {}, {},
       "no active console session; skipping tick"},
      {"console session 0", {{7, "brimvale-desk", 1}}, {}, 0, false, false, {}, {},
       "no active console session; skipping tick"},
      {"the scan fails", {}, {}, 1, false, true, {scan}, {},
       "tick failed error=WTSEnumerateProcessesExW: Access is denied. (os error 5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    processes_ = std::make_shared<FakeDeskProcesses>();
    processes_->entries = c.entries;
    processes_->created = c.created;
    processes_->terminate_fails = c.terminate_fails;
    processes_->scan_fails = c.scan_fails;
    sessions_->set_console(c.console);
    {
      std::lock_guard lock(spawn_mutex_);
      spawns_.clear();
    }
    start(fake_env());
    ASSERT_TRUE(pending_is({5s}));
    EXPECT_TRUE(processes_->calls().empty()) << "the first tick comes 5 s after the start";
    const bool restarts = c.spawns.size() == 1 && c.calls.size() == 3;
    if (restarts) {
      ASSERT_TRUE(advance_until(5s, {500ms}));
      EXPECT_TRUE(spawns().empty()) << "nothing starts before the restart pause";
      ASSERT_TRUE(advance_until(500ms, {5s}));
    } else {
      ASSERT_TRUE(advance_until(5s, {5s}));
    }
    EXPECT_EQ(processes_->calls(), c.calls);
    EXPECT_EQ(spawns(), c.spawns);
    bool found = false;
    for (const auto& line : logs_.lines()) found = found || line.ends_with(c.logged);
    EXPECT_TRUE(found) << c.logged;
    stop();
  }
}

TEST_F(DeskSupervisorTest, AFailedTerminateIsRetriedEachTickWithoutASecondDesk) {
  processes_->entries = {{7, "brimvale-desk", 1}};
  processes_->created = {{7, 0}};
  processes_->terminate_fails = true;
  start(fake_env());
  ASSERT_TRUE(pending_is({5s}));
  ASSERT_TRUE(advance_until(5s, {5s}));
  ASSERT_TRUE(advance_until(5s, {5s}));
  EXPECT_EQ(lines("terminate failed; will retry next tick").size(), 2u);
  EXPECT_TRUE(spawns().empty());
}

TEST_F(DeskSupervisorTest, ShutdownEndsTheWaitAtOnce) {
  start(fake_env());
  ASSERT_TRUE(pending_is({5s}));
  shutdown_tx_.send(true);
  rt_.block_on(task_->join());
  task_.reset();
  EXPECT_EQ(lines("brimvale-desk supervisor: shutdown received").size(), 1u);
  EXPECT_TRUE(processes_->calls().empty());
  EXPECT_EQ(lines("brimvale-desk supervisor: starting").size(), 1u);
  EXPECT_TRUE(lines("brimvale-desk supervisor: starting")[0].ends_with(
      "interval_secs=5 service_version=\"" + std::string(kProductVersion) + "\" service_start_epoch=10"));
}

// The service stopping just as a tick falls due: the supervisor sees the stop before it acts
// on the tick, so no desk is started that would outlive the service. Asked for again and again,
// since which of the two wakes the supervisor first is the scheduler's choice.
TEST_F(DeskSupervisorTest, AStopThatComesWithTheTickStartsNoDesk) {
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    shutdown_tx_ = runtime::watch_channel(false).first;
    start(fake_env());
    ASSERT_TRUE(pending_is({5s}));
    shutdown_tx_.send(true);
    clock_.advance(5s);
    rt_.block_on(task_->join());
    task_.reset();
    ASSERT_TRUE(spawns().empty());
  }
}

TEST_F(DeskSupervisorTest, WithoutTheDeskBesideTheServiceItIsDisabled) {
  std::filesystem::remove(world_.service_dir() / "brimvale-desk");
  start(fake_env());
  rt_.block_on(task_->join());
  task_.reset();
  const auto warned = lines("supervisor disabled");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("brimvale-desk not found at "), std::string::npos) << warned[0];
  EXPECT_EQ(clock_.started(), 0);
}

TEST(DeskTargetName, FileNameInLowerCase) {
  EXPECT_EQ(desk_target_name("/opt/Brimvale/Brimvale-Desk"), "brimvale-desk");
  EXPECT_EQ(desk_target_name("/opt/brimvale/"), "brimvale-desk");
}

// The state letter of /proc/<pid>/stat ('Z' for a process that ended and waits to be reaped),
// '?' when the process is gone.
char process_state(std::uint32_t pid) {
  const std::string stat = brimvale::testing::file_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Once for real: a desk older than the (injected) service start is killed through /proc and a
// new one is started with --tray as the console user, recorded until it is reaped.
TEST_F(DeskSupervisorTest, ARealStaleDeskIsKilledAndStartedAgain) {
  if (const auto why = brimvale::testing::SessionScope::unavailable_reason()) GTEST_SKIP() << *why;
  const auto install = world_.root() / "install";
  std::filesystem::create_directories(install);
  std::filesystem::copy_file(kProbe, install / "brimvale-desk");
  std::filesystem::permissions(install / "brimvale-desk", std::filesystem::perms(0755));
  // A session of the test's own, as logind names one: the supervisor ends every desk of the
  // console session that predates it, and other tests run programs of that name meanwhile.
  const std::string session_name = "c" + std::to_string(::getpid());
  const brimvale::testing::SessionScope scope(session_name);
  const auto session = platform::session_id_of_logind(session_name).value();
  SessionInfo console{session, true, world_.user("/home/ann"), ":7", "Default"};
  console.name = session_name;
  sessions_->put(console);
  sessions_->set_console(session);

  platform::PosixProcessLauncher launcher;
  platform::LaunchRequest old_desk;
  old_desk.program = install / "brimvale-desk";
  old_desk.environment = {"LAUNCH_PROBE_REPORT_DIR=" + world_.reports_dir().string()};
  old_desk.cgroups = {scope.folder() / "cgroup.procs"};  // started by the user's session
  auto old = launcher.launch(old_desk);
  ASSERT_TRUE(eventually([&] { return world_.report_count() == 1; }));

  auto table = std::shared_ptr<DeskProcessTable>(proc_desk_process_table(started_));
  (void)table->scan("brimvale-desk");
  const auto old_start = table->creation_time(old.pid);
  ASSERT_TRUE(old_start.has_value());
  // The service starts in a later clock tick than the old desk; a desk started after it is fresh.
  ASSERT_TRUE(eventually([&] { return table->now() > *old_start; }));
  DeskSupervisorEnv env{host_.get(), [&] { return install / "brimvale-host-service"; }, started_, table,
                        clock_.sleeper(), table->now()};
  start(std::move(env));
  ASSERT_TRUE(pending_is({5s}));
  ASSERT_TRUE(advance_until(5s, {500ms}));
  EXPECT_TRUE(eventually([&] { return process_state(old.pid) == 'Z'; })) << "killed, not yet reaped by its parent";
  EXPECT_FALSE(old.process.try_exit_code().has_value()) << "ended by a signal";
  ASSERT_TRUE(advance_until(500ms, {5s}));

  ASSERT_TRUE(eventually([&] { return world_.report_count() == 2; }));
  std::uint32_t fresh = 0;
  for (auto pid : world_.reported_pids()) {
    if (pid != old.pid) fresh = pid;
  }
  const auto report = world_.report(fresh);
  EXPECT_EQ(report.args, std::vector<std::string>{"--tray"});
  EXPECT_NE(std::find(report.env.begin(), report.env.end(), "DISPLAY=:7"), report.env.end());
  EXPECT_NE(std::find(report.env.begin(), report.env.end(), "BRIMVALE_RUN_DIR=" + host_->folders().run_dir.string()),
            report.env.end());
  EXPECT_EQ(std::find(report.env.begin(), report.env.end(), "SERVICE_ONLY=1"), report.env.end());
  EXPECT_TRUE(started_->is_desk_app(static_cast<std::int32_t>(fresh)));

  // The next tick finds the new desk fresh and leaves it alone.
  ASSERT_TRUE(advance_until(5s, {5s})) << ::testing::PrintToString(lines("supervisor"));
  EXPECT_EQ(world_.report_count(), 2u);
  EXPECT_EQ(lines("deemed fresh").size(), 1u);

  // Reaped, it is forgotten.
  ::kill(static_cast<pid_t>(fresh), SIGKILL);
  EXPECT_TRUE(eventually([&] { return !started_->is_desk_app(static_cast<std::int32_t>(fresh)); }));
  EXPECT_TRUE(eventually([&] { return process_gone(fresh); }));
}

}  // namespace
}  // namespace brimvale::host_service::win
