#include "brimvale/codec/h264_encoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "brimvale/base/error.hpp"
#include "brimvale/codec/bgra_to_i420.hpp"
#include "brimvale/logging/logging.hpp"
#include "h264_check.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace brimvale::codec {
namespace {

std::size_t count_lines(const std::vector<std::string>& lines, std::string_view needle) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
}

TEST(H264Encoder, OddSizeOpensAtEvenSizeAndCropsTheFrame) {
  log::CaptureLogs logs;
  H264Encoder encoder = open_h264_encoder(1367, 769, 30, 2500);
  EXPECT_EQ(encoder.width(), 1366u);
  EXPECT_EQ(encoder.height(), 768u);
  // No hardware encoder opens here: each is tried, warned about, and libx264 wins.
  EXPECT_EQ(encoder.backend(), "libx264");
  EXPECT_FALSE(is_hardware_encoder(encoder.backend()));
  EXPECT_EQ(encoder.input_format(), InputPixelFormat::Yuv420p);
  const auto lines = logs.lines();
  for (std::string_view hw : {"h264_nvenc", "h264_qsv", "h264_amf"}) {
    EXPECT_EQ(count_lines(lines, "encoder init failed, trying next backend=\"" + std::string(hw) + "\""), 1u) << hw;
  }
  EXPECT_EQ(count_lines(lines, "INFO brimvale_codec: encoder opened backend=\"libx264\" w=1366 h=768"), 1u)
      << logs.text();

  // A 1367 x 769 frame (stride 5468): mid grey, with a white last column and bottom row that the
  // encoder must drop.
  const std::size_t stride = 1367 * 4;
  auto pixels = test::solid_bgra(1367, 769, stride, 128, 128, 128);
  for (std::size_t row = 0; row < 769; ++row) std::fill_n(pixels.data() + row * stride + 1366 * 4, 4, 255);
  std::fill_n(pixels.data() + 768 * stride, stride, 255);

  test::H264Decoder decoder;
  std::vector<test::DecodedPicture> pictures;
  const auto packets = encode_bgra(encoder, pixels, stride);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_TRUE(packets[0].keyframe);
  pictures = decoder.decode(packets[0].data);
  for (auto& p : decoder.finish()) pictures.push_back(std::move(p));
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_EQ(pictures[0].width, 1366);
  EXPECT_EQ(pictures[0].height, 768);
  // The right and bottom edges stay grey: the white column and row were cropped away.
  const auto& luma = pictures[0].luma;
  const auto max_luma = *std::max_element(luma.begin(), luma.end());
  EXPECT_LT(max_luma, 160) << "white pixels leaked into the picture";
}

TEST(H264Encoder, SizesBelowSixteenFailEveryCandidate) {
  struct Case {
    std::uint32_t w, h;
    std::string error;  // empty: opens
  };
  const std::vector<Case> cases{
      {15, 720, "encoder dims too small: 14x720 (libx264)"},
      {720, 15, "encoder dims too small: 720x14 (libx264)"},
      {0, 0, "encoder dims too small: 0x0 (libx264)"},
      {16, 16, ""},
  };
  for (const auto& c : cases) {
    log::CaptureLogs logs;
    if (c.error.empty()) {
      const auto encoder = open_h264_encoder(c.w, c.h, 30, 1000);
      EXPECT_EQ(encoder.width(), c.w);
      EXPECT_EQ(encoder.height(), c.h);
      continue;
    }
    try {
      open_h264_encoder(c.w, c.h, 30, 1000);
      ADD_FAILURE() << c.w << "x" << c.h << " opened";
    } catch (const Error& e) {
      EXPECT_EQ(describe(e), c.error);
    }
    EXPECT_EQ(count_lines(logs.lines(), "encoder init failed, trying next"), 4u) << logs.text();
  }
}

// Settles the candidates, then opens twice: 0 when no candidate that failed was tried again.
int settle_then_open() {
  log::CaptureLogs logs;
  settle_encoder_candidates();
  settle_encoder_candidates();  // only the first call tries anything
  const std::size_t trials = count_lines(logs.lines(), "encoder init failed, trying next");
  std::vector<std::string> backends;
  for (int i = 0; i < 2; ++i) backends.push_back(open_h264_encoder(640, 360, 30, 1000).backend());
  const auto lines = logs.lines();
  const bool ok = trials == 0 && count_lines(lines, "encoder init failed, trying next") == 0 &&
                  backends == std::vector<std::string>(2, "libx264") &&
                  count_lines(lines, "encoder opened backend=\"libx264\" w=640 h=360") == 2;
  if (!ok) std::fprintf(stderr, "%s", logs.text().c_str());
  return ok ? 0 : 1;
}

