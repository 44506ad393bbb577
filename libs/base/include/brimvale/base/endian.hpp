#pragma once
// Big-endian (network order) integers in byte buffers. Pure, constexpr; the pointer forms
// read or write exactly 4 or 8 bytes, the span forms the first 4 or 8 (the span must hold them).

#include <cassert>
#include <cstdint>
#include <span>

namespace brimvale {

constexpr std::uint32_t load_be32(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

constexpr std::uint64_t load_be64(const std::uint8_t* p) noexcept {
  return (std::uint64_t{load_be32(p)} << 32) | load_be32(p + 4);
}

constexpr void store_be32(std::uint8_t* p, std::uint32_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

constexpr void store_be64(std::uint8_t* p, std::uint64_t v) noexcept {
  store_be32(p, static_cast<std::uint32_t>(v >> 32));
  store_be32(p + 4, static_cast<std::uint32_t>(v));
}

constexpr std::uint32_t load_be32(std::span<const std::uint8_t> bytes) noexcept {
  assert(bytes.size() >= 4);
  return load_be32(bytes.data());
}

constexpr std::uint64_t load_be64(std::span<const std::uint8_t> bytes) noexcept {
  assert(bytes.size() >= 8);
  return load_be64(bytes.data());
}

constexpr void store_be32(std::span<std::uint8_t> bytes, std::uint32_t v) noexcept {
  assert(bytes.size() >= 4);
  store_be32(bytes.data(), v);
}

constexpr void store_be64(std::span<std::uint8_t> bytes, std::uint64_t v) noexcept {
  assert(bytes.size() >= 8);
  store_be64(bytes.data(), v);
}

}  // namespace brimvale
