#pragma once
// A 16-byte identifier of the UUID kind (RFC 9562), stored in text order.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace brimvale {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // 36 lower-case hex digits in groups of 8-4-4-4-12 joined by "-".
  std::string to_string() const;
  // The 32 lower-case hex digits without hyphens.
  std::string to_simple() const;

  // Accepts 32 hex digits of either case as
  //   0011223344556677...                        (simple, 32 characters)
  //   00112233-4455-6677-8899-aabbccddeeff       (hyphenated, 36)
  //   {00112233-4455-6677-8899-aabbccddeeff}     (braced, 38)
  //   urn:uuid:00112233-4455-6677-8899-aabbccddeeff (URN, 45; prefix in lower case)
  // and refuses anything else with Error, whose text names the fault:
  //   "invalid character: expected [0-9a-fA-F-], found `x` at offset 12" (offset in the whole text)
  //   "invalid length: expected length 32 for simple format, found 35"
  //   "invalid group count: expected 5, found 4"
  //   "invalid group length in group 2: expected 4, found 5"  (groups counted from 1)
  //   "invalid format: `{` without a closing `}`"
  static Uuid parse(std::string_view text);

  // A random (version 4) UUID from the system random source. Throws Error when it fails.
  static Uuid new_v4();

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

}  // namespace brimvale

template <>
struct std::hash<brimvale::Uuid> {
  std::size_t operator()(const brimvale::Uuid& id) const noexcept;
};
