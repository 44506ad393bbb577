#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "brimvale/base/endian.hpp"

namespace brimvale {
namespace {

constexpr std::array<std::uint8_t, 8> kBytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

static_assert(load_be32(kBytes.data()) == 0x01234567u);
static_assert(load_be64(kBytes.data()) == 0x0123456789ABCDEFull);
static_assert([] {
  std::array<std::uint8_t, 8> b{};
  store_be64(b.data(), 0x0123456789ABCDEFull);
  return b == kBytes;
}());

TEST(Endian, MostSignificantByteFirst) {
  struct Case {
    std::uint64_t value;
    std::array<std::uint8_t, 8> bytes;
  };
  const Case cases[] = {
      {0, {0, 0, 0, 0, 0, 0, 0, 0}},
      {1, {0, 0, 0, 0, 0, 0, 0, 1}},
      {0x0123456789ABCDEFull, kBytes},
      {0xFFFFFFFF00000080ull, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0x80}},
      {UINT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, 8> out{};
    store_be64(out.data(), c.value);
    EXPECT_EQ(out, c.bytes) << c.value;
    EXPECT_EQ(load_be64(c.bytes.data()), c.value);

    // The low half alone, written by the 32-bit forms into the second half of a buffer.
    std::array<std::uint8_t, 8> half{};
    store_be32(half.data() + 4, static_cast<std::uint32_t>(c.value));
    EXPECT_TRUE(std::equal(half.begin() + 4, half.end(), c.bytes.begin() + 4)) << c.value;
    EXPECT_EQ(load_be32(c.bytes.data() + 4), static_cast<std::uint32_t>(c.value));
  }
}

TEST(Endian, SpanFormsUseTheFirstBytes) {
  std::vector<std::uint8_t> buf(12, 0xEE);
  store_be32(std::span(buf), 0xA1B2C3D4u);
  store_be64(std::span(buf).subspan(4), 0x0102030405060708ull);
  EXPECT_EQ(buf, (std::vector<std::uint8_t>{0xA1, 0xB2, 0xC3, 0xD4, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(load_be32(std::span<const std::uint8_t>(buf)), 0xA1B2C3D4u);
  EXPECT_EQ(load_be64(std::span<const std::uint8_t>(buf).subspan(4)), 0x0102030405060708ull);
}

}  // namespace
}  // namespace brimvale
