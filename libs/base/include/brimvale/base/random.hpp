#pragma once
// The system's cryptographically secure random source. Thread-safe.

#include <cstdint>
#include <span>

namespace brimvale {

// Fills out with random bytes. Throws Error when the source fails (never returns weak data).
void random_bytes(std::span<std::uint8_t> out);

}  // namespace brimvale
