#include "brimvale/base/hex.hpp"

#include <fmt/format.h>

#include "brimvale/base/error.hpp"

namespace brimvale {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

std::string show_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) return fmt::format("`{}`", c);
  return fmt::format("0x{:02x}", u);
}

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> data) {
  std::string out(data.size() * 2, '\0');
  char* p = out.data();
  for (std::uint8_t b : data) {
    *p++ = kDigits[b >> 4];
    *p++ = kDigits[b & 0x0F];
  }
  return out;
}

Bytes hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) throw Error(fmt::format("hex: odd number of digits ({})", text.size()));
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit_value(text[i]);
    if (hi < 0) throw Error(fmt::format("hex: invalid character {} at offset {}", show_char(text[i]), i));
    const int lo = hex_digit_value(text[i + 1]);
    if (lo < 0) {
      throw Error(fmt::format("hex: invalid character {} at offset {}", show_char(text[i + 1]), i + 1));
    }
    out[i / 2] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return out;
}

}  // namespace brimvale
