// The measuring side of the end-to-end run: the stamp must read back exactly, and a picture
// that is not the stamped frame must not pass for it.

#include <gtest/gtest.h>

#include "brimvale/testing/e2e/test_pattern.hpp"
#include "brimvale/testing/e2e/video_sink.hpp"
#include "brimvale/testing/temp_dir.hpp"

namespace brimvale::testing::e2e {
namespace {

RgbPicture render(std::uint32_t frame, int width, int height) {
  RgbPicture p{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width * height) * 3)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::uint32_t c = pattern_rgb(frame, x, y, width, height);
      auto* px = p.pixels.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3;
      px[0] = static_cast<std::uint8_t>(c >> 16);
      px[1] = static_cast<std::uint8_t>(c >> 8);
      px[2] = static_cast<std::uint8_t>(c);
    }
  }
  return p;
}

void paint(RgbPicture& p, int x0, int y0, int w, int h, std::uint8_t level) {
  for (int y = y0; y < y0 + h; ++y) {
    for (int x = x0; x < x0 + w; ++x) {
      auto* px = p.pixels.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(p.width) + static_cast<std::size_t>(x)) * 3;
      px[0] = px[1] = px[2] = level;
    }
  }
}

TEST(TestPattern, EveryStampReadsBackAtEverySize) {
  struct Case {
    std::uint32_t frame;
    int width;
    int height;
    std::uint32_t reads_as;  // the low 16 bits
  };
  const Case cases[] = {
      {0, 800, 600, 0},         {1, 1920, 1080, 1},     {255, 1280, 720, 255},
      {256, 1366, 768, 256},    {65535, 640, 480, 65535}, {65536 + 7, 1024, 768, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.frame << " at " << c.width << "x" << c.height);
    const RgbPicture picture = render(c.frame, c.width, c.height);
    EXPECT_EQ(read_stamp(picture), c.reads_as);
    const PatternMatch match = compare_with_pattern(picture, c.frame, 0);
    EXPECT_EQ(match.points, kStampCells + kBarCount * 3);
    EXPECT_EQ(match.mismatches, 0);
  }
}

TEST(TestPattern, APictureThatIsNotTheFrameIsRefused) {
  // A cell half way between black and white (a blurred or torn stamp) reads as no stamp.
  RgbPicture grey_cell = render(41, 800, 600);
  paint(grey_cell, 800 / kStampCells * 3 + 4, 10, 20, 40, 128);
  EXPECT_EQ(read_stamp(grey_cell), std::nullopt);

  // One flipped bit breaks the check bits: frame 41's lowest bit (cell 15) made black.
  RgbPicture flipped = render(41, 800, 600);
  paint(flipped, 15 * 800 / kStampCells, 0, 800 / kStampCells, 600 / 8, 0);
  EXPECT_EQ(read_stamp(flipped), std::nullopt);

  // The bars of the next frame have moved: compared with this frame they do not match.
  const PatternMatch moved = compare_with_pattern(render(42, 800, 600), 41, 48);
  EXPECT_GT(moved.mismatches, 0);
}

TEST(TestPattern, APngHoldsThePictureExactly) {
  TempDir dir("brimvale-e2e-png");
  const RgbPicture picture = render(1234, 320, 200);
  write_png(picture, dir / "p.png");
  const RgbPicture back = read_png(dir / "p.png");
  EXPECT_EQ(back.width, 320);
  EXPECT_EQ(back.height, 200);
  EXPECT_EQ(back.pixels, picture.pixels);
}

}  // namespace
}  // namespace brimvale::testing::e2e
