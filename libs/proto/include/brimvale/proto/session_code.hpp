#pragma once
// The nine-character access code of a code-mode session. On the wire it is a JSON array of
// nine integers, each a character's code in reading order (not a JSON string).

#include <array>
#include <cstdint>
#include <cstddef>
#include <string>

namespace brimvale::proto {

inline constexpr std::size_t kSessionCodeLength = 9;

struct SessionCode {
  // Character codes in reading order; codes the host builds hold ASCII digits (48 to 57),
  // a decoded code may hold any byte.
  std::array<std::uint8_t, kSessionCodeLength> chars{};

  // The nine bytes read as UTF-8; "?????????" when they are not valid UTF-8.
  std::string as_text() const;

  bool operator==(const SessionCode&) const = default;
};

}  // namespace brimvale::proto
