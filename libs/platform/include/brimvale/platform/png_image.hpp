#pragma once
// PNG encoding and decoding of 8-bit RGBA pixels (libpng), for clipboard images. Pure; any
// thread. Failures are brimvale::Error whose context names the failed step.

#include <cstdint>
#include <span>
#include <vector>

#include "brimvale/base/bytes.hpp"

namespace brimvale::platform {

// Largest picture a decode accepts, checked from the header before any pixel buffer exists.
inline constexpr std::uint32_t kPngMaxSidePixels = 16384;
inline constexpr std::uint64_t kPngMaxPixels = 67'108'864;

// 4 bytes per pixel (red, green, blue, alpha), rows top to bottom, no padding.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Bytes rgba;

  bool operator==(const RgbaImage&) const = default;
};

// A PNG of bit depth 8, colour type RGBA, not interlaced. Errors: "rgba dimensions overflow",
// "rgba length {} != width*height*4 ({}x{}*4={})", "refusing to encode a zero-dimension image
// ({}x{})", or "png write_header" / "png write_image_data" / "png finish" caused by libpng's text.
Bytes encode_rgba_png(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba);

struct PngDecodeOptions {
  // Grey pictures become RGB(A) instead of being refused (for reading what another program
  // put on the clipboard; the viewer's images are refused as the protocol says).
  bool grey_to_rgb = false;
};

// The first frame as RGBA: palettes and low bit depths expanded, a transparency chunk made an
// alpha channel, 16-bit samples reduced to 8, RGB given alpha 255. Errors: "png read_info"
// caused by libpng's text, or by "image too large ({}x{})" above the limits; "png next_frame";
// "unsupported PNG color type after expand: Grayscale" (or GrayscaleAlpha); "dimensions overflow";
// "decoded byte length {} != width*height*4 ({}x{}*4={})".
RgbaImage decode_png_rgba(std::span<const std::uint8_t> png, PngDecodeOptions options = {});

}  // namespace brimvale::platform
