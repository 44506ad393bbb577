#pragma once
// BGRA-to-BGRA resizing with FFmpeg's Lanczos filter, for one tuple of sizes. Owned by one
// thread at a time (the capture loop's encode thread).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "brimvale/base/bytes.hpp"

namespace brimvale::codec {

class BgraScaler {
 public:
  // Builds the scaling context. Throws "failed to build BGRA->BGRA Lanczos sws context", also
  // for a zero width or height on either side.
  BgraScaler(std::uint32_t src_width, std::uint32_t src_height, std::uint32_t dst_width, std::uint32_t dst_height);
  BgraScaler(BgraScaler&&) noexcept;
  BgraScaler& operator=(BgraScaler&&) noexcept;
  ~BgraScaler();

  std::uint32_t src_width() const noexcept;
  std::uint32_t src_height() const noexcept;
  std::uint32_t dst_width() const noexcept;
  std::uint32_t dst_height() const noexcept;

  // Scales a source-size BGRA picture of rows `stride` bytes apart into tightly packed BGRA
  // (dst_width x 4 bytes per row, dst_height rows). Refuses a stride below src_width x 4 and
  // an input too short for src_height rows, reading nothing outside `bgra`.
  Bytes scale(std::span<const std::uint8_t> bgra, std::size_t stride);

  struct Core;

 private:
  std::unique_ptr<Core> core_;
};

}  // namespace brimvale::codec
