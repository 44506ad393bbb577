#include "brimvale/runtime/supervisor.hpp"

#include "brimvale/runtime/failure_of.hpp"
#include "brimvale/runtime/notify.hpp"
#include "runtime_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brimvale/base/error.hpp"

namespace brimvale::runtime::testing {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using SupervisorTest = RuntimeTest;

// Never ends by itself.
asio::awaitable<void> sleeps_an_hour() { co_await sleep_for(std::chrono::hours(1)); }

// Ends once `go` is notified.
asio::awaitable<void> ends_when(Notify& go) { co_await go.notified(); }

// Notifies `stopped` when it is stopped.
asio::awaitable<void> noting_stop(Notify& stopped) {
  const std::exception_ptr failure = co_await failure_of(sleeps_an_hour());
  stopped.notify_one();
  if (failure) std::rethrow_exception(failure);
}

// True when `n` is notified within the hang guard.
asio::awaitable<bool> notified_in_time(Notify& n) {
  auto first = co_await (n.notified() || sleep_for(kHangGuard));
  co_return first.index() == 0;
}

TEST_F(SupervisorTest, TheFirstEndIsReportedWithHowTheTaskEnded) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>()> body;
    std::string error;  // empty: it returned
    bool cancelled;
  };
  const std::vector<Case> cases{
      {"returns", []() -> asio::awaitable<void> { co_await sleep_for(1ms); }, "", false},
      {"fails", []() -> asio::awaitable<void> {
         co_await sleep_for(1ms);
         throw Error("peer went away");
       }, "peer went away", false},
      {"stopped from outside", []() -> asio::awaitable<void> {
         co_await sleep_for(1ms);
         throw boost::system::system_error(asio::error::operation_aborted);
       }, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> asio::awaitable<void> {
      auto [shutdown_tx, shutdown_rx] = watch_channel<bool>(false);
      Supervisor tasks(co_await asio::this_coro::executor);
      Notify never;
      tasks.start("idle", ends_when(never));
      tasks.start(c.name, c.body());
      const std::optional<TaskEnd> end = co_await tasks.next_end(shutdown_rx);
      EXPECT_TRUE(end);
      if (!end) co_return;
      EXPECT_EQ(end->name, c.name);
      EXPECT_EQ(end->generation, 1u);
      EXPECT_EQ(end->cancelled(), c.cancelled);
      if (c.error.empty()) {
        EXPECT_EQ(end->error == nullptr, !c.cancelled);
      } else {
        EXPECT_EQ(describe(end->error), c.error);
      }
    }());
  }
}

TEST_F(SupervisorTest, EndsAreReportedInTheOrderTheTasksEnded) {
  run([]() -> asio::awaitable<void> {
    auto [shutdown_tx, shutdown_rx] = watch_channel<bool>(false);
    Supervisor tasks(co_await asio::this_coro::executor);
    Notify a, b, c;
    tasks.start("a", ends_when(a));
    tasks.start("b", ends_when(b));
    tasks.start("c", ends_when(c));
    std::vector<std::string> seen;
    for (Notify* n : {&b, &c, &a}) {
      n->notify_one();
      const std::optional<TaskEnd> end = co_await tasks.next_end(shutdown_rx);
      seen.push_back(end ? end->name : "shutdown");
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"b", "c", "a"}));
    EXPECT_EQ(tasks.size(), 0u);
  }());
}

TEST_F(SupervisorTest, EndsCanBeCollectedWithoutWaiting) {
  run([]() -> asio::awaitable<void> {
    Supervisor tasks(co_await asio::this_coro::executor);
    Notify never, stopped;
    tasks.start("idle", ends_when(never));
    tasks.start("stopped", noting_stop(stopped));
    tasks.start("quick", []() -> asio::awaitable<void> { co_return; }());
    EXPECT_EQ(tasks.size(), 3u);
    tasks.stop("stopped");
    EXPECT_TRUE(co_await notified_in_time(stopped));
    std::optional<TaskEnd> end;
    for (int tries = 0; !end && tries < 1000; ++tries) {
      end = tasks.try_next_end();
      if (!end) co_await sleep_for(1ms);
    }
    EXPECT_TRUE(end && end->name == "quick");
    EXPECT_FALSE(tasks.try_next_end());  // the stopped task's end is not reported
    EXPECT_EQ(tasks.size(), 1u);
  }());
}

