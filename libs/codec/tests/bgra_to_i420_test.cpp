#include "brimvale/codec/bgra_to_i420.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "brimvale/base/error.hpp"

extern "C" {
#include <libswscale/swscale.h>
}

namespace brimvale::codec {
namespace {

// A BGRA picture with its own stride.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;
  std::vector<std::uint8_t> bytes;
  std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) { return bytes.data() + y * stride + std::size_t{x} * 4; }
};

// Planes with tight rows, as the tests compare them.
struct I420Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> y, u, v;
  std::uint32_t chroma_width() const { return (width + 1) / 2; }
  std::uint32_t chroma_height() const { return (height + 1) / 2; }
};

I420Picture blank_i420(std::uint32_t width, std::uint32_t height) {
  I420Picture out{width, height, {}, {}, {}};
  out.y.assign(std::size_t{width} * height, 0);
  out.u.assign(std::size_t{out.chroma_width()} * out.chroma_height(), 0);
  out.v.assign(out.u.size(), 0);
  return out;
}

I420Picture convert_ours(I420Kernel kernel, const Picture& in) {
  I420Picture out = blank_i420(in.width, in.height);
  bgra_to_i420(kernel, in.bytes, in.stride, in.width, in.height,
               I420Planes{out.y, in.width, out.u, out.chroma_width(), out.v, out.chroma_width()});
  return out;
}

// FFmpeg's bilinear scaler at the same size: the conversion the encoder used before. Its
// handling of an odd width or height reaches outside the row and stretches its filter, so an
// odd picture is given to it with its last column and row repeated once, which is what ours
// promises to match, and its output is cropped back.
I420Picture convert_with_swscale(const Picture& in) {
  const std::uint32_t even_w = in.width + (in.width & 1);
  const std::uint32_t even_h = in.height + (in.height & 1);
  std::vector<std::uint8_t> padded(std::size_t{even_w} * 4 * even_h);
  for (std::uint32_t y = 0; y < even_h; ++y) {
    for (std::uint32_t x = 0; x < even_w; ++x) {
      const std::uint8_t* from =
          in.bytes.data() + std::min(y, in.height - 1) * in.stride + std::size_t{std::min(x, in.width - 1)} * 4;
      std::copy(from, from + 4, padded.data() + (std::size_t{y} * even_w + x) * 4);
    }
  }
  SwsContext* context = sws_getContext(static_cast<int>(even_w), static_cast<int>(even_h), AV_PIX_FMT_BGRA,
                                       static_cast<int>(even_w), static_cast<int>(even_h), AV_PIX_FMT_YUV420P,
                                       SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (context == nullptr) throw std::runtime_error("sws_getContext");
  // Room to spare after each plane: the scaler's vector code may store whole registers.
  std::vector<std::uint8_t> y(std::size_t{even_w} * even_h + 64);
  std::vector<std::uint8_t> u(std::size_t{even_w / 2} * (even_h / 2) + 64);
  std::vector<std::uint8_t> v(u.size());
  const std::uint8_t* src[4] = {padded.data(), nullptr, nullptr, nullptr};
  const int src_stride[4] = {static_cast<int>(even_w * 4), 0, 0, 0};
  std::uint8_t* dst[4] = {y.data(), u.data(), v.data(), nullptr};
  const int dst_stride[4] = {static_cast<int>(even_w), static_cast<int>(even_w / 2), static_cast<int>(even_w / 2), 0};
  sws_scale(context, src, src_stride, 0, static_cast<int>(even_h), dst, dst_stride);
  sws_freeContext(context);

  I420Picture out = blank_i420(in.width, in.height);
  for (std::uint32_t row = 0; row < in.height; ++row) {
    std::copy_n(y.data() + std::size_t{row} * even_w, in.width, out.y.data() + std::size_t{row} * in.width);
  }
  for (std::uint32_t row = 0; row < out.chroma_height(); ++row) {
    std::copy_n(u.data() + std::size_t{row} * (even_w / 2), out.chroma_width(),
                out.u.data() + std::size_t{row} * out.chroma_width());
    std::copy_n(v.data() + std::size_t{row} * (even_w / 2), out.chroma_width(),
                out.v.data() + std::size_t{row} * out.chroma_width());
  }
  return out;
}

enum class Content { Random, Black, White, PrimariesStriped, AlternateRowsBlackWhite, ColumnsOfExtremes };

const char* name_of(Content content) {
  switch (content) {
    case Content::Random:
      return "random";
    case Content::Black:
      return "black";
    case Content::White:
      return "white";
    case Content::PrimariesStriped:
      return "primaries";
    case Content::AlternateRowsBlackWhite:
      return "alternate rows";
    case Content::ColumnsOfExtremes:
      return "columns of extremes";
  }
  return "?";
}

// The picture; the bytes between a row's pixels and the next row are set too, so that a
// conversion that read them would show it.
Picture make_picture(Content content, std::uint32_t width, std::uint32_t height, std::size_t stride,
                     std::uint32_t seed = 1) {
  Picture picture{width, height, stride, std::vector<std::uint8_t>(stride * height)};
  std::mt19937 random(seed);
  for (auto& byte : picture.bytes) byte = static_cast<std::uint8_t>(random());
  if (content == Content::Random) return picture;
  static constexpr std::uint8_t kPrimaries[][3] = {{0, 0, 255},   {0, 255, 0},   {255, 0, 0}, {255, 255, 0},
                                                   {255, 0, 255}, {0, 255, 255}, {0, 0, 0},   {255, 255, 255}};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = picture.pixel(x, y);
      std::uint8_t bgr[3] = {};
      switch (content) {
        case Content::Black:
          break;
        case Content::White:
          std::fill_n(bgr, 3, 255);
          break;
        case Content::PrimariesStriped:
          std::copy_n(kPrimaries[(x / 3 + y) % 8], 3, bgr);
          break;
        case Content::AlternateRowsBlackWhite:
          std::fill_n(bgr, 3, (y % 2) ? 255 : 0);
          break;
        case Content::ColumnsOfExtremes:
          std::copy_n(kPrimaries[x % 8], 3, bgr);
          break;
        case Content::Random:
          break;
      }
      std::copy_n(bgr, 3, p);
    }
  }
  return picture;
}

