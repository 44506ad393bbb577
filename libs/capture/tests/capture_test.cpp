// The frame utilities of the capture interface: nearest-neighbour resize and telling a dead
// back-end from an idle one.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "brimvale/capture/capture.hpp"
#include "brimvale/testing/error_text.hpp"

namespace brimvale::capture {
namespace {

using brimvale::testing::error_text;

// A picture whose pixel (x, y) is {x, y, 0xAA, 0x55}, rows of `stride` bytes padded with 0xEE.
std::vector<std::uint8_t> numbered(std::uint32_t width, std::uint32_t height, std::uint64_t stride) {
  std::vector<std::uint8_t> bytes(stride * height, 0xee);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* px = bytes.data() + y * stride + x * 4;
      px[0] = static_cast<std::uint8_t>(x);
      px[1] = static_cast<std::uint8_t>(y);
      px[2] = 0xaa;
      px[3] = 0x55;
    }
  }
  return bytes;
}

// The (x, y) source coordinates of each output pixel, row by row.
std::vector<std::pair<int, int>> sources(const std::vector<std::uint8_t>& out) {
  std::vector<std::pair<int, int>> coords;
  for (std::size_t i = 0; i < out.size(); i += 4) {
    EXPECT_EQ(out[i + 2], 0xaa);
    EXPECT_EQ(out[i + 3], 0x55);  // alpha copied unchanged
    coords.emplace_back(out[i], out[i + 1]);
  }
  return coords;
}

TEST(ScaleBgraNearest, TakesTheNearestSourcePixel) {
  struct Case {
    const char* what;
    std::uint32_t sw, sh;
    std::uint64_t stride;
    std::uint32_t tw, th;
    std::vector<std::pair<int, int>> expected;
  };
  const std::vector<Case> cases = {
      {"4x2 to 2x1", 4, 2, 16, 2, 1, {{0, 0}, {2, 0}}},
      {"2x2 to 4x4: 2x2 blocks", 2, 2, 8, 4, 4,
       {{0, 0}, {0, 0}, {1, 0}, {1, 0}, {0, 0}, {0, 0}, {1, 0}, {1, 0},
        {0, 1}, {0, 1}, {1, 1}, {1, 1}, {0, 1}, {0, 1}, {1, 1}, {1, 1}}},
      {"padded rows: stride honoured", 3, 2, 20, 3, 2, {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}}},
      {"3x3 to 2x2", 3, 3, 12, 2, 2, {{0, 0}, {1, 0}, {0, 1}, {1, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto out = scale_bgra_nearest(numbered(c.sw, c.sh, c.stride), c.sw, c.sh, c.stride, c.tw, c.th);
    ASSERT_EQ(out.size(), std::size_t{c.tw} * 4 * c.th);  // tightly packed
    EXPECT_EQ(sources(out), c.expected);
  }
}

TEST(ScaleBgraNearest, RefusesSourcesItWouldReadPast) {
  // The last row needs only width * 4 bytes, not a whole stride.
  EXPECT_EQ(scale_bgra_nearest(std::vector<std::uint8_t>(20 + 8), 2, 2, 20, 1, 1).size(), 4u);
  EXPECT_EQ(error_text([] { scale_bgra_nearest(std::vector<std::uint8_t>(20 + 7), 2, 2, 20, 1, 1); }),
            "scale_bgra_nearest: source holds 27 bytes, needs 28");
  EXPECT_EQ(error_text([] { scale_bgra_nearest(std::vector<std::uint8_t>(64), 4, 2, 12, 1, 1); }),
            "scale_bgra_nearest: stride 12 below width 4 * 4");
  EXPECT_EQ(error_text([] { scale_bgra_nearest({}, 0, 2, 0, 1, 1); }), "scale_bgra_nearest: empty source 0x2");
  EXPECT_TRUE(scale_bgra_nearest({}, 0, 0, 0, 0, 5).empty());
}

TEST(CaptureIsDead, LooksAtTheInnermostCause) {
  auto wrapped = [](std::exception_ptr cause) { return Error("DDA capture next_frame", cause); };
  EXPECT_TRUE(capture_is_dead(wrapped(std::make_exception_ptr(FrameQueueClosed()))));
  EXPECT_FALSE(capture_is_dead(wrapped(std::make_exception_ptr(FrameQueueTimedOut()))));
  EXPECT_FALSE(capture_is_dead(Error("socket closed by peer", std::make_exception_ptr(FrameQueueTimedOut()))));
  EXPECT_TRUE(capture_is_dead(std::make_exception_ptr(FrameQueueClosed())));
}

TEST(DdaProbeError, Display) {
  EXPECT_EQ((DdaProbeError{DdaProbeError::Kind::AccessDenied, {}}.display()), "DDA: E_ACCESSDENIED (no logged-in user?)");
  EXPECT_EQ((DdaProbeError{DdaProbeError::Kind::Other, "find_output: no screen"}.display()), "DDA: find_output: no screen");
}

}  // namespace
}  // namespace brimvale::capture
