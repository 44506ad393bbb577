#pragma once
// Pairing passwords: the shared secret a viewer presents to pair with the host.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace brimvale::host_engine {

// Lower-case letters without i, l and o, then the digits 2 to 9: nothing that reads
// like another character.
inline constexpr std::string_view kPasswordAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";
inline constexpr std::size_t kPasswordLength = 8;

// A new password of kPasswordLength characters from kPasswordAlphabet, each uniformly
// chosen. Draws from the calling thread's generator (OpenSSL's per-thread DRBG, seeded
// from the operating system's random source). Any thread. Throws brimvale::Error when
// the random source fails; never returns a weak password.
std::string generate_password();

namespace detail {
// The password made from a given source of uniform 32-bit draws: each character's index
// is the upper half of draw × 31, corrected by a second draw when the lower half lies
// above 2^32 − 31, so that every index is equally likely.
std::string password_from_draws(const std::function<std::uint32_t()>& draw);
}  // namespace detail

}  // namespace brimvale::host_engine
