#include "brimvale/host_engine/password.hpp"

#include <array>

#include "brimvale/base/endian.hpp"
#include "brimvale/base/random.hpp"

namespace brimvale::host_engine {

namespace {

constexpr std::uint64_t kPasswordAlphabetSize = kPasswordAlphabet.size();
static_assert(kPasswordAlphabetSize == 31);

std::uint32_t draw_u32() {
  std::array<std::uint8_t, 4> bytes{};
  random_bytes(bytes);
  return load_be32(bytes.data());
}

}  // namespace

namespace detail {

std::string password_from_draws(const std::function<std::uint32_t()>& draw) {
  std::string password;
  password.reserve(kPasswordLength);
  for (std::size_t i = 0; i < kPasswordLength; ++i) {
    const std::uint64_t p = std::uint64_t{draw()} * kPasswordAlphabetSize;
    auto index = static_cast<std::uint32_t>(p >> 32);
    const auto low = static_cast<std::uint32_t>(p);
    // Only a low half this close to the top can carry into the index: the second
    // draw settles it, which keeps the 31 indices equally likely.
    if (low > static_cast<std::uint32_t>(-kPasswordAlphabetSize)) {
      const auto carry_in = static_cast<std::uint32_t>((std::uint64_t{draw()} * kPasswordAlphabetSize) >> 32);
      if (static_cast<std::uint32_t>(low + carry_in) < low) ++index;
    }
    password.push_back(kPasswordAlphabet[index]);
  }
  return password;
}

}  // namespace detail

std::string generate_password() { return detail::password_from_draws(draw_u32); }

}  // namespace brimvale::host_engine
