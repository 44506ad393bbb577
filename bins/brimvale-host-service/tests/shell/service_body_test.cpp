#include "win/service_body.hpp"
#include "win/service_main.hpp"

#include "shell_test_support.hpp"

#include "brimvale/logging/logging.hpp"
#include "brimvale/runtime/runtime.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <system_error>

namespace brimvale::host_service::win {
namespace {

using namespace testing;
using std::chrono::steady_clock;

asio::awaitable<void> at_once() { co_return; }

// The join bound of these tests: short, so that a hung task costs little.
constexpr std::chrono::milliseconds kShortJoinBound{250};

class ServiceBodyTest : public ::testing::Test {
 protected:
  void run(SpawnMode mode, bool headless, FakeBehaviour behaviour = {}) {
    rt_.block_on(run_body(mode, headless, at_once, fake_operations(rec_, std::move(behaviour)),
                          BodyOptions{kShortJoinBound}));
  }
  // The captured lines of the shell's own target.
  std::vector<std::string> shell_lines() const {
    std::vector<std::string> out;
    for (const auto& line : untimed(logs_.lines())) {
      if (line.find(" brimvale_host_service::win: ") != std::string::npos) out.push_back(line);
    }
    return out;
  }

  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  log::CaptureLogs logs_{log::Filter(log::Level::Info)};
  runtime::Runtime rt_{kRuntimeWorkerThreads};
};

TEST_F(ServiceBodyTest, StartsEveryTaskInOrderAndStopsThemInOrder) {
  run(SpawnMode::WtsSession, false);
  const auto events = rec_->events();
  const std::vector<std::string> started(events.begin(), events.begin() + 7);
  EXPECT_EQ(started, (std::vector<std::string>{"run_registry_bootstrap", "updater_bootstrap_task", "run_pipe_servers",
                                               "heartbeat_task", "supervise_desk_app", "supervise_agent WtsSession",
                                               "session_task"}));
  for (const auto* seen : {"heartbeat_task saw shutdown", "supervise_desk_app saw shutdown",
                           "supervise_agent saw shutdown", "session_task saw shutdown", "run_pipe_servers aborted"}) {
    EXPECT_TRUE(rec_->has(seen)) << seen;
  }
  // Every task ended promptly: the shutdown logs only its first line.
  EXPECT_EQ(shell_lines(), (std::vector<std::string>{" INFO brimvale_host_service::win: shutdown requested"}));
}

TEST_F(ServiceBodyTest, WhatTheInputsSelect) {
  struct Case {
    SpawnMode mode;
    bool headless;
    std::vector<std::string> started;
  };
  const Case cases[] = {
      {SpawnMode::Disabled, false, {"heartbeat_task", "supervise_desk_app", "session_task"}},
      {SpawnMode::Local, false, {"heartbeat_task", "supervise_desk_app", "supervise_agent Local", "session_task"}},
      {SpawnMode::Disabled, true, {"heartbeat_task", "headless_session_task"}},
      {SpawnMode::CaptureAgentBroker, true, {"heartbeat_task", "supervise_agent CaptureAgentBroker",
                                             "headless_session_task"}},
  };
  for (const auto& c : cases) {
    rec_ = std::make_shared<Recorder>();
    run(c.mode, c.headless);
    std::vector<std::string> started;
    for (const auto& e : rec_->events()) {
      if (e.ends_with(" saw shutdown") || e.ends_with(" aborted")) continue;
      if (e == "run_registry_bootstrap" || e == "updater_bootstrap_task" || e == "run_pipe_servers") continue;
      started.push_back(e);
    }
    EXPECT_EQ(started, c.started) << spawn_mode_name(c.mode) << " headless=" << c.headless;
  }
}

TEST_F(ServiceBodyTest, HungTasksAreAbandonedInOrderWithinTheBound) {
  // The service's own bound is the one its WARN lines name.
  EXPECT_EQ(BodyOptions{}.task_join_timeout, std::chrono::seconds(3));
  const auto begin = steady_clock::now();
  run(SpawnMode::Local, false, FakeBehaviour{.hang = true});
  const auto took = steady_clock::now() - begin;
  EXPECT_EQ(shell_lines(), (std::vector<std::string>{
                               " INFO brimvale_host_service::win: shutdown requested",
                               " WARN brimvale_host_service::win: supervisor didn't exit in 3s; abandoning",
                               " WARN brimvale_host_service::win: session task didn't exit in 3s; abandoning",
                               " WARN brimvale_host_service::win: heartbeat task didn't exit in 3s; abandoning",
                               " WARN brimvale_host_service::win: brimvale-desk supervisor didn't exit in 3s; abandoning",
                           }));
  // Four waits of the bound each, then the 100 ms pause.
  EXPECT_GE(took, 4 * kShortJoinBound + kShutdownSettleDelay);
  EXPECT_LT(took, 4 * kShortJoinBound + kShutdownSettleDelay + std::chrono::milliseconds(1'400));
}

TEST_F(ServiceBodyTest, HeadlessHungTasksGiveOnlyTheirOwnLines) {
  run(SpawnMode::Disabled, true, FakeBehaviour{.hang = true});
  EXPECT_EQ(shell_lines(), (std::vector<std::string>{
                               " INFO brimvale_host_service::win: shutdown requested",
                               " WARN brimvale_host_service::win: session task didn't exit in 3s; abandoning",
                               " WARN brimvale_host_service::win: heartbeat task didn't exit in 3s; abandoning",
                           }));
}

TEST_F(ServiceBodyTest, RegistryBootstrapOutcomes) {
  struct Case {
    std::function<asio::awaitable<bool>()> bootstrap;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {[] { return returns(true); },
       {" INFO brimvale_host_service::win: registry-driven bootstrap completed; device is now provisioned",
        " INFO brimvale_host_service::win: shutdown requested"}},
      {[] { return returns(false); }, {" INFO brimvale_host_service::win: shutdown requested"}},
      // The error's own text, without its causes.
      {throws_error,
       {" WARN brimvale_host_service::win: registry-driven bootstrap failed; service will idle error=load state",
        " INFO brimvale_host_service::win: shutdown requested"}},
  };
  for (const auto& c : cases) {
    log::CaptureLogs logs{log::Filter(log::Level::Info)};
    rec_ = std::make_shared<Recorder>();
    run(SpawnMode::Disabled, false, FakeBehaviour{.bootstrap = c.bootstrap});
    EXPECT_EQ(untimed(logs.lines()), c.lines);
    // The same tasks start whatever the outcome.
    EXPECT_TRUE(rec_->has("session_task saw shutdown"));
    EXPECT_TRUE(rec_->has("supervise_desk_app saw shutdown"));
  }
}

TEST_F(ServiceBodyTest, FailedAgentSupervisorIsLoggedOnceAndNotWaitedFor) {
  auto ops = fake_operations(rec_);
  ops.supervise_agent = [](SpawnMode, runtime::WatchReceiver<bool>) { return failing_task("agent exe not found"); };
  // A task that failed long before the stop: its wait ends at once, nothing is logged.
  ops.session_task = [](SessionTaskArgs) { return failing_task("session broke"); };
  rt_.block_on(run_body(
      SpawnMode::Local, false, [] { return sleep_for(std::chrono::milliseconds(200)); }, std::move(ops)));
  EXPECT_EQ(shell_lines(), (std::vector<std::string>{
                               " WARN brimvale_host_service::win: agent supervisor exited with error "
                               "error=agent exe not found",
                               " INFO brimvale_host_service::win: shutdown requested",
                           }));
}

// The order the epoch test needs, as events: the heartbeat's bump, then the session task's
// look at its receiver, then the stop.
enum class EpochStep { Starting, Bumped, Looked };
using EpochSteps = runtime::WatchSender<EpochStep>;

// Waits until the steps have reached `step`; gives up after a bound that only a fault reaches.
asio::awaitable<void> reached(EpochSteps steps, EpochStep step) {
  using namespace asio::experimental::awaitable_operators;
  auto seen = steps.subscribe();
  auto at_or_past = [step](EpochStep now) { return now >= step; };
  co_await (seen.wait_for(at_or_past) || sleep_for(std::chrono::seconds(10)));
}

asio::awaitable<void> watch_epoch(std::shared_ptr<Recorder> rec, runtime::WatchReceiver<std::uint64_t> epoch,
                                  EpochSteps steps, runtime::WatchReceiver<bool> shutdown) {
  co_await reached(steps, EpochStep::Bumped);
  if (epoch.has_changed()) rec->add(fmt::format("session saw epoch {}", epoch.borrow()));
  steps.send(EpochStep::Looked);
  co_await runtime::wait_shutdown(shutdown);
}

asio::awaitable<void> bump_epoch(runtime::WatchSender<std::uint64_t> epoch, EpochSteps steps,
                                 runtime::WatchReceiver<bool> shutdown) {
  epoch.send_modify([](std::uint64_t& v) { ++v; });
  steps.send(EpochStep::Bumped);
  co_await runtime::wait_shutdown(shutdown);
}

TEST_F(ServiceBodyTest, SessionTaskSeesEpochBumpsMadeBeforeItRuns) {
  EpochSteps steps = runtime::watch_channel(EpochStep::Starting).first;
  auto ops = fake_operations(rec_);
  ops.heartbeat_task = [steps](HeartbeatArgs args) {
    return bump_epoch(args.cancel_epoch, steps, std::move(args.shutdown));
  };
  ops.session_task = [rec = rec_, steps](SessionTaskArgs args) {
    return watch_epoch(rec, std::move(args.cancel_epoch), steps, std::move(args.shutdown));
  };
  rt_.block_on(run_body(SpawnMode::Disabled, false, [steps] { return reached(steps, EpochStep::Looked); },
                        std::move(ops)));
  EXPECT_TRUE(rec_->has("session saw epoch 1"));
}

TEST_F(ServiceBodyTest, StopRequestedDuringTheBootstrapStillStartsThenStopsEverything) {
  StopRequest stop;
  auto ops = fake_operations(rec_, FakeBehaviour{.bootstrap = [stop] {
                                                   stop.request();
                                                   return returns(false);
                                                 }});
  const auto begin = steady_clock::now();
  rt_.block_on(service_body(stop, SpawnMode::WtsSession, false, std::move(ops)));
  EXPECT_LT(steady_clock::now() - begin, std::chrono::seconds(2));
  for (const auto* seen : {"heartbeat_task saw shutdown", "supervise_desk_app saw shutdown",
                           "supervise_agent saw shutdown", "session_task saw shutdown"}) {
    EXPECT_TRUE(rec_->has(seen)) << seen;
  }
  EXPECT_EQ(shell_lines(), (std::vector<std::string>{" INFO brimvale_host_service::win: shutdown requested"}));
}

TEST_F(ServiceBodyTest, ServiceFormWaitsForTheFlagNotForAWake) {
  StopRequest stop;
  std::atomic<bool> returned{false};
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.shutdown_notify->notify_waiters();  // a wake without the flag
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(returned.load());
    stop.request();
  });
  rt_.block_on(wait_for_stop_request(stop));
  returned = true;
  waker.join();
  EXPECT_TRUE(stop.stop_flag->load());
}

TEST_F(ServiceBodyTest, ConsoleBodyWithoutACtrlCListenerShutsDownAtOnce) {
  auto install = [](const asio::any_io_executor&) -> std::unique_ptr<CtrlCListener> {
    throw std::system_error(std::make_error_code(std::errc::too_many_files_open));
  };
  rt_.block_on(console_body(SpawnMode::Disabled, false, fake_operations(rec_), install));
  const auto lines = shell_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with(" WARN brimvale_host_service::win: ctrl_c listener failed error=")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("(os error 24)")) << lines[0];
  EXPECT_EQ(lines[1], " INFO brimvale_host_service::win: shutdown requested");
  EXPECT_TRUE(rec_->has("session_task saw shutdown"));
}

// ---- control handler ----

TEST(ControlHandler, StopAndShutdownRequestTheStopOthersAreAnsweredOrRefused) {
  struct Case {
    std::uint32_t control;
    std::uint32_t result;
    bool stops;
  };
  const Case cases[] = {
      {platform::kServiceControlStop, 0, true},
      {platform::kServiceControlShutdown, 0, true},
      {platform::kServiceControlInterrogate, 0, false},
      {platform::kServiceControlPause, 120, false},
      {platform::kServiceControlContinue, 120, false},
      {platform::kServiceControlParamChange, 120, false},
      {0xFFFF, 120, false},
  };
  for (const auto& c : cases) {
    StopRequest stop;
    auto registration = stop.shutdown_notify->prepare();
    EXPECT_EQ(host_service_control_handler(c.control, 0, nullptr, stop), c.result) << c.control;
    EXPECT_EQ(stop.stop_flag->load(), c.stops) << c.control;
    EXPECT_EQ(registration.is_notified(), c.stops) << c.control;
    // A second stop changes nothing but is answered the same.
    EXPECT_EQ(host_service_control_handler(c.control, 0, nullptr, stop), c.result);
  }
}

}  // namespace
}  // namespace brimvale::host_service::win
