#include "brimvale/runtime/failure_of.hpp"
#include "brimvale/runtime/notify.hpp"
#include "brimvale/runtime/spawn.hpp"

#include <boost/asio/awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

#include "brimvale/base/error.hpp"
#include "runtime_fixture.hpp"

namespace brimvale::runtime::testing {
namespace {

// Suspends once before it ends, so the result crosses a real resumption.
asio::awaitable<int> value_after_wait(int v) {
  co_await sleep_for(std::chrono::milliseconds(1));
  co_return v;
}

asio::awaitable<int> failure_after_wait(std::string text) {
  co_await sleep_for(std::chrono::milliseconds(1));
  throw Error(std::move(text));
}

asio::awaitable<void> nothing_after_wait() { co_await sleep_for(std::chrono::milliseconds(1)); }

using FailureOfTest = RuntimeTest;

TEST_F(FailureOfTest, NullWhenTheOperationEndsNormally) {
  run([]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await failure_of(value_after_wait(7)), nullptr);
    EXPECT_EQ(co_await failure_of(nothing_after_wait()), nullptr);
  }());
}

TEST_F(FailureOfTest, TheExceptionLetsTheCallerAwaitBeforeHandlingIt) {
  const std::string seen = run([]() -> asio::awaitable<std::string> {
    if (auto failure = co_await failure_of(failure_after_wait("peer went away"))) {
      // Awaiting here is what a catch block would not allow.
      const int after = co_await value_after_wait(1);
      co_return describe(failure) + " then " + std::to_string(after);
    }
    co_return "no failure";
  }());
  EXPECT_EQ(seen, "peer went away then 1");
}

TEST_F(FailureOfTest, AttemptGivesTheValueOrTheError) {
  run([]() -> asio::awaitable<void> {
    const Attempt<int> good = co_await attempt(value_after_wait(42));
    EXPECT_TRUE(good);
    EXPECT_EQ(good.value, 42);
    EXPECT_EQ(good.error, nullptr);

    const Attempt<int> bad = co_await attempt(failure_after_wait("refused"));
    EXPECT_FALSE(bad);
    EXPECT_EQ(bad.value, std::nullopt);
    EXPECT_EQ(describe(bad.error), "refused");

    // A move-only value comes through.
    auto boxed = []() -> asio::awaitable<std::unique_ptr<int>> { co_return std::make_unique<int>(5); };
    const Attempt<std::unique_ptr<int>> moved = co_await attempt(boxed());
    EXPECT_TRUE(moved.value && *moved.value && **moved.value == 5);

    const Attempt<void> done = co_await attempt(nothing_after_wait());
    EXPECT_TRUE(done);
  }());
}

// Waits until stopped, then ends in order: a step that itself waits, unless it is stopped in
// turn. Counts how far it got.
asio::awaitable<void> ends_in_order(Notify& ending, std::atomic<int>& steps) {
  const std::exception_ptr failure = co_await failure_of(sleep_for(kHangGuard * 2));
  co_await accept_cancellation();
  ++steps;
  ending.notify_one();
  co_await sleep_for(failure ? kHangGuard * 2 : 1ms);  // the end's own wait
  ++steps;
  if (failure) std::rethrow_exception(failure);
}

TEST_F(FailureOfTest, ACancelledTaskStillAwaitsItsEndAndASecondStopEndsThatToo) {
  run([]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    Notify ending;
    std::atomic<int> steps = 0;
    auto task = spawn(ex, ends_in_order(ending, steps));
    task.abort();
    co_await ending.notified();  // past the first stop, in its end
    EXPECT_EQ(steps.load(), 1);
    EXPECT_FALSE(task.is_finished());  // its end waits: the first stop no longer reaches it
    task.abort();
    EXPECT_NE(co_await failure_of(task.join()), nullptr);
    EXPECT_EQ(steps.load(), 1);  // the second stop cut the end short
  }());
}

TEST_F(FailureOfTest, WithoutACancellationAcceptingOneChangesNothing) {
  run([]() -> asio::awaitable<void> {
    co_await accept_cancellation();
    EXPECT_EQ(co_await value_after_wait(3), 3);
  }());
}

}  // namespace
}  // namespace brimvale::runtime::testing
