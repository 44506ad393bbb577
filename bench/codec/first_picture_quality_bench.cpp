// The first picture of a stream as the viewer sees it: a fresh 1080p encoder's first picture at
// the stream's share of bits, the same coded sharp (FirstPicture::Sharp, what a capture sends
// first), and the same coded after a black warm-up picture (the encoder as the agent used to
// ready it: one black picture coded and dropped, then a key frame forced), for three kinds of
// screen at each stream quality. For each: the bytes of the
// first picture, how long they take to send at the stream's own bit rate, and the PSNR of its
// luma against the encoder's input, decoded by FFmpeg's own H.264 decoder. Deterministic
// (libx264 codes 1080p on the calling thread): one run is enough.
//
// Usage: first_picture_quality_bench

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "brimvale/codec/bgra_to_i420.hpp"
#include "brimvale/codec/h264_encoder.hpp"
#include "brimvale/testing/e2e/test_pattern.hpp"
#include "h264_check.hpp"

extern "C" {
#include <libavutil/log.h>
}

namespace {

namespace codec = brimvale::codec;

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr std::uint32_t kFps = 30;
// The stream qualities' bit rates: low, medium, high.
constexpr std::uint32_t kBitratesKbps[] = {1000, 2500, 5000};

using Bgra = std::vector<std::uint8_t>;

void put(Bgra& bgra, std::uint32_t x, std::uint32_t y, std::uint32_t rgb) {
  std::uint8_t* p = bgra.data() + (std::size_t{y} * kWidth + x) * 4;
  p[0] = static_cast<std::uint8_t>(rgb);
  p[1] = static_cast<std::uint8_t>(rgb >> 8);
  p[2] = static_cast<std::uint8_t>(rgb >> 16);
  p[3] = 255;
}

// The end-to-end run's moving test pattern, its first frame.
Bgra test_pattern() {
  Bgra bgra(std::size_t{kWidth} * kHeight * 4);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      put(bgra, x, y, brimvale::testing::e2e::pattern_rgb(0, static_cast<int>(x), static_cast<int>(y), kWidth, kHeight));
    }
  }
  return bgra;
}

// A desktop: a blue field, three windows with title bars and lines of small dark glyphs.
Bgra desktop() {
  Bgra bgra(std::size_t{kWidth} * kHeight * 4);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) put(bgra, x, y, 0x2a5a8a);
  }
  std::mt19937 random(11);
  struct Window {
    std::uint32_t left, top, width, height;
  };
  for (const Window w : {Window{80, 60, 900, 700}, Window{700, 300, 1000, 650}, Window{1300, 80, 560, 420}}) {
    for (std::uint32_t y = w.top; y < w.top + w.height; ++y) {
      for (std::uint32_t x = w.left; x < w.left + w.width; ++x) put(bgra, x, y, y < w.top + 28 ? 0x3c3c46 : 0xf8f8f8);
    }
    // Glyphs: 7x12 cells of 1-pixel strokes, 18-pixel lines.
    for (std::uint32_t line = w.top + 40; line + 12 < w.top + w.height; line += 18) {
      for (std::uint32_t cell = w.left + 10; cell + 7 < w.left + w.width - 10; cell += 8) {
        if (random() % 7 == 0) continue;  // a space
        const std::uint32_t shape = random();
        for (std::uint32_t dy = 0; dy < 12; ++dy) {
          for (std::uint32_t dx = 0; dx < 6; ++dx) {
            const bool stroke = (dx == 0 && (shape & 1)) || (dx == 5 && (shape & 2)) || (dy == 0 && (shape & 4)) ||
                                (dy == 6 && (shape & 8)) || (dy == 11 && (shape & 16)) || (dx == dy / 2 && (shape & 32));
            if (stroke) put(bgra, cell + dx, line + dy, 0x202020);
          }
        }
      }
    }
  }
  return bgra;
}