// The largest difference between two planes, and where it is.
struct PlaneDiff {
  int most = 0;
  std::size_t at = 0;
};

PlaneDiff diff_of(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  PlaneDiff diff;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const int d = std::abs(int{a[i]} - int{b[i]});
    if (d > diff.most) diff = {d, i};
  }
  return diff;
}

TEST(BgraToI420, MatchesFfmpegsBilinearScalerWithinOneStep) {
  struct Size {
    std::uint32_t width, height;
  };
  // Below and above one step of the vector kernel, odd and even, and the encoder's usual sizes.
  // Under 8 rows the scaler shortens its vertical filter (2 rows take the bottom one alone), so
  // the comparison starts there; the encoder never opens below 16.
  const std::vector<Size> sizes{{1, 8},   {2, 8},   {3, 9},   {16, 16}, {31, 7},     {32, 8},
                                {33, 17}, {65, 33}, {97, 63}, {130, 11}, {1366, 768}, {1920, 1080}};
  const Content contents[] = {Content::Random,           Content::Black,
                              Content::White,            Content::PrimariesStriped,
                              Content::AlternateRowsBlackWhite, Content::ColumnsOfExtremes};
  for (const auto& size : sizes) {
    for (const Content content : contents) {
      const Picture picture = make_picture(content, size.width, size.height, size.width * 4 + 12);
      const I420Picture expected = convert_with_swscale(picture);
      const I420Picture ours = convert_ours(best_i420_kernel(), picture);
      const PlaneDiff y = diff_of(ours.y, expected.y);
      const PlaneDiff u = diff_of(ours.u, expected.u);
      const PlaneDiff v = diff_of(ours.v, expected.v);
      const std::string where = std::string(name_of(content)) + " " + std::to_string(size.width) + "x" +
                                std::to_string(size.height);
      EXPECT_LE(y.most, 1) << where << " Y at " << y.at;
      EXPECT_LE(u.most, 1) << where << " U at " << u.at;
      EXPECT_LE(v.most, 1) << where << " V at " << v.at;
    }
  }
}

