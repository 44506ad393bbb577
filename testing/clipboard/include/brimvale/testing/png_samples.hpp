#pragma once
// PNG files of every colour type for the clipboard image tests, written with libpng directly
// (not with the code under test).

#include <cstdint>
#include <functional>

#include "brimvale/base/bytes.hpp"

namespace brimvale::testing {

enum class PngKind { Rgba, Rgb, Palette, Grey, GreyAlpha };

// A width x height PNG of `kind`; `pixel(x, y)` gives 0xRRGGBBAA (grey kinds take red as the
// grey level; the palette kind has one entry per distinct colour, at most 256, alpha kept in
// a transparency chunk).
Bytes make_png(std::uint32_t width, std::uint32_t height, PngKind kind,
               const std::function<std::uint32_t(std::uint32_t, std::uint32_t)>& pixel);

}  // namespace brimvale::testing