TEST_F(SupervisorTest, AReplacedTaskIsStoppedAndOnlyTheNewGenerationReports) {
  run([]() -> asio::awaitable<void> {
    auto [shutdown_tx, shutdown_rx] = watch_channel<bool>(false);
    Supervisor tasks(co_await asio::this_coro::executor);
    Notify first_stopped, second_go;
    EXPECT_EQ(tasks.start("agent reader", noting_stop(first_stopped)), 1u);
    EXPECT_EQ(tasks.start("agent reader", ends_when(second_go)), 2u);
    EXPECT_TRUE(co_await notified_in_time(first_stopped));
    second_go.notify_one();
    const std::optional<TaskEnd> end = co_await tasks.next_end(shutdown_rx);
    EXPECT_TRUE(end && end->name == "agent reader" && end->generation == 2u && !end->error);
  }());
}

TEST_F(SupervisorTest, StoppedAndReleasedTasksDoNotReport) {
  run([]() -> asio::awaitable<void> {
    auto [shutdown_tx, shutdown_rx] = watch_channel<bool>(false);
    Supervisor tasks(co_await asio::this_coro::executor);
    Notify stopped, released_go, last_go;
    tasks.start("stopped", noting_stop(stopped));
    tasks.start("released", ends_when(released_go));
    tasks.start("last", ends_when(last_go));
    tasks.stop("stopped");
    EXPECT_TRUE(co_await notified_in_time(stopped));
    std::optional<JoinHandle<void>> released = tasks.release("released");
    EXPECT_TRUE(released);
    EXPECT_FALSE(tasks.release("absent"));
    released_go.notify_one();
    if (released) EXPECT_TRUE(co_await released->join_for(kHangGuard));
    last_go.notify_one();
    const std::optional<TaskEnd> end = co_await tasks.next_end(shutdown_rx);
    EXPECT_TRUE(end && end->name == "last");
  }());
}

TEST_F(SupervisorTest, AReporterCarriesTheEndOfAThread) {
  run([]() -> asio::awaitable<void> {
    auto [shutdown_tx, shutdown_rx] = watch_channel<bool>(false);
    Supervisor tasks(co_await asio::this_coro::executor);
    Notify never;
    tasks.start("idle", ends_when(never));
    std::function<void(std::exception_ptr)> report = tasks.reporter("capture");
    std::thread capture([report] { report(std::make_exception_ptr(Error("capture gave up"))); });
    const std::optional<TaskEnd> end = co_await tasks.next_end(shutdown_rx);
    capture.join();
    EXPECT_TRUE(end && end->name == "capture" && describe(end->error) == "capture gave up");
  }());
}

TEST_F(SupervisorTest, ShutdownEndsTheWaitAndWinsOverAnEndAlreadyThere) {
  run([]() -> asio::awaitable<void> {
    auto [shutdown_tx, shutdown_rx] = watch_channel<bool>(false);
    Supervisor tasks(co_await asio::this_coro::executor);
    Notify never;
    tasks.start("idle", ends_when(never));
    auto ex = co_await asio::this_coro::executor;
    auto waiting = spawn(ex, [](Supervisor& t, WatchReceiver<bool>& rx) -> asio::awaitable<bool> {
      co_return (co_await t.next_end(rx)).has_value();
    }(tasks, shutdown_rx));
    EXPECT_FALSE(co_await waiting.join_for(20ms));
    shutdown_tx.send(true);
    EXPECT_EQ(co_await waiting.join_for(kHangGuard), std::optional<bool>(false));

    tasks.start("quick", []() -> asio::awaitable<void> { co_return; }());
    co_await sleep_for(20ms);  // its end is queued
    EXPECT_FALSE(co_await tasks.next_end(shutdown_rx));
  }());
}

TEST_F(SupervisorTest, ALostShutdownSenderIsAShutdown) {
  run([]() -> asio::awaitable<void> {
    auto [shutdown_tx, shutdown_rx] = watch_channel<bool>(false);
    Supervisor tasks(co_await asio::this_coro::executor);
    Notify never;
    tasks.start("idle", ends_when(never));
    { const auto gone = std::move(shutdown_tx); }
    EXPECT_FALSE(co_await tasks.next_end(shutdown_rx));
  }());
}

TEST_F(SupervisorTest, DestroyingTheSetStopsItsTasks) {
  run([]() -> asio::awaitable<void> {
    Notify a_stopped, b_stopped;
    {
      Supervisor tasks(co_await asio::this_coro::executor);
      tasks.start("a", noting_stop(a_stopped));
      tasks.start_unwatched("b", noting_stop(b_stopped));
    }
    EXPECT_TRUE(co_await notified_in_time(a_stopped));
    EXPECT_TRUE(co_await notified_in_time(b_stopped));
  }());
}

