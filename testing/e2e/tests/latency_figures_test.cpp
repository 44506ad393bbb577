// The end-to-end figures name what they are: the start of a stream (the frames made while the
// first picture was being made) is kept apart from its steady state, and a "p99" over too few
// samples to have one is named as their largest.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brimvale/testing/e2e/end_to_end.hpp"

namespace brimvale::testing::e2e {
namespace {

TEST(ScreenToViewer, TheStartIsKeptApartFromTheSteadyState) {
  // A backlog of slow frames at the start, then a steady stream.
  std::vector<double> samples{400, 300, 200, 100};
  samples.resize(kStartUpPictures, 20.0);
  for (int i = 0; i < 200; ++i) samples.push_back(10.0 + (i % 10));
  const ScreenToViewer split = split_screen_to_viewer(samples);
  ASSERT_EQ(split.start_up_ms.size(), kStartUpPictures);
  EXPECT_EQ(split.start_up_ms.front(), 400.0);
  ASSERT_EQ(split.steady_ms.size(), 200u);
  EXPECT_EQ(percentile(split.steady_ms, 99), 19.0);

  const ScreenToViewer short_run = split_screen_to_viewer({50.0, 40.0});
  EXPECT_EQ(short_run.start_up_ms, (std::vector<double>{50.0, 40.0}));
  EXPECT_TRUE(short_run.steady_ms.empty());
}

TEST(ScreenToViewer, ASummaryNamesItsTailAsWhatItIs) {
  struct Case {
    std::vector<double> samples;
    std::string summary;
  };
  std::vector<double> forty;
  for (int i = 1; i <= 40; ++i) forty.push_back(i);
  std::vector<double> two_hundred;
  for (int i = 1; i <= 200; ++i) two_hundred.push_back(i);
  const std::vector<Case> cases{
      {{}, "no moves"},
      {forty, "p50 20.0 ms, largest 40.0 ms over 40 moves (too few for a p99)"},
      {two_hundred, "p50 100.0 ms, p99 198.0 ms over 200 moves"},
  };
  for (const auto& c : cases) EXPECT_EQ(latency_summary(c.samples, "moves"), c.summary) << c.samples.size();
}

}  // namespace
}  // namespace brimvale::testing::e2e