// Settling is for the whole process, so it runs in a child of its own: the other tests see the
// full list tried on every open.
TEST(H264Encoder, AfterSettlingTheCandidatesThatFailedAreNotTriedAgain) {
  EXPECT_EXIT(std::exit(settle_then_open()), ::testing::ExitedWithCode(0), "");
}

TEST(H264Encoder, ForcedKeyframeDecodesAsIdr) {
  H264Encoder encoder = open_h264_encoder(320, 240, 30, 1000);
  test::H264Decoder decoder;
  std::vector<EncodedPacket> stream;
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(encoder.next_pts(), i);
    if (i == 7) encoder.set_force_keyframe(true);
    // A moving bar so that later frames are coded as predicted pictures.
    auto pixels = test::solid_bgra(320, 240, 320 * 4, 40, 80, 120);
    for (std::size_t row = 0; row < 240; ++row) std::fill_n(pixels.data() + row * 1280 + i * 16 * 4, 64, 250);
    auto packets = encode_bgra(encoder, pixels, 320 * 4);
    EXPECT_FALSE(encoder.force_keyframe());
    ASSERT_EQ(packets.size(), 1u) << "frame " << i;
    const bool expect_key = i == 0 || i == 7;
    EXPECT_EQ(packets[0].keyframe, expect_key) << "frame " << i;
    EXPECT_EQ(test::has_idr_slice(packets[0].data), expect_key) << "frame " << i;
    const auto pictures = decoder.decode(packets[0].data);
    ASSERT_EQ(pictures.size(), 1u) << "frame " << i;
    EXPECT_EQ(pictures[0].key_frame, expect_key) << "frame " << i;
    stream.push_back(std::move(packets[0]));
  }
  EXPECT_EQ(encoder.next_pts(), 12);

  // The forced key frame stands alone: a fresh decoder starts from it.
  test::H264Decoder fresh;
  auto pictures = fresh.decode(stream[7].data);
  for (auto& p : fresh.finish()) pictures.push_back(std::move(p));
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_TRUE(pictures[0].key_frame);
  EXPECT_TRUE(pictures[0].intra);

  EXPECT_TRUE(flush_encoder(encoder).empty());
}

// Text-like detail: dark strokes on light cells, the picture the stream rate blurs most.
std::vector<std::uint8_t> glyphs_bgra(std::uint32_t width, std::uint32_t height) {
  auto pixels = test::solid_bgra(width, height, std::size_t{width} * 4, 240, 240, 240);
  std::mt19937 random(7);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      if ((x % 8 == 0 || y % 12 == 0) && random() % 3 != 0) {
        std::fill_n(pixels.data() + (std::size_t{y} * width + x) * 4, 3, std::uint8_t{30});
      }
    }
  }
  return pixels;
}

double luma_psnr(const std::vector<std::uint8_t>& decoded, const std::vector<std::uint8_t>& source) {
  double squares = 0;
  for (std::size_t i = 0; i < source.size(); ++i) {
    const double d = static_cast<double>(decoded[i]) - static_cast<double>(source[i]);
    squares += d * d;
  }
  return squares == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(source.size()) / squares);
}

