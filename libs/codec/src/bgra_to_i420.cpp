#include "brimvale/codec/bgra_to_i420.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "brimvale/base/error.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define BRIMVALE_I420_HAS_AVX2_KERNEL 1
#else
#define BRIMVALE_I420_HAS_AVX2_KERNEL 0
#endif

namespace brimvale::codec {

namespace {

// BT.601 limited range in 15-bit fixed point: luma 16..235, chroma 16..240 around 128. The
// chroma rows of each triple sum to zero, so grey stays at 128 exactly.
constexpr int kYFromR = 8414;
constexpr int kYFromG = 16519;
constexpr int kYFromB = 3208;
constexpr int kUFromR = -4857;
constexpr int kUFromG = -9535;
constexpr int kUFromB = 14392;
constexpr int kVFromR = 14392;
constexpr int kVFromG = -12052;
constexpr int kVFromB = -2340;
constexpr int kLumaShift = 15;
constexpr int kLumaOffset = (16 << kLumaShift) + (1 << (kLumaShift - 1));
// A chroma sample sums 16 weighted pixel values: two columns, and four rows weighted 1, 3, 3, 1.
constexpr int kChromaShift = kLumaShift + 4;
constexpr int kChromaOffset = (128 << kChromaShift) + (1 << (kChromaShift - 1));

// The source rows behind one row of chroma, and where its output goes. `above` and `below` are
// the outer rows of the chroma filter; at the picture's edges they repeat `top` or `bottom`,
// and `bottom` repeats `top` on the last row of an odd height. `y_bottom` is null then.
struct RowQuad {
  const std::uint8_t* above;
  const std::uint8_t* top;
  const std::uint8_t* bottom;
  const std::uint8_t* below;
  std::uint8_t* y_top;
  std::uint8_t* y_bottom;
  std::uint8_t* u;
  std::uint8_t* v;
};

inline std::uint8_t luma_of(const std::uint8_t* pixel) {
  return static_cast<std::uint8_t>((kYFromB * pixel[0] + kYFromG * pixel[1] + kYFromR * pixel[2] + kLumaOffset) >>
                                   kLumaShift);
}

void luma_row_portable(const std::uint8_t* __restrict source, std::uint8_t* __restrict luma, std::uint32_t from,
                       std::uint32_t width) {
  for (std::uint32_t x = from; x < width; ++x) luma[x] = luma_of(source + std::size_t{x} * 4);
}

// U and V of the sample over columns `left` and `right` (byte offsets) of the four rows.
inline void chroma_of(const std::uint8_t* const rows[4], std::size_t left, std::size_t right, std::uint8_t* u,
                      std::uint8_t* v) {
  int sums[3] = {};
  for (int c = 0; c < 3; ++c) {
    // The outer rows count once, the inner ones three times.
    sums[c] = rows[0][left + c] + rows[0][right + c] + rows[3][left + c] + rows[3][right + c] +
              3 * (rows[1][left + c] + rows[1][right + c] + rows[2][left + c] + rows[2][right + c]);
  }
  *u = static_cast<std::uint8_t>((kUFromB * sums[0] + kUFromG * sums[1] + kUFromR * sums[2] + kChromaOffset) >>
                                 kChromaShift);
  *v = static_cast<std::uint8_t>((kVFromB * sums[0] + kVFromG * sums[1] + kVFromR * sums[2] + kChromaOffset) >>
                                 kChromaShift);
}

// Pixels [from, width) of one chroma row, `from` even; the reference for every other kernel.
// Luma and chroma in loops of their own: about 1.5 times faster than one loop doing both.
void convert_quad_portable(const RowQuad& rows, std::uint32_t from, std::uint32_t width) {
  luma_row_portable(rows.top, rows.y_top, from, width);
  if (rows.y_bottom != nullptr) luma_row_portable(rows.bottom, rows.y_bottom, from, width);
  const std::uint8_t* const sources[4] = {rows.above, rows.top, rows.bottom, rows.below};
  // Whole pairs of columns first; an odd width's last sample takes its one column twice.
  const std::uint32_t pairs_end = width & ~1u;
  for (std::uint32_t x = from; x < pairs_end; x += 2) {
    chroma_of(sources, std::size_t{x} * 4, std::size_t{x} * 4 + 4, rows.u + x / 2, rows.v + x / 2);
  }
  if (pairs_end < width) {
    chroma_of(sources, std::size_t{pairs_end} * 4, std::size_t{pairs_end} * 4, rows.u + pairs_end / 2,
              rows.v + pairs_end / 2);
  }
}

#if BRIMVALE_I420_HAS_AVX2_KERNEL

#define BRIMVALE_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

// Luma of 8 pixels as dwords, in order: each 128-bit lane holds 4 of them.
BRIMVALE_AVX2_INLINE __m256i luma_of_8(__m256i px) {
  const __m256i coef = _mm256_setr_epi16(kYFromB, kYFromG, kYFromR, 0, kYFromB, kYFromG, kYFromR, 0, kYFromB, kYFromG,
                                         kYFromR, 0, kYFromB, kYFromG, kYFromR, 0);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi8(px, zero), coef);
  const __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi8(px, zero), coef);
  return _mm256_srai_epi32(_mm256_add_epi32(_mm256_hadd_epi32(lo, hi), _mm256_set1_epi32(kLumaOffset)), kLumaShift);
}

