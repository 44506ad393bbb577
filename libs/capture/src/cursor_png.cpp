#include <png.h>

#include <csetjmp>
#include <string>

#include <fmt/format.h>

#include "brimvale/base/error.hpp"
#include "brimvale/capture/cursor_probe.hpp"

namespace brimvale::capture {
namespace {

struct PngWriteState {
  Bytes* out = nullptr;
  std::string error;
};

void png_append(png_structp png, png_bytep data, png_size_t length) {
  auto* state = static_cast<PngWriteState*>(png_get_io_ptr(png));
  state->out->insert(state->out->end(), data, data + length);
}

void png_flush_nothing(png_structp) {}

void png_fail(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngWriteState*>(png_get_error_ptr(png));
  state->error = message != nullptr ? message : "libpng error";
  png_longjmp(png, 1);
}

void png_ignore_warning(png_structp, png_const_charp) {}

}  // namespace

Bytes encode_rgba_png(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || rgba.size() != std::size_t{width} * height * 4) {
    throw Error(fmt::format("encode PNG: {} bytes do not make a {}x{} RGBA picture", rgba.size(), width, height));
  }
  Bytes out;
  PngWriteState state{&out, {}};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, png_fail, png_ignore_warning);
  if (png == nullptr) throw Error("encode PNG: png_create_write_struct failed");
  png_infop info = png_create_info_struct(png);
  // Nothing with a destructor lives between setjmp and a longjmp from libpng.
  if (info == nullptr || setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    throw Error("encode PNG", std::make_exception_ptr(Error(state.error.empty() ? "libpng error" : state.error)));
  }
  png_set_write_fn(png, &state, png_append, png_flush_nothing);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (std::uint32_t row = 0; row < height; ++row) {
    png_write_row(png, rgba.data() + std::size_t{row} * width * 4);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::optional<proto::CursorImage> cursor_image_from_argb(std::span<const std::uint32_t> argb, std::uint32_t width,
                                                         std::uint32_t height, std::uint32_t hotspot_x,
                                                         std::uint32_t hotspot_y) {
  if (width < 1 || height < 1 || width > kMaxCursorSide || height > kMaxCursorSide) return std::nullopt;
  const std::size_t count = std::size_t{width} * height;
  if (argb.size() < count) return std::nullopt;
  std::vector<std::uint8_t> rgba(count * 4);
  bool any_alpha = false;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t px = argb[i];
    const std::uint32_t a = px >> 24;
    std::uint32_t channel[3] = {(px >> 16) & 0xFF, (px >> 8) & 0xFF, px & 0xFF};
    if (a != 0) any_alpha = true;
    // XFixes gives premultiplied colour; PNG holds it straight.
    for (auto& c : channel) c = a == 0 ? 0 : std::min<std::uint32_t>(255, (c * 255 + a / 2) / a);
    rgba[i * 4 + 0] = static_cast<std::uint8_t>(channel[0]);
    rgba[i * 4 + 1] = static_cast<std::uint8_t>(channel[1]);
    rgba[i * 4 + 2] = static_cast<std::uint8_t>(channel[2]);
    rgba[i * 4 + 3] = static_cast<std::uint8_t>(a);
  }
  if (!any_alpha) return std::nullopt;
  proto::CursorImage image;
  try {
    image.png = encode_rgba_png(rgba, width, height);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  image.hotspot_x = static_cast<std::uint16_t>(std::min<std::uint32_t>(hotspot_x, 65535));
  image.hotspot_y = static_cast<std::uint16_t>(std::min<std::uint32_t>(hotspot_y, 65535));
  return image;
}

}  // namespace brimvale::capture
