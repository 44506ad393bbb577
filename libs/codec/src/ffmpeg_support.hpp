#pragma once
// FFmpeg helpers shared by the encoder and the scaler: owners of FFmpeg objects, error texts,
// and the copy of caller pixels into an aligned BGRA frame.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace brimvale::codec::detail {

inline constexpr std::string_view kLogTarget = "brimvale_codec";
// Alignment of every frame buffer we allocate.
inline constexpr int kFrameAlign = 32;

struct FrameDeleter {
  void operator()(AVFrame* frame) const noexcept { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

struct PacketDeleter {
  void operator()(AVPacket* packet) const noexcept { av_packet_free(&packet); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

struct SwsDeleter {
  void operator()(SwsContext* context) const noexcept { sws_freeContext(context); }
};
using SwsPtr = std::unique_ptr<SwsContext, SwsDeleter>;

// FFmpeg's text for a negative return code.
std::string ffmpeg_error_text(int code);

// A frame of the format and size with its own buffer, readied for writing (see
// prefault_for_write): it is about to be written whole. Throws on allocation failure.
FramePtr alloc_frame(AVPixelFormat format, std::uint32_t width, std::uint32_t height);

// Throws unless `bgra` holds `height` rows of at least width x 4 bytes, `stride` bytes apart:
// a shorter row step or buffer would make the copy read past the caller's pixels.
void check_bgra_input(std::span<const std::uint8_t> bgra, std::size_t stride, std::uint32_t width,
                      std::uint32_t height);

// `frame` made ready to be written again: allocated on first use, given a buffer of its own
// when the encoder still holds a reference to the old one. Reusing it spares a large
// allocation, and the page faults of touching it, per frame.
void reuse_frame(FramePtr& frame, AVPixelFormat format, std::uint32_t width, std::uint32_t height);

// Fills `frame` (BGRA, width x height, writable) with the top-left pixels of `bgra`.
void copy_bgra_into(AVFrame& frame, std::span<const std::uint8_t> bgra, std::size_t stride);

}  // namespace brimvale::codec::detail