// A sharp first picture starts the stream as any other (a key frame a fresh decoder begins
// with), is far closer to the screen than one coded at the stream's share of bits, and the
// frames after it follow as usual.
TEST(H264Encoder, ASharpFirstPictureStartsTheStreamCloserToTheScreen) {
  constexpr std::uint32_t kW = 320;
  constexpr std::uint32_t kH = 240;
  const auto screen = glyphs_bgra(kW, kH);
  std::vector<std::uint8_t> y(kW * kH), u(kW * kH / 4), v(kW * kH / 4);
  bgra_to_i420(screen, kW * 4, kW, kH, I420Planes{y, kW, u, kW / 2, v, kW / 2});

  double psnr[2] = {};
  for (const FirstPicture first : {FirstPicture::AtStreamRate, FirstPicture::Sharp}) {
    SCOPED_TRACE(first == FirstPicture::Sharp ? "sharp" : "at the stream's rate");
    H264Encoder encoder = open_h264_encoder(kW, kH, 30, 100, first);
    test::H264Decoder decoder;
    std::vector<test::DecodedPicture> pictures;
    for (int i = 0; i < 3; ++i) {
      const auto packets = encode_bgra(encoder, screen, kW * 4);
      ASSERT_EQ(packets.size(), 1u) << "frame " << i;
      EXPECT_EQ(test::has_idr_slice(packets[0].data), i == 0) << "frame " << i;
      for (auto& p : decoder.decode(packets[0].data)) pictures.push_back(std::move(p));
    }
    for (auto& p : decoder.finish()) pictures.push_back(std::move(p));
    ASSERT_EQ(pictures.size(), 3u);
    EXPECT_TRUE(pictures[0].key_frame);
    psnr[first == FirstPicture::Sharp] = luma_psnr(pictures[0].luma, y);
  }
  EXPECT_GT(psnr[1], psnr[0] + 4.0) << "at the stream's rate " << psnr[0] << " dB, sharp " << psnr[1] << " dB";
}

TEST(H264Encoder, DecodedLumaFollowsTheConvertedPicture) {
  // 200 pixels make rows of the encoder's planes longer than the picture, and the source rows
  // carry padding: a step taken with the wrong stride would shear the picture.
  constexpr std::uint32_t kW = 200;
  constexpr std::uint32_t kH = 120;
  const std::size_t stride = kW * 4 + 20;
  std::vector<std::uint8_t> pixels(stride * kH, 0);
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      std::uint8_t* p = pixels.data() + y * stride + x * 4;
      // Bars 10 pixels wide over bands 12 rows high, in colours that differ in luma.
      p[0] = static_cast<std::uint8_t>(((x / 10) % 4) * 80);
      p[1] = static_cast<std::uint8_t>(((y / 12) % 3) * 120);
      p[2] = static_cast<std::uint8_t>(((x / 10 + y / 12) % 2) * 255);
    }
  }
  std::vector<std::uint8_t> y(kW * kH), u(kW * kH / 4), v(kW * kH / 4);
  bgra_to_i420(pixels, stride, kW, kH, I420Planes{y, kW, u, kW / 2, v, kW / 2});

  H264Encoder encoder = open_h264_encoder(kW, kH, 30, 20000);
  test::H264Decoder decoder;
  auto pictures = decoder.decode(encode_bgra(encoder, pixels, stride).at(0).data);
  for (auto& p : decoder.finish()) pictures.push_back(std::move(p));
  ASSERT_EQ(pictures.size(), 1u);
  const auto& luma = pictures[0].luma;
  ASSERT_EQ(luma.size(), y.size());
  // Coding loses a little everywhere; a misplaced row or column would lose tens per pixel.
  for (std::uint32_t row = 0; row < kH; ++row) {
    int total = 0;
    for (std::uint32_t x = 0; x < kW; ++x) total += std::abs(int{luma[row * kW + x]} - int{y[row * kW + x]});
    EXPECT_LT(total, 2 * static_cast<int>(kW)) << "row " << row;
  }
}

// Incompressible pictures make the encoder spend what its rate control allows.
std::size_t encoded_bytes_of_noise(std::uint32_t bitrate_kbps, int frames) {
  H264Encoder encoder = open_h264_encoder(640, 360, 30, bitrate_kbps);
  std::mt19937 random(12345);
  std::vector<std::uint8_t> pixels(640 * 360 * 4);
  std::size_t total = 0;
  for (int i = 0; i < frames; ++i) {
    for (auto& b : pixels) b = static_cast<std::uint8_t>(random());
    for (const auto& p : encode_bgra(encoder, pixels, 640 * 4)) total += p.data.size();
  }
  for (const auto& p : flush_encoder(encoder)) total += p.data.size();
  return total;
}

