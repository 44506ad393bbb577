#include "brimvale/base/base64.hpp"

#include <fmt/format.h>

#include <array>

namespace brimvale {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decoding table: a symbol maps to its 6-bit value; the characters the tolerant reader skips
// map to kSkip; everything else to kInvalid. Any value with a top bit set is not a symbol.
constexpr std::uint8_t kInvalid = 0xFF;
constexpr std::uint8_t kSkip = 0xFE;

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  for (unsigned char c : {'\t', '\n', '\f', '\r', ' ', '='}) table[c] = kSkip;
  return table;
}

constexpr std::array<std::uint8_t, 256> kTable = make_table();

constexpr bool is_symbol(std::uint8_t v) { return v < 64; }

std::uint8_t value_of(char c) { return kTable[static_cast<unsigned char>(c)]; }

[[noreturn]] void fail_invalid_byte(char c) {
  throw Error(fmt::format("base64: invalid byte 0x{:02x}", static_cast<unsigned char>(c)));
}

[[noreturn]] void fail_strict(Base64StrictFailure failure, std::size_t offset = 0,
                              std::uint8_t byte = 0) {
  throw Base64StrictError(failure, offset, byte);
}

std::string strict_message(Base64StrictFailure failure, std::size_t offset, std::uint8_t byte) {
  switch (failure) {
    case Base64StrictFailure::InvalidByte:
      return fmt::format("Invalid symbol {}, offset {}.", byte, offset);
    case Base64StrictFailure::InvalidLength:
      return "Invalid input length.";
    case Base64StrictFailure::InvalidLastSymbol:
      return fmt::format("Invalid last symbol {}, offset {}.", byte, offset);
    case Base64StrictFailure::InvalidPadding:
      return "Invalid padding";
  }
  return "Invalid padding";
}

// The strict reader from quad-aligned offset `start`, everything before it already decoded.
// Writes to out when it is not null and returns the number of bytes written; throws on the
// first fault. Handles fill, the end of the text and every fault; the caller's fast loop only
// takes quads of four plain symbols.
std::size_t strict_tail(std::string_view text, std::size_t start, std::uint8_t* out) {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t fill_start = kNone;
  std::size_t written = 0;
  std::uint32_t acc = 0;
  std::size_t pending = 0;
  std::size_t last_symbol = kNone;

  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    const std::uint8_t v = value_of(c);
    if (c == '=') {
      if (fill_start == kNone) fill_start = i;
      // Fill only completes the third and fourth place of a group.
      if (i % 4 < 2) fail_strict(Base64StrictFailure::InvalidByte, fill_start, '=');
      continue;
    }
    if (fill_start != kNone) fail_strict(Base64StrictFailure::InvalidByte, fill_start, '=');
    if (!is_symbol(v)) fail_strict(Base64StrictFailure::InvalidByte, i, static_cast<std::uint8_t>(c));
    acc = (acc << 6) | v;
    last_symbol = i;
    if (++pending == 4) {
      if (out) {
        out[written] = static_cast<std::uint8_t>(acc >> 16);
        out[written + 1] = static_cast<std::uint8_t>(acc >> 8);
        out[written + 2] = static_cast<std::uint8_t>(acc);
      }
      written += 3;
      acc = 0;
      pending = 0;
    }
  }

  if (pending == 1) fail_strict(Base64StrictFailure::InvalidLength);
  if (text.size() % 4 != 0) fail_strict(Base64StrictFailure::InvalidPadding);
  if (pending == 2) {
    if (acc & 0x0F) {
      fail_strict(Base64StrictFailure::InvalidLastSymbol, last_symbol,
                  static_cast<std::uint8_t>(text[last_symbol]));
    }
    if (out) out[written] = static_cast<std::uint8_t>(acc >> 4);
    written += 1;
  } else if (pending == 3) {
    if (acc & 0x03) {
      fail_strict(Base64StrictFailure::InvalidLastSymbol, last_symbol,
                  static_cast<std::uint8_t>(text[last_symbol]));
    }
    if (out) {
      out[written] = static_cast<std::uint8_t>(acc >> 10);
      out[written + 1] = static_cast<std::uint8_t>(acc >> 2);
    }
    written += 2;
  }
  return written;
}

}  // namespace

