#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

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

}  // namespace
}  // namespace brimvale
