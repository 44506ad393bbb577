// The poll loop on virtual time: real poll iterations and probation checks against a fake
// conductor on loopback, the clock moved only by the test.

#include <thread>

#include "brimvale/base/error.hpp"
#include "poll_loop_test_support.hpp"

namespace brimvale::updater {
namespace {

using namespace std::chrono_literals;
using testing::at;

class PollLoop : public testing::LoopMachine {
 protected:
  ~PollLoop() override { stop(); }

  void start() {
    shutdown_ = std::make_unique<ShutdownSignal>();
    env_.context = &context_;
    env_.clock = &time_;
    loop_ended_ = false;
    loop_error_ = nullptr;
    loop_ = std::thread([this] {
      try {
        rt_.block_on(poll_loop(env_, *shutdown_));
      } catch (...) {
        loop_error_ = std::current_exception();
      }
      loop_ended_ = true;
    });
  }
  void stop() {
    if (shutdown_) shutdown_->set();
    if (loop_.joinable()) loop_.join();
  }
  // Moves virtual time on by `by` and returns where the loop sleeps to once it has handled
  // everything that fell due.
  std::optional<std::chrono::steady_clock::time_point> advance(std::chrono::steady_clock::duration by) {
    time_.advance(by);
    return time_.settle();
  }
  void store_interval(std::optional<std::uint64_t> secs) {
    edit_state([&](UpdaterState& s) { s.poll_interval_secs = secs; });
  }