// libx264's slice threads each take one slice of every frame, and the frame is out only when
// the slowest is done: a full-HD picture is coded on the calling thread alone (one slice), and
// larger ones get one thread per full HD of area, at most four.
TEST(H264Encoder, SoftwareEncoderCodesOneSlicePerFullHdOfPicture) {
  struct Case {
    std::uint32_t width;
    std::uint32_t height;
    std::size_t slices;
  };
  for (const Case& c : {Case{1280, 720, 1}, Case{1920, 1080, 1}, Case{2560, 1440, 2}, Case{3840, 2160, 4},
                        Case{7680, 4320, 4}}) {
    CodecContextPtr context = build_encoder_context("libx264", c.width, c.height, 30, 5000);
    EXPECT_EQ(context->thread_count, static_cast<int>(c.slices)) << c.width << "x" << c.height;
    EXPECT_EQ(x264_thread_count(c.width, c.height), c.slices) << c.width << "x" << c.height;
  }
  H264Encoder encoder = open_h264_encoder(1920, 1080, 30, 5000);
  const auto pixels = test::solid_bgra(1920, 1080, 1920 * 4, 40, 80, 120);
  const auto packets = encode_bgra(encoder, pixels, 1920 * 4);
  ASSERT_EQ(packets.size(), 1u);
  const std::vector<int> types = test::nal_types(packets[0].data);
  EXPECT_EQ(std::count_if(types.begin(), types.end(), [](int t) { return t == 1 || t == 5; }), 1);
}

TEST(H264Encoder, BitRateFollowsTheRequest) {
  constexpr int kFrames = 150;  // five seconds at 30 frames per second
  for (std::uint32_t kbps : {1000u, 2500u, 5000u}) {
    const double seconds = kFrames / 30.0;
    const double actual_kbps = static_cast<double>(encoded_bytes_of_noise(kbps, kFrames)) * 8 / 1000 / seconds;
    EXPECT_GT(actual_kbps, kbps * 0.6) << kbps;
    EXPECT_LT(actual_kbps, kbps * 1.4) << kbps;
  }
}

TEST(H264Encoder, RefusesInputThatWouldBeReadPastItsEnd) {
  H264Encoder encoder = open_h264_encoder(64, 32, 30, 1000);
  struct Case {
    std::size_t bytes, stride;
    std::string error;
  };
  const std::vector<Case> cases{
      {64 * 4 * 32, 63 * 4, "stride 252 is below the row of 64 pixels (256 bytes)"},
      {64 * 4 * 32 - 1, 64 * 4, "8191 bytes of pixels are too few for 64x32 at stride 256 (8192 needed)"},
      {0, 64 * 4, "0 bytes of pixels are too few for 64x32 at stride 256 (8192 needed)"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> pixels(c.bytes, 7);
    try {
      encode_bgra(encoder, pixels, c.stride);
      ADD_FAILURE() << "accepted " << c.bytes << " bytes at stride " << c.stride;
    } catch (const Error& e) {
      EXPECT_EQ(describe(e), c.error);
    }
  }
  // The last row needs its pixels only, not a whole stride.
  H264Encoder fresh = open_h264_encoder(64, 32, 30, 1000);
  std::vector<std::uint8_t> tight(300 * 31 + 64 * 4, 9);
  EXPECT_EQ(encode_bgra(fresh, tight, 300).size(), 1u);
}

TEST(H264Encoder, ProbeReportsEveryCandidateInOrder) {
  const auto rows = probe_encoder_candidates();
  ASSERT_EQ(rows.size(), kEncoderCandidates.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    EXPECT_EQ(row.backend, kEncoderCandidates[i]);
    EXPECT_EQ(row.hardware, i < 3);
    if (row.backend == "libx264") {
      EXPECT_TRUE(row.compiled_in);
      EXPECT_TRUE(row.opened);
      EXPECT_EQ(row.detail, "opened OK");
    } else {
      // Hardware encoders are either absent from this FFmpeg build or refuse to open.
      EXPECT_FALSE(row.opened) << row.backend;
      if (row.compiled_in) {
        EXPECT_EQ(row.detail.rfind("open_with " + row.backend + ": ", 0), 0u) << row.detail;
      } else {
        EXPECT_EQ(row.detail, "not compiled into this ffmpeg build");
      }
    }
  }
}

TEST(H264Encoder, BuildingAnUnknownEncoderNamesIt) {
  try {
    build_encoder_context("h264_nonexistent", 1280, 720, 30, 1000);
    ADD_FAILURE() << "opened";
  } catch (const Error& e) {
    EXPECT_EQ(describe(e), "encoder h264_nonexistent not present in this ffmpeg build");
  }
}

}  // namespace
}  // namespace brimvale::codec
