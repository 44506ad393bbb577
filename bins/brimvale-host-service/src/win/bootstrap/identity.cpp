#include "win/bootstrap/identity.hpp"

#include <nettle/sha2.h>

#include <array>

#include "brimvale/base/error.hpp"
#include "brimvale/base/hex.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/base/text_forms.hpp"
#include "brimvale/conductor_client/unicode_space.hpp"

namespace brimvale::host_service {
namespace {

std::optional<std::string> computername_env(const platform::Environment& env) {
  auto v = env.raw("COMPUTERNAME");
  if (!v || !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

// Through nettle, which the QUIC stack's TLS library has loaded already: a digest through
// OpenSSL would set up its providers and configuration, megabytes of a service at rest.
std::string sha256_hex(std::string_view text) {
  sha256_ctx context{};
  sha256_init(&context);
  sha256_update(&context, text.size(), reinterpret_cast<const std::uint8_t*>(text.data()));
  std::array<std::uint8_t, SHA256_DIGEST_SIZE> digest{};
  sha256_digest(&context, digest.size(), digest.data());
  return hex_encode(digest);
}

}  // namespace

std::string machine_fingerprint(const platform::MachineGuidSource& source, const platform::Environment& env) {
  try {
    const std::string guid = platform::read_machine_guid(source);
    return sha256_hex(conductor_client::trim_unicode_space(guid));
  } catch (const std::exception& e) {
    BV_LOG_WARN(kBootstrapLogTarget, "MachineGuid unavailable; using hostname-derived fingerprint",
                log::error_field("err", e));
  }
  return sha256_hex("gfhost:" + computername_env(env).value_or("unknown"));
}

std::optional<std::string> computer_name_from(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  const std::string valid = to_valid_utf8(*raw);
  const std::string_view trimmed = conductor_client::trim_unicode_space(valid);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> read_computer_name() { return computer_name_from(platform::netbios_computer_name()); }

std::string exchange_display_name(const std::optional<std::string>& computer_name, const platform::Environment& env) {
  if (computer_name) return *computer_name;
  if (auto name = computername_env(env)) return *name;
  return "Brimvale Host";
}

}  // namespace brimvale::host_service