  PollLoopEnv env_;
  std::unique_ptr<ShutdownSignal> shutdown_;
  std::thread loop_;
  std::atomic<bool> loop_ended_{false};
  std::exception_ptr loop_error_;
};

TEST_F(PollLoop, PollsAtOnceThenEveryDefaultPeriod) {
  start();
  // The first iteration has run; the loop sleeps towards the ticker's next tick.
  EXPECT_EQ(time_.settle(), at(5s));
  EXPECT_EQ(polls(), 1u);
  EXPECT_EQ(state().last_check_result, "no-manifest");
  EXPECT_EQ(advance(21'600s - 1ms), at(21'600s));
  EXPECT_EQ(polls(), 1u);
  EXPECT_EQ(advance(1ms), at(21'605s));
  EXPECT_EQ(polls(), 2u);
  stop();
  EXPECT_FALSE(loop_error_);
  EXPECT_EQ(lines_with("shutdown signalled; exiting poll loop"), 1u);
}

// The period of the first poll as state.json gives it. A zero period would poll without
// pause: it counts as absent.
TEST_F(PollLoop, PeriodComesFromTheStateAtEachPoll) {
  const struct {
    const char* what;
    std::optional<std::string> state_text;
    std::chrono::seconds period;
    bool warns;
  } cases[] = {
      {"nothing stored", std::nullopt, 21'600s, false},
      {"absent", R"({"schema_version":1})", 21'600s, false},
      {"zero", R"({"poll_interval_secs":0})", 21'600s, false},
      {"stored", R"({"poll_interval_secs":60})", 60s, false},
      {"largest", R"({"poll_interval_secs":18446744073709551615})", std::chrono::seconds::max(), false},
      {"unreadable", "{not json", 21'600s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(updater());
    if (c.state_text) brimvale::testing::put_file(updater() / "state.json", *c.state_text);
    const std::size_t before = polls();
    const std::size_t warned = lines_with("couldn't read state; using default poll interval");
    const auto started = time_.now();
    start();
    ASSERT_TRUE(time_.settle());
    EXPECT_EQ(polls(), before + 1);
    EXPECT_EQ(lines_with("couldn't read state; using default poll interval"), warned + (c.warns ? 1 : 0));
    if (c.period < 1'000'000h) {
      const auto until_poll = started + c.period - time_.now();
      advance(until_poll - 1ms);
      EXPECT_EQ(polls(), before + 1);
      advance(1ms);
      EXPECT_EQ(polls(), before + 2);
    } else {
      advance(1h);
      EXPECT_EQ(polls(), before + 1);
    }
    stop();
    EXPECT_FALSE(loop_error_);
  }
}

TEST_F(PollLoop, AChangedPeriodTakesEffectAtTheNextPoll) {
  store_interval(60);
  start();
  ASSERT_EQ(time_.settle(), at(5s));
  advance(1s);
  store_interval(30);
  advance(30s);  // t = 31: the old period still runs
  EXPECT_EQ(polls(), 1u);
  advance(29s);  // t = 60
  EXPECT_EQ(polls(), 2u);
  advance(30s - 1ms);
  EXPECT_EQ(polls(), 2u);
  advance(1ms);  // t = 90: the new period, counted from the poll at 60
  EXPECT_EQ(polls(), 3u);
}

// Ticks missed while nothing ran come back to back, on their schedule: with the flag still
// there, each runs an expedited iteration; the poll timer keeps its time.
TEST_F(PollLoop, MissedTicksComeBackToBackAndEachSeesTheFlag) {
  store_interval(60);
  start();
  ASSERT_EQ(time_.settle(), at(5s));
  // A flag the iteration cannot delete stays for every tick.
  brimvale::testing::put_file(updater() / "approval.flag" / "kept", "");
  EXPECT_EQ(advance(12s), at(15s));
  EXPECT_EQ(lines_with("approval flag detected; expediting poll"), 2u);
  EXPECT_EQ(polls(), 3u);
  std::filesystem::remove_all(updater() / "approval.flag");
  EXPECT_EQ(advance(48s - 1ms), at(60s));
  EXPECT_EQ(polls(), 3u);
  advance(1ms);
  EXPECT_EQ(polls(), 4u);
  EXPECT_EQ(lines_with("approval flag detected; expediting poll"), 2u);
}

TEST_F(PollLoop, AnApprovalFlagExpeditesAPollAtTheNextTick) {
  store_interval(60);
  start();
  ASSERT_EQ(time_.settle(), at(5s));
  advance(1s);
  brimvale::testing::put_file(updater() / "approval.flag", "");
  advance(4s - 1ms);
  EXPECT_EQ(polls(), 1u);
  advance(1ms);  // t = 5
  EXPECT_EQ(polls(), 2u);
  EXPECT_FALSE(std::filesystem::exists(updater() / "approval.flag"));  // consumed by the iteration
  EXPECT_TRUE(state().pending_install_approved);
  EXPECT_EQ(lines_with("approval flag detected; expediting poll"), 1u);
  advance(55s - 1ms);  // the scheduled poll keeps its time
  EXPECT_EQ(polls(), 2u);
  advance(1ms);
  EXPECT_EQ(polls(), 3u);
}

// The probation is checked on every tick of the five-second ticker, never on a poll tick.
TEST_F(PollLoop, ProbationIsCheckedEveryFiveSeconds) {
  store_interval(3);
  const std::uint64_t start_unix = unix_now(host_->clock());
  edit_state([&](UpdaterState& s) {
    s.current_version = "0.7.8";
    s.rollback_probation_start_unix = start_unix;
    s.rollback_probation_version = "0.7.8";
    s.rollback_probation_secs = 1800;
  });
  start();
  ASSERT_EQ(time_.settle(), at(3s));
  advance(1s);
  brimvale::testing::put_file(updater() / "last_heartbeat.json",
                              fmt::format(R"({{"unix_seconds":{},"host_version":"0.7.8"}})", start_unix + 1));
  advance(2s);  // t = 3: a poll, no probation check
  EXPECT_EQ(polls(), 2u);
  EXPECT_EQ(state().rollback_probation_version, "0.7.8");
  advance(2s - 1ms);
  EXPECT_EQ(state().rollback_probation_version, "0.7.8");
  advance(1ms);  // t = 5: the ticker
  EXPECT_FALSE(state().rollback_probation_version);
  EXPECT_EQ(lines_with("probation confirmed stable"), 1u);
}

// A stop set before the loop first waits ends it at its first wait, whichever ready event
// is examined first.
TEST_F(PollLoop, AStopBeforeTheFirstWaitIsSeen) {
  const struct {
    std::size_t first;
    std::size_t polls;
  } cases[] = {{0, 0}, {1, 1}, {2, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    const std::size_t before = polls();
    env_.first_examined = [&c](std::size_t count) {
      EXPECT_EQ(count, 3u);
      return c.first;
    };
    shutdown_ = std::make_unique<ShutdownSignal>();
    shutdown_->set();
    shutdown_->set();  // a second set changes nothing
    env_.context = &context_;
    env_.clock = &time_;
    rt_.block_on(poll_loop(env_, *shutdown_));
    EXPECT_EQ(polls(), before + c.polls);
  }
  EXPECT_EQ(lines_with("shutdown signalled; exiting poll loop"), 3u);
}

// With a poll and a tick due at once, the examination's start decides which runs first: a
// poll first takes the flag in itself, a tick first sees the flag and expedites.
TEST_F(PollLoop, TheStartAmongReadyEventsDecidesTheOrder) {
  store_interval(10);
  const struct {
    std::size_t first;
    std::size_t expedited;
  } cases[] = {{1, 0}, {2, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    env_.first_examined = [&c](std::size_t) { return c.first; };
    start();
    const auto started = time_.now();
    ASSERT_TRUE(time_.settle());
    const std::size_t polled = polls();
    const std::size_t expedited = lines_with("approval flag detected; expediting poll");
    advance(9s);
    brimvale::testing::put_file(updater() / "approval.flag", "");
    time_.advance(started + 10s - time_.now());
    ASSERT_TRUE(time_.settle());
    EXPECT_EQ(polls(), polled + 1 + c.expedited);
    EXPECT_EQ(lines_with("approval flag detected; expediting poll"), expedited + c.expedited);
    EXPECT_FALSE(std::filesystem::exists(updater() / "approval.flag"));
    stop();
  }
}

TEST_F(PollLoop, StartFailuresEndTheLoopWithTheirStep) {
  std::filesystem::create_directories(updater().parent_path());
  brimvale::testing::put_file(updater(), "a file where the folder goes");
  shutdown_ = std::make_unique<ShutdownSignal>();
  env_.context = &context_;
  env_.clock = &time_;
  try {
    rt_.block_on(poll_loop(env_, *shutdown_));
    FAIL() << "the loop ran";
  } catch (const std::exception& e) {
    EXPECT_TRUE(describe(e).starts_with("ensure_dirs: ")) << describe(e);
  }
  EXPECT_EQ(polls(), 0u);
}

TEST(PollLoopParts, TicksCatchUpOnTheirSchedule) {
  TickSchedule ticks(at(0s), 5s);
  EXPECT_TRUE(ticks.due(at(0s)));
  ticks.take();
  EXPECT_FALSE(ticks.due(at(4s)));
  std::vector<std::chrono::steady_clock::time_point> taken;
  while (ticks.due(at(17s))) {
    taken.push_back(ticks.next());
    ticks.take();
  }
  EXPECT_EQ(taken, (std::vector{at(5s), at(10s), at(15s)}));
  EXPECT_EQ(ticks.next(), at(20s));
  TickSchedule longest(at(1h), std::chrono::steady_clock::duration::max());
  longest.take();
  EXPECT_EQ(longest.next(), std::chrono::steady_clock::time_point::max());
}

TEST(PollLoopParts, InsecureModeAsTheServiceReadsIt) {
  const struct {
    std::optional<platform::RegValue> value;
    bool insecure;
  } cases[] = {
      {std::nullopt, false},
      {platform::RegValue::sz("1"), true},
      {platform::RegValue::sz(std::string("1\0\0", 3)), true},
      {platform::RegValue::sz("0"), false},
      {platform::RegValue::sz("true"), false},
      {platform::RegValue::sz(" 1"), false},
      {platform::RegValue::dword(1), false},
  };
  for (const auto& c : cases) {
    platform::Registry registry = platform::Registry::in_memory();
    if (c.value) registry.set_value(kInstallKey, "InsecureMode", *c.value);
    EXPECT_EQ(read_insecure_mode(registry), c.insecure);
  }
}

}  // namespace
}  // namespace brimvale::updater
