#include "brimvale/base/random.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "brimvale/base/error.hpp"

namespace brimvale {

void random_bytes(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const std::size_t chunk = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) {
      throw Error("system random source failed");
    }
    out = out.subspan(chunk);
  }
}

}  // namespace brimvale
