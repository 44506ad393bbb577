// The system's random source: every byte of a request is filled, however large, and draws
// differ.

#include "brimvale/base/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace brimvale {
namespace {

// Whether some byte of the stretch is not zero (a zero stretch of 4 KiB from a real source
// does not happen).
bool filled(std::span<const std::uint8_t> stretch) {
  return std::any_of(stretch.begin(), stretch.end(), [](std::uint8_t b) { return b != 0; });
}

TEST(RandomBytes, EveryStretchOfARequestIsFilledAndDrawsDiffer) {
  // Larger than one call asks the kernel for: the tail comes from a further call.
  std::vector<std::uint8_t> large(std::size_t{20} << 20, 0);
  random_bytes(large);
  constexpr std::size_t kStretch = 4096;
  for (std::size_t at = 0; at < large.size(); at += std::size_t{1} << 20) {
    EXPECT_TRUE(filled(std::span(large).subspan(at, kStretch))) << "at " << at;
  }
  EXPECT_TRUE(filled(std::span(large).last(kStretch)));

  std::array<std::uint8_t, 32> a{};
  std::array<std::uint8_t, 32> b{};
  random_bytes(a);
  random_bytes(b);
  EXPECT_NE(a, b);
  random_bytes(std::span<std::uint8_t>());  // nothing asked, nothing done
}

}  // namespace
}  // namespace brimvale
