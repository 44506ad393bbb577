#pragma once
// The owned byte buffer that byte-handling helpers take and return.

#include <cstdint>
#include <vector>

namespace brimvale {

using Bytes = std::vector<std::uint8_t>;

}  // namespace brimvale
