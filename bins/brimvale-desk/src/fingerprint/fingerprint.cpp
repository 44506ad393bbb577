#include "fingerprint/fingerprint.hpp"

#include <openssl/sha.h>

#include <span>

#include "brimvale/base/hex.hpp"
#include "brimvale/base/uuid.hpp"
#include "brimvale/logging/logging.hpp"

namespace brimvale::desk {
namespace {

std::string_view trimmed_guid(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace

std::string desk_machine_fingerprint(const platform::MachineGuidSource& source) {
  try {
    const std::string guid = platform::read_machine_guid(source);
    const std::string_view text = trimmed_guid(guid);
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return hex_encode(std::span<const std::uint8_t>(digest, sizeof digest));
  } catch (const std::exception& e) {
    BV_LOG_WARN(kFingerprintLogTarget, "machine-uid unavailable; using random fingerprint", log::error_field("err", e));
    return Uuid::new_v4().to_string();
  }
}

}  // namespace brimvale::desk
