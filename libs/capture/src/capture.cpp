#include "brimvale/capture/capture.hpp"

#include <fmt/format.h>

namespace brimvale::capture {

bool capture_is_dead(const std::exception& e) {
  auto chain = error_chain(e);
  return !chain.empty() && chain.back().find("closed") != std::string::npos;
}

bool capture_is_dead(const std::exception_ptr& e) {
  auto chain = error_chain(e);
  return !chain.empty() && chain.back().find("closed") != std::string::npos;
}

std::string DdaProbeError::display() const {
  if (kind == Kind::AccessDenied) return "DDA: E_ACCESSDENIED (no logged-in user?)";
  return fmt::format("DDA: {}", text);
}

std::vector<std::uint8_t> scale_bgra_nearest(std::span<const std::uint8_t> source, std::uint32_t source_width,
                                             std::uint32_t source_height, std::uint64_t source_stride,
                                             std::uint32_t target_width, std::uint32_t target_height) {
  std::vector<std::uint8_t> out(std::size_t{target_width} * 4 * target_height);
  if (out.empty()) return out;
  // A source with no pixels cannot fill a non-empty target.
  if (source_width == 0 || source_height == 0) {
    throw Error(fmt::format("scale_bgra_nearest: empty source {}x{}", source_width, source_height));
  }
  const std::uint64_t row_bytes = std::uint64_t{source_width} * 4;
  if (source_stride < row_bytes) {
    throw Error(fmt::format("scale_bgra_nearest: stride {} below width {} * 4", source_stride, source_width));
  }
  const std::uint64_t needed = source_stride * (source_height - 1) + row_bytes;
  if (source.size() < needed) {
    throw Error(fmt::format("scale_bgra_nearest: source holds {} bytes, needs {}", source.size(), needed));
  }
  std::uint8_t* dst = out.data();
  for (std::uint32_t i = 0; i < target_height; ++i) {
    const std::uint64_t sy = std::uint64_t{i} * source_height / target_height;
    const std::uint8_t* row = source.data() + sy * source_stride;
    for (std::uint32_t j = 0; j < target_width; ++j) {
      const std::uint64_t sx = std::uint64_t{j} * source_width / target_width;
      const std::uint8_t* px = row + sx * 4;
      dst[0] = px[0];
      dst[1] = px[1];
      dst[2] = px[2];
      dst[3] = px[3];
      dst += 4;
    }
  }
  return out;
}

}  // namespace brimvale::capture
