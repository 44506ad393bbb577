// The bound on a pipe's connections per account and in total, and its one line per burst.

#include <gtest/gtest.h>

#include <algorithm>

#include "pipe_test_support.hpp"
#include "win/pipe/connection_bound.hpp"

namespace brimvale::host_service::win::pipe {
namespace {

using namespace testing;

std::size_t count_of_line(const log::CaptureLogs& logs, const std::string& line) {
  const auto lines = log_lines(logs);
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

TEST(ConnectionBound, CountsPerAccountAndInTotalAndLogsABurstOnce) {
  log::CaptureLogs logs{log::Filter(log::Level::Trace)};
  ConnectionBound bound("test-pipe", "bound reached", ConnectionLimits{2, 3});
  std::shared_ptr<void> a1 = bound.try_count(1);
  std::shared_ptr<void> a2 = bound.try_count(1);
  std::shared_ptr<void> b1 = bound.try_count(2);
  ASSERT_TRUE(a1 && a2 && b1);
  EXPECT_FALSE(bound.try_count(1));  // the account's bound
  EXPECT_FALSE(bound.try_count(3));  // the total
  EXPECT_FALSE(bound.try_count(2));
  EXPECT_EQ(count_of_line(logs, pipe_line("WARN", R"(bound reached pipe="test-pipe" uid=1 account=2 total=3)")), 1u);
  EXPECT_EQ(log_lines(logs).size(), 1u);
  EXPECT_EQ(bound.count_of(3), 0u);  // a refused account holds nothing

  // A connection that goes frees its place, for its account and in the total.
  a1.reset();
  EXPECT_EQ(bound.count_of(1), 1u);
  EXPECT_EQ(bound.total(), 2u);
  std::shared_ptr<void> c1 = bound.try_count(3);
  EXPECT_TRUE(c1);
  c1.reset();
  a2.reset();
  b1.reset();
  EXPECT_EQ(bound.total(), 0u);
  EXPECT_EQ(bound.count_of(1), 0u);
}

TEST(ConnectionBound, WithoutATotalOnlyEachAccountIsBounded) {
  ConnectionBound bound("test-pipe", "bound reached", ConnectionLimits{1, std::nullopt});
  std::vector<std::shared_ptr<void>> held;
  for (std::uint32_t uid = 0; uid < 100; ++uid) {
    held.push_back(bound.try_count(uid));
    EXPECT_TRUE(held.back()) << uid;
    EXPECT_FALSE(bound.try_count(uid)) << uid;
  }
  EXPECT_EQ(bound.total(), 100u);
}

}  // namespace
}  // namespace brimvale::host_service::win::pipe
