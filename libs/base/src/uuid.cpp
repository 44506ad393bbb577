#include "brimvale/base/uuid.hpp"

#include "brimvale/base/hex.hpp"

#include <fmt/format.h>

#include <cstring>

#include "brimvale/base/error.hpp"
#include "brimvale/base/random.hpp"

namespace brimvale {
namespace {

constexpr char kDigits[] = "0123456789abcdef";
constexpr std::string_view kUrnPrefix = "urn:uuid:";
constexpr std::size_t kSimpleLen = 32;
constexpr std::size_t kGroupLens[5] = {8, 4, 4, 4, 12};

std::string show_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) return fmt::format("`{}`", c);
  return fmt::format("byte 0x{:02x}", u);
}

// Reads 32 hex digits (hyphens already checked and skipped by the caller's layout).
Uuid from_digits(std::string_view digits) {
  Uuid id;
  for (std::size_t i = 0; i < 16; ++i) {
    id.bytes[i] = static_cast<std::uint8_t>((hex_digit_value(digits[2 * i]) << 4) |
                                            hex_digit_value(digits[2 * i + 1]));
  }
  return id;
}

// Parses the hyphenated 8-4-4-4-12 form; `body` is the text without braces or prefix and
// every character in it is a hex digit or "-".
Uuid parse_hyphenated(std::string_view body) {
  std::size_t groups = 1;
  for (char c : body) groups += (c == '-');
  if (groups != 5) throw Error(fmt::format("invalid group count: expected 5, found {}", groups));
  std::string digits;
  digits.reserve(kSimpleLen);
  std::size_t start = 0;
  for (std::size_t g = 0; g < 5; ++g) {
    std::size_t end = body.find('-', start);
    if (end == std::string_view::npos) end = body.size();
    const std::size_t len = end - start;
    if (len != kGroupLens[g]) {
      throw Error(fmt::format("invalid group length in group {}: expected {}, found {}", g + 1,
                              kGroupLens[g], len));
    }
    digits.append(body.substr(start, len));
    start = end + 1;
  }
  return from_digits(digits);
}

void append_hex(std::string& out, const std::uint8_t* bytes, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
}

}  // namespace

std::string Uuid::to_string() const {
  std::string out;
  out.reserve(36);
  append_hex(out, bytes.data(), 4);
  out.push_back('-');
  append_hex(out, bytes.data() + 4, 2);
  out.push_back('-');
  append_hex(out, bytes.data() + 6, 2);
  out.push_back('-');
  append_hex(out, bytes.data() + 8, 2);
  out.push_back('-');
  append_hex(out, bytes.data() + 10, 6);
  return out;
}

std::string Uuid::to_simple() const {
  std::string out;
  out.reserve(kSimpleLen);
  append_hex(out, bytes.data(), bytes.size());
  return out;
}

Uuid Uuid::parse(std::string_view text) {
  std::string_view body = text;
  std::size_t offset = 0;  // of body within text, for error offsets
  bool wrapped = false;    // braced or URN: only the hyphenated form may stand inside
  if (body.starts_with(kUrnPrefix)) {
    body.remove_prefix(kUrnPrefix.size());
    offset = kUrnPrefix.size();
    wrapped = true;
  } else if (body.starts_with('{')) {
    if (body.size() < 2 || !body.ends_with('}')) {
      throw Error("invalid format: `{` without a closing `}`");
    }
    body = body.substr(1, body.size() - 2);
    offset = 1;
    wrapped = true;
  }

  bool hyphens = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '-') {
      hyphens = true;
    } else if (hex_digit_value(c) < 0) {
      throw Error(fmt::format("invalid character: expected [0-9a-fA-F-], found {} at offset {}",
                              show_char(c), offset + i));
    }
  }

  if (!hyphens && !wrapped) {
    if (body.size() != kSimpleLen) {
      throw Error(fmt::format("invalid length: expected length 32 for simple format, found {}",
                              body.size()));
    }
    return from_digits(body);
  }
  return parse_hyphenated(body);
}

Uuid Uuid::new_v4() {
  Uuid id;
  random_bytes(id.bytes);
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);  // version 4
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);  // RFC variant
  return id;
}

}  // namespace brimvale

std::size_t std::hash<brimvale::Uuid>::operator()(const brimvale::Uuid& id) const noexcept {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
  std::memcpy(&hi, id.bytes.data(), 8);
  std::memcpy(&lo, id.bytes.data() + 8, 8);
  // Mix both halves so that identifiers differing in any byte spread over the table.
  std::uint64_t h = hi * 0x9E3779B97F4A7C15ULL;
  h ^= lo + 0x7F4A7C159E3779B9ULL + (h << 6) + (h >> 2);
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDULL;
  h ^= h >> 33;
  return static_cast<std::size_t>(h);
}
