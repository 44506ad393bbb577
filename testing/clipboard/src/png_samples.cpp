#include "brimvale/testing/png_samples.hpp"

#include <map>
#include <stdexcept>
#include <vector>

#include <png.h>

namespace brimvale::testing {
namespace {

void sample_append(png_structp png, png_bytep data, png_size_t size) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + size);
}

void sample_flush(png_structp) {}

}  // namespace

Bytes make_png(std::uint32_t width, std::uint32_t height, PngKind kind,
               const std::function<std::uint32_t(std::uint32_t, std::uint32_t)>& pixel) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png)) != 0) throw std::runtime_error("libpng failed writing a sample");
  png_set_write_fn(png, &out, sample_append, sample_flush);
  int colour = PNG_COLOR_TYPE_RGBA;
  int channels = 4;
  switch (kind) {
    case PngKind::Rgba:
      break;
    case PngKind::Rgb:
      colour = PNG_COLOR_TYPE_RGB;
      channels = 3;
      break;
    case PngKind::Palette:
      colour = PNG_COLOR_TYPE_PALETTE;
      channels = 1;
      break;
    case PngKind::Grey:
      colour = PNG_COLOR_TYPE_GRAY;
      channels = 1;
      break;
    case PngKind::GreyAlpha:
      colour = PNG_COLOR_TYPE_GRAY_ALPHA;
      channels = 2;
      break;
  }
  png_set_IHDR(png, info, width, height, 8, colour, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  std::map<std::uint32_t, std::uint8_t> palette_index;
  std::vector<std::vector<std::uint8_t>> rows(height, std::vector<std::uint8_t>(std::size_t{width} * channels));
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint32_t p = pixel(x, y);
      const std::uint8_t r = p >> 24, g = (p >> 16) & 0xFF, b = (p >> 8) & 0xFF, a = p & 0xFF;
      auto* dst = &rows[y][std::size_t{x} * channels];
      switch (kind) {
        case PngKind::Rgba:
          dst[0] = r, dst[1] = g, dst[2] = b, dst[3] = a;
          break;
        case PngKind::Rgb:
          dst[0] = r, dst[1] = g, dst[2] = b;
          break;
        case PngKind::Palette: {
          auto [it, added] = palette_index.emplace(p, static_cast<std::uint8_t>(palette_index.size()));
          dst[0] = it->second;
          break;
        }
        case PngKind::Grey:
          dst[0] = r;
          break;
        case PngKind::GreyAlpha:
          dst[0] = r, dst[1] = a;
          break;
      }
    }
  }
  if (kind == PngKind::Palette) {
    std::vector<png_color> colours(palette_index.size());
    std::vector<png_byte> alphas(palette_index.size());
    for (const auto& [p, i] : palette_index) {
      colours[i] = png_color{static_cast<png_byte>(p >> 24), static_cast<png_byte>((p >> 16) & 0xFF),
                             static_cast<png_byte>((p >> 8) & 0xFF)};
      alphas[i] = static_cast<png_byte>(p & 0xFF);
    }
    png_set_PLTE(png, info, colours.data(), static_cast<int>(colours.size()));
    png_set_tRNS(png, info, alphas.data(), static_cast<int>(alphas.size()), nullptr);
  }
  png_write_info(png, info);
  for (auto& row : rows) png_write_row(png, row.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace brimvale::testing
