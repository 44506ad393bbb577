#include "brimvale/base/random.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>

#include "brimvale/base/error.hpp"

namespace brimvale {

// The kernel's source straight away: blocks only until the pool was first seeded at boot, and
// sets up no library state of its own (OpenSSL's generator would load its providers first).
void random_bytes(std::span<std::uint8_t> out) {
  // A call may give fewer bytes than asked (at most 32 MiB less one): ask again for the rest.
  constexpr std::size_t kChunk = std::size_t{1} << 24;
  while (!out.empty()) {
    const ssize_t got = ::getrandom(out.data(), std::min(out.size(), kChunk), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw Error("system random source failed",
                  std::make_exception_ptr(std::system_error(errno, std::generic_category())));
    }
    out = out.subspan(static_cast<std::size_t>(got));
  }
}

}  // namespace brimvale
