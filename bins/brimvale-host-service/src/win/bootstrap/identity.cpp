#include "win/bootstrap/identity.hpp"

#include <openssl/evp.h>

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

std::string sha256_hex(std::string_view text) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1) {
    throw Error("SHA-256 failed");
  }
  return hex_encode(std::span<const std::uint8_t>(digest.data(), len));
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