// Takes no cancellation: only `go` ends it.
asio::awaitable<void> deaf_until(Notify& go) {
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  co_await go.notified();
}

TEST_F(SupervisorTest, TheTeardownWaitsForTheTasksWithinItsBound) {
  run([]() -> asio::awaitable<void> {
    Notify go, later;
    {
      Supervisor tasks(co_await asio::this_coro::executor);
      tasks.start("a", sleeps_an_hour());
      tasks.start_unwatched("b", sleeps_an_hour());
      EXPECT_TRUE(co_await tasks.stop_all_within(kHangGuard));
    }
    {
      Supervisor tasks(co_await asio::this_coro::executor);
      tasks.start("a", sleeps_an_hour());
      tasks.start("deaf", deaf_until(go));
      const auto started = std::chrono::steady_clock::now();
      EXPECT_FALSE(co_await tasks.stop_all_within(50ms));
      EXPECT_LT(std::chrono::steady_clock::now() - started, kHangGuard);
      go.notify_one();  // lets it end with the test
    }
    {
      // A task stopped earlier (by name, or replaced) is still waited for.
      Supervisor tasks(co_await asio::this_coro::executor);
      tasks.start("deaf", deaf_until(later));
      tasks.stop("deaf");
      EXPECT_EQ(tasks.size(), 0u);
      EXPECT_FALSE(co_await tasks.stop_all_within(50ms));
      later.notify_one();
    }
  }());
}

enum class Pump { Reader, Writer };
std::string_view task_name(Pump pump) { return pump == Pump::Reader ? "relay reader" : "agent writer"; }

TEST_F(SupervisorTest, TasksOfAnEnumAreToldApartByItAndLoggedByTheirNames) {
  run([]() -> asio::awaitable<void> {
    auto [shutdown_tx, shutdown_rx] = watch_channel(false);
    Notify go;
    Supervisor tasks(co_await asio::this_coro::executor);
    tasks.start(Pump::Reader, sleeps_an_hour());
    tasks.start(Pump::Writer, ends_when(go));
    go.notify_one();
    const std::optional<TaskEnd> end = co_await tasks.next_end(shutdown_rx);
    EXPECT_TRUE(end && end->is(Pump::Writer));
    EXPECT_FALSE(end && end->is(Pump::Reader));
    EXPECT_EQ(end ? end->name : "", "agent writer");
    tasks.stop(Pump::Reader);
    EXPECT_EQ(tasks.size(), 0u);
  }());
}

TEST_F(SupervisorTest, ABoundedJoinTellsAnEndInTimeHoweverItEnded) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const auto deadline = [] { return std::chrono::steady_clock::now() + kHangGuard; };
    auto returns = spawn(ex, []() -> asio::awaitable<void> { co_return; }());
    EXPECT_TRUE(co_await joined_by(returns, deadline()));
    auto fails = spawn(ex, []() -> asio::awaitable<void> {
      co_await sleep_for(1ms);
      throw std::runtime_error("its own failure");
    }());
    EXPECT_TRUE(co_await joined_by(fails, deadline()));
    Notify never;
    auto stopped = spawn(ex, ends_when(never));
    stopped.abort();
    EXPECT_TRUE(co_await joined_by(stopped, deadline()));
    auto overruns = spawn(ex, ends_when(never));
    EXPECT_FALSE(co_await joined_by(overruns, std::chrono::steady_clock::now() + 20ms));
    EXPECT_FALSE(overruns.is_finished());  // left running
    overruns.abort();
    EXPECT_TRUE(co_await joined_by(overruns, deadline()));
  }());
}

// Ends quietly when stopped, as an attempt does: it returns 1 then, 2 after its wait.
asio::awaitable<int> quiet_when_stopped() {
  const Attempt<void> waited = co_await attempt(sleep_for(kHangGuard));
  co_return waited ? 2 : 1;
}

asio::awaitable<int> value_soon(int v) {
  co_await sleep_for(1ms);
  co_return v;
}

TEST_F(SupervisorTest, AnOperationThatEndsQuietlyWhenStoppedLosesToTheStopOnceItsStopIsThrown) {
  run([]() -> asio::awaitable<void> {
    // As it stands, what it returned when stopped passes for its result.
    EXPECT_EQ(co_await until(sleep_for(1ms), quiet_when_stopped()), std::optional<int>(1));
    EXPECT_EQ(co_await until(sleep_for(1ms), throw_when_stopped(quiet_when_stopped())), std::nullopt);
    // Not stopped, its value comes through.
    EXPECT_EQ(co_await until(sleep_for(kHangGuard), throw_when_stopped(value_soon(3))), std::optional<int>(3));
  }());
}

