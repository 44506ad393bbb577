#include "ffmpeg_support.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "brimvale/base/error.hpp"
#include "brimvale/base/prefault.hpp"

extern "C" {
#include <libavutil/error.h>
}

namespace brimvale::codec::detail {

std::string ffmpeg_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(code, text, sizeof text) < 0) return fmt::format("ffmpeg error {}", code);
  return text;
}

FramePtr alloc_frame(AVPixelFormat format, std::uint32_t width, std::uint32_t height) {
  FramePtr frame(av_frame_alloc());
  if (!frame) throw Error("av_frame_alloc failed");
  frame->format = format;
  frame->width = static_cast<int>(width);
  frame->height = static_cast<int>(height);
  if (const int rc = av_frame_get_buffer(frame.get(), kFrameAlign); rc < 0) {
    throw Error("av_frame_get_buffer failed", std::make_exception_ptr(Error(ffmpeg_error_text(rc))));
  }
  for (const AVBufferRef* buffer : frame->buf) {
    if (buffer != nullptr) prefault_for_write(buffer->data, buffer->size);
  }
  return frame;
}

void check_bgra_input(std::span<const std::uint8_t> bgra, std::size_t stride, std::uint32_t width,
                      std::uint32_t height) {
  const std::size_t row_bytes = std::size_t{width} * 4;
  if (stride < row_bytes) {
    throw Error(fmt::format("stride {} is below the row of {} pixels ({} bytes)", stride, width, row_bytes));
  }
  if (height == 0) return;
  // The last row needs only its pixels, not a whole stride.
  const std::size_t needed = stride * (std::size_t{height} - 1) + row_bytes;
  if (bgra.size() < needed) {
    throw Error(fmt::format("{} bytes of pixels are too few for {}x{} at stride {} ({} needed)", bgra.size(), width,
                            height, stride, needed));
  }
}

void reuse_frame(FramePtr& frame, AVPixelFormat format, std::uint32_t width, std::uint32_t height) {
  if (!frame) {
    frame = alloc_frame(format, width, height);
    return;
  }
  if (const int rc = av_frame_make_writable(frame.get()); rc < 0) {
    throw Error("av_frame_make_writable failed", std::make_exception_ptr(Error(ffmpeg_error_text(rc))));
  }
}

void copy_bgra_into(AVFrame& frame, std::span<const std::uint8_t> bgra, std::size_t stride) {
  const auto line = static_cast<std::size_t>(frame.linesize[0]);
  const auto rows = static_cast<std::size_t>(frame.height);
  if (stride == line && bgra.size() >= stride * rows) {
    std::memcpy(frame.data[0], bgra.data(), stride * rows);
  } else {
    const std::size_t copy = std::min(stride, static_cast<std::size_t>(frame.width) * 4);
    for (std::size_t row = 0; row < rows; ++row) {
      std::memcpy(frame.data[0] + row * line, bgra.data() + row * stride, copy);
    }
  }
}

}  // namespace brimvale::codec::detail