TEST(BgraToI420, SolidColoursGiveTheirBt601LimitedRangeValues) {
  struct Case {
    std::uint8_t b, g, r;
    std::uint8_t y, u, v;
  };
  const std::vector<Case> cases{
      {0, 0, 0, 16, 128, 128},     {255, 255, 255, 235, 128, 128}, {128, 128, 128, 126, 128, 128},
      {0, 0, 255, 81, 90, 240},    {0, 255, 0, 145, 54, 34},       {255, 0, 0, 41, 240, 110},
      {0, 255, 255, 210, 16, 146}, {255, 255, 0, 170, 166, 16},    {255, 0, 255, 106, 202, 222},
  };
  for (const I420Kernel kernel : {I420Kernel::Portable, best_i420_kernel()}) {
    for (const auto& c : cases) {
      Picture picture{70, 5, 70 * 4, std::vector<std::uint8_t>(70 * 4 * 5)};
      for (std::uint32_t i = 0; i < 70 * 5; ++i) {
        std::uint8_t* p = picture.bytes.data() + std::size_t{i} * 4;
        p[0] = c.b;
        p[1] = c.g;
        p[2] = c.r;
        p[3] = static_cast<std::uint8_t>(i);  // the fourth byte counts for nothing
      }
      const I420Picture out = convert_ours(kernel, picture);
      const std::string where = std::to_string(c.b) + "," + std::to_string(c.g) + "," + std::to_string(c.r);
      EXPECT_EQ(out.y, std::vector<std::uint8_t>(out.y.size(), c.y)) << where;
      EXPECT_EQ(out.u, std::vector<std::uint8_t>(out.u.size(), c.u)) << where;
      EXPECT_EQ(out.v, std::vector<std::uint8_t>(out.v.size(), c.v)) << where;
    }
  }
}

TEST(BgraToI420, VectorKernelGivesThePortableKernelsBytes) {
  if (!i420_kernel_available(I420Kernel::Avx2)) GTEST_SKIP() << "this CPU has no AVX2";
  std::uint32_t seed = 7;
  for (const std::uint32_t width : {31u, 32u, 33u, 63u, 64u, 65u, 95u, 96u, 97u, 1367u}) {
    for (const std::uint32_t height : {1u, 2u, 3u, 8u, 9u}) {
      for (const Content content : {Content::Random, Content::White, Content::AlternateRowsBlackWhite}) {
        ++seed;
        const Picture picture = make_picture(content, width, height, width * 4 + 4 * (seed % 3), seed);
        const I420Picture portable = convert_ours(I420Kernel::Portable, picture);
        const I420Picture vector = convert_ours(I420Kernel::Avx2, picture);
        const std::string where = std::string(name_of(content)) + " " + std::to_string(width) + "x" +
                                  std::to_string(height);
        EXPECT_EQ(vector.y, portable.y) << where;
        EXPECT_EQ(vector.u, portable.u) << where;
        EXPECT_EQ(vector.v, portable.v) << where;
      }
    }
  }
}

// Memory whose end is followed by an inaccessible page, so that reading one byte past it
// crashes the test.
class GuardedBytes {
 public:
  explicit GuardedBytes(std::size_t size) : size_(size) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    mapped_ = (size + page - 1) / page * page + page;
    void* base = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) throw std::runtime_error("mmap");
    base_ = static_cast<std::uint8_t*>(base);
    if (mprotect(base_ + mapped_ - page, page, PROT_NONE) != 0) throw std::runtime_error("mprotect");
  }
  ~GuardedBytes() { munmap(base_, mapped_); }
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;
  std::span<std::uint8_t> bytes() {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return {base_ + mapped_ - page - size_, size_};
  }

 private:
  std::uint8_t* base_ = nullptr;
  std::size_t mapped_ = 0;
  std::size_t size_ = 0;
};