// Luma bytes of 32 pixels, in order.
BRIMVALE_AVX2_INLINE __m256i luma_of_32(const __m256i* px) {
  const __m256i first = _mm256_packs_epi32(luma_of_8(px[0]), luma_of_8(px[1]));
  const __m256i second = _mm256_packs_epi32(luma_of_8(px[2]), luma_of_8(px[3]));
  // After packing, dwords hold pixels 0-3, 8-11, 16-19, 24-27 | 4-7, 12-15, 20-23, 28-31.
  return _mm256_permutevar8x32_epi32(_mm256_packus_epi16(first, second), _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// U and V of the 4 samples under 8 pixels of four rows, as dwords U0 V0 U1 V1 | U2 V2 U3 V3.
BRIMVALE_AVX2_INLINE __m256i chroma_of_8(__m256i above, __m256i top, __m256i bottom, __m256i below) {
  // Byte pairs (outer, inner) weighted 1 and 3, and (inner, outer) weighted 3 and 1.
  const __m256i weights_13 = _mm256_set1_epi16(0x0301);
  const __m256i weights_31 = _mm256_set1_epi16(0x0103);
  const __m256i u_coef = _mm256_setr_epi16(kUFromB, kUFromG, kUFromR, 0, kUFromB, kUFromG, kUFromR, 0, kUFromB,
                                           kUFromG, kUFromR, 0, kUFromB, kUFromG, kUFromR, 0);
  const __m256i v_coef = _mm256_setr_epi16(kVFromB, kVFromG, kVFromR, 0, kVFromB, kVFromG, kVFromR, 0, kVFromB,
                                           kVFromG, kVFromR, 0, kVFromB, kVFromG, kVFromR, 0);
  // Per channel, the four rows weighted: at most 8 x 255, so 16 bits hold it.
  const __m256i lo = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_unpacklo_epi8(above, top), weights_13),
                                      _mm256_maddubs_epi16(_mm256_unpacklo_epi8(bottom, below), weights_31));
  const __m256i hi = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_unpackhi_epi8(above, top), weights_13),
                                      _mm256_maddubs_epi16(_mm256_unpackhi_epi8(bottom, below), weights_31));
  const __m256i lo_uv = _mm256_hadd_epi32(_mm256_madd_epi16(lo, u_coef), _mm256_madd_epi16(lo, v_coef));
  const __m256i hi_uv = _mm256_hadd_epi32(_mm256_madd_epi16(hi, u_coef), _mm256_madd_epi16(hi, v_coef));
  return _mm256_srai_epi32(_mm256_add_epi32(_mm256_hadd_epi32(lo_uv, hi_uv), _mm256_set1_epi32(kChromaOffset)),
                           kChromaShift);
}

// The whole steps of 32 pixels of one chroma row; returns how many pixels it converted. The
// arithmetic is the portable kernel's, in the same integers, so the bytes are the same.
__attribute__((target("avx2"))) std::uint32_t convert_quad_avx2(const RowQuad& rows, std::uint32_t width) {
  constexpr std::uint32_t kStep = 32;
  // Within each lane: the U bytes first, then the V bytes.
  const __m256i split_uv = _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15, 0, 2, 4, 6, 8, 10,
                                            12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
  std::uint32_t x = 0;
  for (; x + kStep <= width; x += kStep) {
    const std::size_t at = std::size_t{x} * 4;
    __m256i above[4];
    __m256i top[4];
    __m256i bottom[4];
    __m256i below[4];
    for (int i = 0; i < 4; ++i) {
      above[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows.above + at) + i);
      top[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows.top + at) + i);
      bottom[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows.bottom + at) + i);
      below[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows.below + at) + i);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(rows.y_top + x), luma_of_32(top));
    if (rows.y_bottom != nullptr) _mm256_storeu_si256(reinterpret_cast<__m256i*>(rows.y_bottom + x), luma_of_32(bottom));

    // Bytes per lane after packing: samples 0 1 4 5 8 9 12 13 | 2 3 6 7 10 11 14 15, U and V
    // alternating; split into U and V per lane, then interleave the lanes' 16-bit pairs.
    const __m256i first = _mm256_packs_epi32(chroma_of_8(above[0], top[0], bottom[0], below[0]),
                                             chroma_of_8(above[1], top[1], bottom[1], below[1]));
    const __m256i second = _mm256_packs_epi32(chroma_of_8(above[2], top[2], bottom[2], below[2]),
                                              chroma_of_8(above[3], top[3], bottom[3], below[3]));
    const __m256i split = _mm256_shuffle_epi8(_mm256_packus_epi16(first, second), split_uv);
    const __m128i lane0 = _mm256_castsi256_si128(split);
    const __m128i lane1 = _mm256_extracti128_si256(split, 1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rows.u + x / 2), _mm_unpacklo_epi16(lane0, lane1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rows.v + x / 2), _mm_unpackhi_epi16(lane0, lane1));
  }
  return x;
}