Base64StrictError::Base64StrictError(Base64StrictFailure failure, std::size_t offset,
                                     std::uint8_t byte)
    : Error(strict_message(failure, offset, byte)),
      failure_(failure),
      offset_(offset),
      byte_(byte) {}

std::string base64_encode(std::span<const std::uint8_t> data) {
  const std::size_t n = data.size();
  std::string out((n + 2) / 3 * 4, '=');
  char* p = out.data();
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) |
                            data[i + 2];
    *p++ = kAlphabet[(v >> 18) & 0x3F];
    *p++ = kAlphabet[(v >> 12) & 0x3F];
    *p++ = kAlphabet[(v >> 6) & 0x3F];
    *p++ = kAlphabet[v & 0x3F];
  }
  if (n - i == 1) {
    const std::uint32_t v = std::uint32_t{data[i]} << 16;
    p[0] = kAlphabet[(v >> 18) & 0x3F];
    p[1] = kAlphabet[(v >> 12) & 0x3F];
  } else if (n - i == 2) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    p[0] = kAlphabet[(v >> 18) & 0x3F];
    p[1] = kAlphabet[(v >> 12) & 0x3F];
    p[2] = kAlphabet[(v >> 6) & 0x3F];
  }
  return out;
}

Bytes base64_decode(std::string_view text) {
  // Room for every whole group of four characters; a short last group may grow it once.
  Bytes out(text.size() / 4 * 3);
  std::uint8_t* p = out.data();
  const char* s = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  std::uint32_t acc = 0;
  std::size_t pending = 0;

  while (i < n) {
    // Fast path: four plain symbols at a group boundary.
    if (pending == 0 && i + 4 <= n) {
      const std::uint8_t a = value_of(s[i]), b = value_of(s[i + 1]), c = value_of(s[i + 2]),
                         d = value_of(s[i + 3]);
      if (((a | b | c | d) & 0xC0) == 0) {
        const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) |
                                (std::uint32_t{c} << 6) | d;
        p[0] = static_cast<std::uint8_t>(v >> 16);
        p[1] = static_cast<std::uint8_t>(v >> 8);
        p[2] = static_cast<std::uint8_t>(v);
        p += 3;
        i += 4;
        continue;
      }
    }
    const std::uint8_t v = value_of(s[i]);
    if (v == kSkip) {
      ++i;
      continue;
    }
    if (v == kInvalid) fail_invalid_byte(s[i]);
    acc = (acc << 6) | v;
    ++i;
    if (++pending == 4) {
      p[0] = static_cast<std::uint8_t>(acc >> 16);
      p[1] = static_cast<std::uint8_t>(acc >> 8);
      p[2] = static_cast<std::uint8_t>(acc);
      p += 3;
      acc = 0;
      pending = 0;
    }
  }

  out.resize(static_cast<std::size_t>(p - out.data()));
  switch (pending) {
    case 1:
      throw Error("base64: truncated input");
    case 2:
      out.push_back(static_cast<std::uint8_t>(acc >> 4));
      break;
    case 3:
      out.push_back(static_cast<std::uint8_t>(acc >> 10));
      out.push_back(static_cast<std::uint8_t>(acc >> 2));
      break;
    default:
      break;
  }
  return out;
}

Bytes base64_decode_strict(std::string_view text) {
  const std::size_t n = text.size();
  // A length that is not a multiple of four always fails: find which fault without allocating.
  if (n % 4 != 0) {
    strict_tail(text, 0, nullptr);
    fail_strict(Base64StrictFailure::InvalidPadding);  // not reached: strict_tail throws
  }
  Bytes out(n / 4 * 3);
  std::uint8_t* p = out.data();
  const char* s = text.data();
  std::size_t i = 0;
  // Every group but the last may hold only plain symbols.
  for (; i + 4 < n; i += 4) {
    const std::uint8_t a = value_of(s[i]), b = value_of(s[i + 1]), c = value_of(s[i + 2]),
                       d = value_of(s[i + 3]);
    if (((a | b | c | d) & 0xC0) != 0) break;
    const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) |
                            (std::uint32_t{c} << 6) | d;
    p[0] = static_cast<std::uint8_t>(v >> 16);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v);
    p += 3;
  }
  const std::size_t written = static_cast<std::size_t>(p - out.data());
  out.resize(written + strict_tail(text, i, p));
  return out;
}

}  // namespace brimvale