// A photograph-like picture: smooth gradients with fine grain.
Bgra photo() {
  Bgra bgra(std::size_t{kWidth} * kHeight * 4);
  std::mt19937 random(5);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const double fx = x / double{kWidth};
      const double fy = y / double{kHeight};
      const int grain = static_cast<int>(random() % 17) - 8;
      const auto channel = [&](double v) {
        return static_cast<std::uint32_t>(std::clamp(static_cast<int>(v * 255.0) + grain, 0, 255));
      };
      const std::uint32_t r = channel(0.5 + 0.4 * std::sin(6.0 * fx + 2.0 * fy));
      const std::uint32_t g = channel(0.5 + 0.4 * std::sin(4.0 * fy + 1.0));
      const std::uint32_t b = channel(0.5 + 0.4 * std::cos(5.0 * fx * fy + 3.0));
      put(bgra, x, y, r << 16 | g << 8 | b);
    }
  }
  return bgra;
}

struct Result {
  std::size_t bytes = 0;
  double psnr = 0;
};

enum class Way { AtStreamRate, Sharp, AfterWarmUp };

Result first_picture(const Bgra& screen, const std::vector<std::uint8_t>& luma, std::uint32_t bitrate, Way way) {
  codec::H264Encoder encoder = codec::open_h264_encoder(
      kWidth, kHeight, kFps, bitrate, way == Way::Sharp ? codec::FirstPicture::Sharp : codec::FirstPicture::AtStreamRate);
  if (way == Way::AfterWarmUp) {
    const Bgra black = codec::test::solid_bgra(kWidth, kHeight, std::size_t{kWidth} * 4, 0, 0, 0);
    (void)codec::encode_bgra(encoder, black, std::size_t{kWidth} * 4);
    encoder.set_force_keyframe(true);
  }
  const auto packets = codec::encode_bgra(encoder, screen, std::size_t{kWidth} * 4);
  codec::test::H264Decoder decoder;
  std::vector<codec::test::DecodedPicture> pictures;
  Result result;
  for (const auto& packet : packets) {
    result.bytes += packet.data.size();
    for (auto& p : decoder.decode(packet.data)) pictures.push_back(std::move(p));
  }
  for (auto& p : decoder.finish()) pictures.push_back(std::move(p));
  if (pictures.empty() || pictures[0].luma.size() != luma.size()) return result;
  double squares = 0;
  for (std::size_t i = 0; i < luma.size(); ++i) {
    const double d = static_cast<double>(pictures[0].luma[i]) - static_cast<double>(luma[i]);
    squares += d * d;
  }
  const double mse = squares / static_cast<double>(luma.size());
  result.psnr = mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
  return result;
}

}  // namespace

int main() {
  av_log_set_level(AV_LOG_QUIET);
  struct Screen {
    const char* name;
    std::function<Bgra()> make;
  };
  const Screen screens[] = {{"end-to-end test pattern", test_pattern}, {"desktop with text", desktop}, {"photograph", photo}};
  fmt::print("The first picture of a fresh 1920x1080 encoder: bytes and luma PSNR as decoded\n");
  fmt::print("{:<26} {:>6}  {:>33}  {:>33}  {:>33}\n", "screen", "kbit/s", "first picture, at the stream's rate",
             "sharp (as the agent codes it)", "after a black warm-up");
  for (const auto& screen : screens) {
    const Bgra bgra = screen.make();
    std::vector<std::uint8_t> y(std::size_t{kWidth} * kHeight), u(y.size() / 4), v(y.size() / 4);
    codec::bgra_to_i420(bgra, std::size_t{kWidth} * 4, kWidth, kHeight,
                        codec::I420Planes{y, kWidth, u, kWidth / 2, v, kWidth / 2});
    for (const std::uint32_t bitrate : kBitratesKbps) {
      const Result fresh = first_picture(bgra, y, bitrate, Way::AtStreamRate);
      const Result sharp = first_picture(bgra, y, bitrate, Way::Sharp);
      const Result warmed = first_picture(bgra, y, bitrate, Way::AfterWarmUp);
      // At the stream's rate: what the picture costs a viewer on a link of that speed.
      const auto send_ms = [bitrate](const Result& r) { return static_cast<double>(r.bytes) * 8.0 / bitrate; };
      const auto column = [&](const Result& r) {
        return fmt::format("{:>9} B {:>6.0f} ms {:>7.2f} dB", r.bytes, send_ms(r), r.psnr);
      };
      fmt::print("{:<26} {:>6}  {}  {}  {}\n", screen.name, bitrate, column(fresh), column(sharp), column(warmed));
    }
  }
  return 0;
}
