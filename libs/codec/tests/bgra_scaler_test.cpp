#include "brimvale/codec/bgra_scaler.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brimvale/base/error.hpp"
#include "h264_check.hpp"

namespace brimvale::codec {
namespace {

TEST(BgraScaler, HalvesAPictureIntoPackedRows) {
  BgraScaler scaler(2560, 1440, 1280, 720);
  // A padded source stride: the scaler steps rows by the stride, not by the width.
  const std::size_t stride = 2560 * 4 + 64;
  const auto pixels = test::solid_bgra(2560, 1440, stride, 10, 200, 90);
  const Bytes scaled = scaler.scale(pixels, stride);
  ASSERT_EQ(scaled.size(), 3'686'400u);
  for (std::size_t i : {std::size_t{0}, scaled.size() / 2, scaled.size() - 4}) {
    EXPECT_NEAR(scaled[i], 10, 2) << i;
    EXPECT_NEAR(scaled[i + 1], 200, 2) << i;
    EXPECT_NEAR(scaled[i + 2], 90, 2) << i;
  }
}

TEST(BgraScaler, OneToOneStillScalesAndEachCallShowsItsOwnPicture) {
  BgraScaler scaler(33, 17, 33, 17);
  for (std::uint8_t shade : {1, 90, 200}) {
    const auto pixels = test::solid_bgra(33, 17, 33 * 4, shade, 2, 3);
    const Bytes scaled = scaler.scale(pixels, 33 * 4);
    ASSERT_EQ(scaled.size(), 33u * 4 * 17);
    EXPECT_NEAR(scaled[16 * 33 * 4 + 32 * 4], shade, 1);
  }
}

TEST(BgraScaler, RefusesZeroSizes) {
  struct Case {
    std::uint32_t sw, sh, dw, dh;
  };
  for (const auto& c : std::vector<Case>{{0, 10, 10, 10}, {10, 0, 10, 10}, {10, 10, 0, 10}, {10, 10, 10, 0}}) {
    try {
      BgraScaler scaler(c.sw, c.sh, c.dw, c.dh);
      ADD_FAILURE() << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh << " was built";
    } catch (const Error& e) {
      EXPECT_EQ(describe(e), "failed to build BGRA->BGRA Lanczos sws context");
    }
  }
}

TEST(BgraScaler, RefusesAStrideBelowTheRowAndShortInput) {
  BgraScaler scaler(100, 50, 50, 25);
  struct Case {
    std::size_t bytes, stride;
    std::string error;
  };
  const std::vector<Case> cases{
      {400 * 50, 399, "stride 399 is below the row of 100 pixels (400 bytes)"},
      {100 * 50, 100, "stride 100 is below the row of 100 pixels (400 bytes)"},
      {400 * 50 - 1, 400, "19999 bytes of pixels are too few for 100x50 at stride 400 (20000 needed)"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> pixels(c.bytes);
    try {
      scaler.scale(pixels, c.stride);
      ADD_FAILURE() << "scaled " << c.bytes << " bytes at stride " << c.stride;
    } catch (const Error& e) {
      EXPECT_EQ(describe(e), c.error);
    }
  }
}

}  // namespace
}  // namespace brimvale::codec