#undef BRIMVALE_AVX2_INLINE

#endif

std::size_t half_up(std::uint32_t n) { return (std::size_t{n} + 1) / 2; }

void check_plane(std::string_view name, std::span<std::uint8_t> plane, std::size_t stride, std::size_t row_bytes,
                 std::size_t rows) {
  if (stride < row_bytes) {
    throw Error(fmt::format("{} plane stride {} is below its row of {} bytes", name, stride, row_bytes));
  }
  const std::size_t needed = stride * (rows - 1) + row_bytes;
  if (plane.size() < needed) {
    throw Error(fmt::format("{} plane of {} bytes is too small ({} needed)", name, plane.size(), needed));
  }
}

}  // namespace

bool i420_kernel_available(I420Kernel kernel) noexcept {
  switch (kernel) {
    case I420Kernel::Portable:
      return true;
    case I420Kernel::Avx2:
#if BRIMVALE_I420_HAS_AVX2_KERNEL
      return __builtin_cpu_supports("avx2");
#else
      return false;
#endif
  }
  return false;
}

I420Kernel best_i420_kernel() noexcept {
  static const I420Kernel best =
      i420_kernel_available(I420Kernel::Avx2) ? I420Kernel::Avx2 : I420Kernel::Portable;
  return best;
}

void bgra_to_i420(std::span<const std::uint8_t> bgra, std::size_t stride, std::uint32_t width, std::uint32_t height,
                  const I420Planes& out) {
  bgra_to_i420(best_i420_kernel(), bgra, stride, width, height, out);
}

void bgra_to_i420(I420Kernel kernel, std::span<const std::uint8_t> bgra, std::size_t stride, std::uint32_t width,
                  std::uint32_t height, const I420Planes& out) {
  if (!i420_kernel_available(kernel)) throw Error("this CPU cannot run the AVX2 conversion");
  if (width == 0 || height == 0) return;
  const std::size_t row_bytes = std::size_t{width} * 4;
  if (stride < row_bytes) {
    throw Error(fmt::format("stride {} is below the row of {} pixels ({} bytes)", stride, width, row_bytes));
  }
  // The last row needs only its pixels, not a whole stride.
  const std::size_t needed = stride * (std::size_t{height} - 1) + row_bytes;
  if (bgra.size() < needed) {
    throw Error(fmt::format("{} bytes of pixels are too few for {}x{} at stride {} ({} needed)", bgra.size(), width,
                            height, stride, needed));
  }
  check_plane("Y", out.y, out.y_stride, width, height);
  check_plane("U", out.u, out.u_stride, half_up(width), half_up(height));
  check_plane("V", out.v, out.v_stride, half_up(width), half_up(height));

  const auto source_row = [&](std::uint32_t row) { return bgra.data() + std::size_t{row} * stride; };
  for (std::uint32_t pair = 0; pair < (height + 1) / 2; ++pair) {
    const std::uint32_t top = 2 * pair;
    const std::uint32_t bottom = std::min(top + 1, height - 1);
    RowQuad rows{};
    rows.above = source_row(top == 0 ? 0 : top - 1);
    rows.top = source_row(top);
    rows.bottom = source_row(bottom);
    rows.below = source_row(std::min(top + 2, height - 1));
    rows.y_top = out.y.data() + std::size_t{top} * out.y_stride;
    rows.y_bottom = bottom == top ? nullptr : out.y.data() + std::size_t{bottom} * out.y_stride;
    rows.u = out.u.data() + std::size_t{pair} * out.u_stride;
    rows.v = out.v.data() + std::size_t{pair} * out.v_stride;
    std::uint32_t done = 0;
#if BRIMVALE_I420_HAS_AVX2_KERNEL
    if (kernel == I420Kernel::Avx2) done = convert_quad_avx2(rows, width);
#endif
    convert_quad_portable(rows, done, width);
  }
}

}  // namespace brimvale::codec
