#pragma once
// Hexadecimal text of bytes, two digits per byte, high half first. Pure; any thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "brimvale/base/bytes.hpp"

namespace brimvale {

// Lower-case digits, 2 * n characters. Never fails.
std::string hex_encode(std::span<const std::uint8_t> data);

// Reads digits of either case; nothing else is allowed (no prefix, separators or blanks).
// Throws Error "hex: odd number of digits (<n>)" or
// "hex: invalid character <c> at offset <i>" (<c> is `x` when printable, else 0x<2 hex>).
Bytes hex_decode(std::string_view text);

// The value of one hexadecimal digit of either case, or -1 for any other character.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace brimvale
