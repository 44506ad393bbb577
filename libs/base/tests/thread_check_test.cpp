#include "brimvale/base/thread_check.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace brimvale {
namespace {

TEST(ThreadContracts, CallsOnOneThreadMayNest) {
  const OneCallAtATime calls;
  {
    const OneCallAtATime::Call outer(calls);
    const OneCallAtATime::Call inner(calls);
  }
  // Once the calls have ended another thread may call.
  std::thread([&] { const OneCallAtATime::Call call(calls); }).join();
  EXPECT_TRUE(on_main_thread());
  bool other = true;
  std::thread([&] { other = on_main_thread(); }).join();
  EXPECT_FALSE(other);
}

TEST(ThreadContractsDeathTest, OverlappingCallsFromTwoThreadsAbortInADebugBuild) {
#ifdef NDEBUG
  GTEST_SKIP() << "the checks are compiled out of this build";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        const OneCallAtATime calls;
        const OneCallAtATime::Call held(calls);
        std::thread([&] { const OneCallAtATime::Call call(calls); }).join();
      },
      "must not overlap");
#endif
}

}  // namespace
}  // namespace brimvale