TEST(BgraToI420, ReadsAndWritesNothingOutsideItsBuffersForAnyStride) {
  for (const I420Kernel kernel : {I420Kernel::Portable, best_i420_kernel()}) {
    for (const std::uint32_t width : {1u, 31u, 32u, 64u, 97u}) {
      for (const std::size_t extra : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
        const std::uint32_t height = 5;
        const std::size_t stride = std::size_t{width} * 4 + extra;
        // The source ends with the last row's pixels, right before the guard page.
        GuardedBytes source(stride * (height - 1) + std::size_t{width} * 4);
        std::mt19937 random(width);
        for (auto& byte : source.bytes()) byte = static_cast<std::uint8_t>(random());
        // Each plane also ends at a guard page; the bytes between rows must stay as they were.
        const std::size_t chroma_w = (width + 1) / 2;
        const std::size_t y_stride = width + extra;
        const std::size_t c_stride = chroma_w + extra;
        GuardedBytes y(y_stride * (height - 1) + width);
        GuardedBytes u(c_stride * 2 + chroma_w);
        GuardedBytes v(c_stride * 2 + chroma_w);
        for (auto* plane : {&y, &u, &v}) std::fill(plane->bytes().begin(), plane->bytes().end(), 0xA5);
        bgra_to_i420(kernel, source.bytes(), stride, width, height,
                     I420Planes{y.bytes(), y_stride, u.bytes(), c_stride, v.bytes(), c_stride});
        const std::string where = std::to_string(width) + " wide, stride " + std::to_string(stride);
        for (std::size_t i = 0; i < y.bytes().size(); ++i) {
          if (i % y_stride >= width) ASSERT_EQ(y.bytes()[i], 0xA5) << where << " Y byte " << i;
        }
        for (auto* plane : {&u, &v}) {
          for (std::size_t i = 0; i < plane->bytes().size(); ++i) {
            if (i % c_stride >= chroma_w) ASSERT_EQ(plane->bytes()[i], 0xA5) << where << " chroma byte " << i;
          }
        }
        // What was converted is what a tightly packed copy converts to.
        Picture tight{width, height, std::size_t{width} * 4, {}};
        for (std::uint32_t row = 0; row < height; ++row) {
          const auto from = source.bytes().begin() + static_cast<std::ptrdiff_t>(row * stride);
          tight.bytes.insert(tight.bytes.end(), from, from + width * 4);
        }
        const I420Picture expected = convert_ours(I420Kernel::Portable, tight);
        for (std::uint32_t row = 0; row < height; ++row) {
          ASSERT_TRUE(std::equal(expected.y.begin() + row * width, expected.y.begin() + (row + 1) * width,
                                 y.bytes().begin() + static_cast<std::ptrdiff_t>(row * y_stride)))
              << where << " Y row " << row;
        }
      }
    }
  }
}

TEST(BgraToI420, RefusesBuffersTooSmallForTheSize) {
  struct Case {
    std::size_t source_bytes, stride;
    std::size_t y_bytes, y_stride;
    std::size_t u_bytes, u_stride;
    std::string error;
  };
  // 10 x 4 pixels: rows of 40 bytes, luma 10 x 4, chroma 5 x 2.
  const std::vector<Case> cases{
      {160, 39, 40, 10, 10, 5, "stride 39 is below the row of 10 pixels (40 bytes)"},
      {159, 40, 40, 10, 10, 5, "159 bytes of pixels are too few for 10x4 at stride 40 (160 needed)"},
      {0, 40, 40, 10, 10, 5, "0 bytes of pixels are too few for 10x4 at stride 40 (160 needed)"},
      {160, 40, 40, 9, 10, 5, "Y plane stride 9 is below its row of 10 bytes"},
      {160, 40, 39, 10, 10, 5, "Y plane of 39 bytes is too small (40 needed)"},
      {160, 40, 40, 10, 10, 4, "U plane stride 4 is below its row of 5 bytes"},
      {160, 40, 40, 10, 9, 5, "U plane of 9 bytes is too small (10 needed)"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> source(c.source_bytes, 1);
    std::vector<std::uint8_t> y(c.y_bytes, 0xA5), u(c.u_bytes, 0xA5), v(10, 0xA5);
    try {
      bgra_to_i420(source, c.stride, 10, 4, I420Planes{y, c.y_stride, u, c.u_stride, v, 5});
      ADD_FAILURE() << "accepted: " << c.error;
    } catch (const Error& e) {
      EXPECT_EQ(describe(e), c.error);
    }
    // Refused before anything was written.
    EXPECT_EQ(y, std::vector<std::uint8_t>(c.y_bytes, 0xA5)) << c.error;
    EXPECT_EQ(u, std::vector<std::uint8_t>(c.u_bytes, 0xA5)) << c.error;
  }
}

}  // namespace
}  // namespace brimvale::codec
