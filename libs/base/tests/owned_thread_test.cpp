#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "brimvale/base/owned_thread.hpp"

namespace brimvale {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kTestBound{5000};  // far above any body here that ends at once
constexpr milliseconds kShortBound{50};

TEST(OwnedThread, ABodyThatEndsIsJoinedAndTheOwnerHoldsNothing) {
  std::atomic<bool> ran = false;
  OwnedThread thread([&] { ran = true; });
  EXPECT_TRUE(thread.join_within(kTestBound));
  EXPECT_TRUE(ran.load());
  EXPECT_FALSE(thread.running());
  EXPECT_TRUE(thread.join_within(kTestBound));  // nothing held: nothing to wait for
}

TEST(OwnedThread, AnEmptyOwnerJoinsAtOnce) {
  OwnedThread thread;
  EXPECT_FALSE(thread.running());
  EXPECT_TRUE(thread.join_within(milliseconds{0}));
}

TEST(OwnedThread, ABodyPastTheBoundIsLetGoAndFinishesOnItsOwnState) {
  std::promise<void> release;
  std::promise<int> finished;
  {
    OwnedThread thread([gate = release.get_future(), &finished]() mutable {
      gate.wait();
      finished.set_value(7);
    });
    EXPECT_FALSE(thread.join_within(kShortBound));
    EXPECT_FALSE(thread.running());
  }  // the owner is gone; the abandoned thread still runs
  release.set_value();
  auto result = finished.get_future();
  ASSERT_EQ(result.wait_for(kTestBound), std::future_status::ready);
  EXPECT_EQ(result.get(), 7);
}

TEST(OwnedThread, MovingKeepsOneOwner) {
  std::promise<void> release;
  OwnedThread first([gate = release.get_future()]() mutable { gate.wait(); });
  OwnedThread second = std::move(first);
  EXPECT_FALSE(first.running());  // NOLINT(bugprone-use-after-move): the moved-from owner is empty
  EXPECT_TRUE(second.running());
  release.set_value();
  EXPECT_TRUE(second.join_within(kTestBound));
}

TEST(OwnedThreadSet, EndedThreadsAreDroppedWhenAnotherComes) {
  OwnedThreadSet set;
  OwnedThread quick([] {});
  while (!quick.ended()) std::this_thread::yield();  // NOLINT: ends at once
  set.adopt(std::move(quick));
  std::promise<void> release;
  set.adopt(OwnedThread([gate = release.get_future()]() mutable { gate.wait(); }));
  EXPECT_EQ(set.size(), 1u);
  release.set_value();
  EXPECT_EQ(set.join_within(kTestBound), 0u);
  EXPECT_EQ(set.size(), 0u);
}

TEST(OwnedThreadSet, OneBoundForAllAndACountOfThoseLetGo) {
  OwnedThreadSet set;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> finished = 0;
  for (int i = 0; i < 2; ++i) {
    set.adopt(OwnedThread([gate, &finished] {
      gate.wait();
      ++finished;
    }));
  }
  // The empty body has surely returned before the bound is spent: on a busy machine its thread
  // may not even have been scheduled within it, and this counts threads let go, not start-up.
  OwnedThread quick([] {});
  while (!quick.ended()) std::this_thread::yield();  // NOLINT: ends at once
  set.adopt(std::move(quick));
  EXPECT_EQ(set.join_within(kShortBound), 2u);
  EXPECT_EQ(set.size(), 0u);
  release.set_value();
  const auto bound = std::chrono::steady_clock::now() + kTestBound;
  while (finished.load() < 2 && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
  EXPECT_EQ(finished.load(), 2);
}

}  // namespace
}  // namespace brimvale
