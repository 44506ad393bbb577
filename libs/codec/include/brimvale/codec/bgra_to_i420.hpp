#pragma once
// BGRA to planar YUV 4:2:0 (I420), BT.601 limited range, the encoder's per-frame conversion
// when no resizing is needed. It gives what FFmpeg's bilinear scaler gives for the same sizes
// within one step per sample (from 8 rows up: below that the scaler shortens its vertical
// filter), at several times its speed: luma per pixel; chroma from each
// 2 x 2 block with the two rows around it at a quarter weight of the inner two (the scaler's
// vertical filter), the top and bottom rows repeated at the edges. An odd width or height is
// converted as if its last column or row were repeated once.
//
// Pure function of its arguments: any thread may call it; nothing is allocated. Throws
// brimvale::Error, before writing anything, for input or planes too small for the size.

#include <cstddef>
#include <cstdint>
#include <span>

namespace brimvale::codec {

// The three destination planes and their row steps in bytes. Luma takes width x height
// samples, each chroma plane ceil(width / 2) x ceil(height / 2).
struct I420Planes {
  std::span<std::uint8_t> y;
  std::size_t y_stride = 0;
  std::span<std::uint8_t> u;
  std::size_t u_stride = 0;
  std::span<std::uint8_t> v;
  std::size_t v_stride = 0;
};

// The code that does the work: the portable one runs everywhere; the AVX2 one where the CPU
// has AVX2. Both give the same bytes.
enum class I420Kernel : std::uint8_t { Portable, Avx2 };

// Whether this CPU can run the kernel.
bool i420_kernel_available(I420Kernel kernel) noexcept;
// The fastest kernel this CPU can run.
I420Kernel best_i420_kernel() noexcept;

// Converts the top-left width x height pixels of `bgra` (rows `stride` bytes apart; the fourth
// byte of each pixel is ignored) into `out`. Reads only the width x 4 bytes of each row that it
// converts, so the last row needs no padding after it. Throws for a stride below width x 4, for
// input shorter than height rows, and for a plane whose stride or size is too small.
void bgra_to_i420(std::span<const std::uint8_t> bgra, std::size_t stride, std::uint32_t width, std::uint32_t height,
                  const I420Planes& out);
// The same with the given kernel; throws when this CPU cannot run it.
void bgra_to_i420(I420Kernel kernel, std::span<const std::uint8_t> bgra, std::size_t stride, std::uint32_t width,
                  std::uint32_t height, const I420Planes& out);

}  // namespace brimvale::codec
