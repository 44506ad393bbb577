#include "brimvale/codec/bgra_scaler.hpp"

#include <cstring>

#include "brimvale/base/error.hpp"
#include "ffmpeg_support.hpp"

namespace brimvale::codec {

struct BgraScaler::Core {
  detail::SwsPtr context;
  std::uint32_t src_width = 0;
  std::uint32_t src_height = 0;
  std::uint32_t dst_width = 0;
  std::uint32_t dst_height = 0;
  // The caller's pixels copied in, and the scaled picture; kept across calls.
  detail::FramePtr staging;
  detail::FramePtr scaled;
};

BgraScaler::BgraScaler(std::uint32_t src_width, std::uint32_t src_height, std::uint32_t dst_width,
                       std::uint32_t dst_height)
    : core_(std::make_unique<Core>()) {
  core_->src_width = src_width;
  core_->src_height = src_height;
  core_->dst_width = dst_width;
  core_->dst_height = dst_height;
  // A zero size would build a context whose frames have no pixels to read or write.
  if (src_width != 0 && src_height != 0 && dst_width != 0 && dst_height != 0) {
    core_->context.reset(sws_getContext(static_cast<int>(src_width), static_cast<int>(src_height), AV_PIX_FMT_BGRA,
                                        static_cast<int>(dst_width), static_cast<int>(dst_height), AV_PIX_FMT_BGRA,
                                        SWS_LANCZOS, nullptr, nullptr, nullptr));
  }
  if (!core_->context) throw Error("failed to build BGRA->BGRA Lanczos sws context");
}

BgraScaler::BgraScaler(BgraScaler&&) noexcept = default;
BgraScaler& BgraScaler::operator=(BgraScaler&&) noexcept = default;
BgraScaler::~BgraScaler() = default;

std::uint32_t BgraScaler::src_width() const noexcept { return core_->src_width; }
std::uint32_t BgraScaler::src_height() const noexcept { return core_->src_height; }
std::uint32_t BgraScaler::dst_width() const noexcept { return core_->dst_width; }
std::uint32_t BgraScaler::dst_height() const noexcept { return core_->dst_height; }

Bytes BgraScaler::scale(std::span<const std::uint8_t> bgra, std::size_t stride) {
  auto& core = *core_;
  detail::check_bgra_input(bgra, stride, core.src_width, core.src_height);
  detail::reuse_frame(core.staging, AV_PIX_FMT_BGRA, core.src_width, core.src_height);
  detail::copy_bgra_into(*core.staging, bgra, stride);
  detail::reuse_frame(core.scaled, AV_PIX_FMT_BGRA, core.dst_width, core.dst_height);
  const AVFrame& scaled = *core.scaled;
  const int rows = sws_scale(core.context.get(), core.staging->data, core.staging->linesize, 0,
                             static_cast<int>(core.src_height), scaled.data, scaled.linesize);
  if (rows <= 0) {
    throw Error("Lanczos scale",
                std::make_exception_ptr(Error(rows < 0 ? detail::ffmpeg_error_text(rows) : "no rows converted")));
  }
  const std::size_t row_bytes = std::size_t{core.dst_width} * 4;
  Bytes packed(row_bytes * core.dst_height);
  for (std::size_t row = 0; row < core.dst_height; ++row) {
    std::memcpy(packed.data() + row * row_bytes, scaled.data[0] + row * static_cast<std::size_t>(scaled.linesize[0]),
                row_bytes);
  }
  return packed;
}

}  // namespace brimvale::codec