TEST_F(SupervisorTest, UntilShutdownGivesTheValueTheFailureOrTheShutdown) {
  run([]() -> asio::awaitable<void> {
    auto [shutdown_tx, shutdown_rx] = watch_channel<bool>(false);
    auto value = []() -> asio::awaitable<int> {
      co_await sleep_for(1ms);
      co_return 42;
    };
    EXPECT_EQ(co_await until_shutdown(shutdown_rx, value()), std::optional<int>(42));
    EXPECT_TRUE(co_await until_shutdown(shutdown_rx, sleep_for(1ms)));
    // Any stop: a time limit.
    EXPECT_EQ(co_await until(sleep_for(kHangGuard), value()), std::optional<int>(42));
    EXPECT_FALSE(co_await until(sleep_for(1ms), sleeps_an_hour()));

    auto failing = []() -> asio::awaitable<int> {
      co_await sleep_for(1ms);
      throw Error("read failed");
    };
    std::string failure;
    try {
      (void)co_await until_shutdown(shutdown_rx, failing());
    } catch (const Error& e) {
      failure = e.what();
    }
    EXPECT_EQ(failure, "read failed");

    auto ex = co_await asio::this_coro::executor;
    auto waiting = spawn(ex, [](WatchReceiver<bool>& rx) -> asio::awaitable<bool> {
      co_return co_await until_shutdown(rx, sleeps_an_hour());
    }(shutdown_rx));
    EXPECT_FALSE(co_await waiting.join_for(20ms));
    shutdown_tx.send(true);
    EXPECT_EQ(co_await waiting.join_for(kHangGuard), std::optional<bool>(false));
    // The caller's receiver was not marked seen.
    EXPECT_TRUE(shutdown_rx.has_changed());
    // Already requested: the operation is not started.
    bool started = false;
    auto marks = [&]() -> asio::awaitable<int> {
      started = true;
      co_return 1;
    };
    EXPECT_EQ(co_await until_shutdown(shutdown_rx, marks()), std::nullopt);
    EXPECT_FALSE(started);
  }());
}

TEST_F(SupervisorTest, CancellingTheWaitCancelsTheOperation) {
  run([]() -> asio::awaitable<void> {
    auto [shutdown_tx, shutdown_rx] = watch_channel<bool>(false);
    auto ex = co_await asio::this_coro::executor;
    auto waiting = spawn(ex, [](WatchReceiver<bool>& rx) -> asio::awaitable<bool> {
      co_return co_await until_shutdown(rx, sleeps_an_hour());
    }(shutdown_rx));
    EXPECT_FALSE(co_await waiting.join_for(20ms));
    waiting.abort();
    bool aborted = false;
    try {
      (void)co_await waiting.join_for(kHangGuard);
    } catch (const boost::system::system_error& e) {
      aborted = e.code() == asio::error::operation_aborted;
    }
    EXPECT_TRUE(aborted);
  }());
}

// The lost wake-up of an `||` select: the shutdown and an item arrive while the selecting
// coroutine is suspended, the shutdown's wake queued first. The shutdown branch wins, and the
// receive, already woken, takes the item as it is cancelled. The item must come out of the
// select or stay queued. One thread, so the order of the two wakes is the order of the sends.
TEST(UntilShutdownWake, AnItemTakenAsShutdownWinsIsNotLost) {
  asio::io_context io;
  auto [shutdown_tx, shutdown_rx] = watch_channel<bool>(false);
  auto [items_tx, items_rx] = unbounded_channel<int>();
  std::optional<std::optional<int>> selected;
  asio::co_spawn(
      io,
      [&, &shutdown_rx = shutdown_rx, &items_rx = items_rx]() -> asio::awaitable<void> {
        selected = co_await until_shutdown(shutdown_rx, items_rx.recv());
      },
      asio::detached);
  io.poll();  // the select now waits on both
  ASSERT_FALSE(selected);
  shutdown_tx.send(true);
  ASSERT_EQ(items_tx.try_send(7), TrySend::Sent);
  io.run_for(kHangGuard);
  ASSERT_TRUE(selected);
  const bool returned = *selected == std::optional<int>(7);
  auto left = items_rx.try_recv();
  const int* still_queued = std::get_if<int>(&left);
  EXPECT_TRUE(returned || (still_queued != nullptr && *still_queued == 7))
      << "the item was taken by the losing branch and dropped";
}

}  // namespace
}  // namespace brimvale::runtime::testing
