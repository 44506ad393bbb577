#include "brimvale/transport/quic_config.hpp"

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "brimvale/base/utf8.hpp"
#include "brimvale/logging/logging.hpp"

namespace brimvale::transport {
namespace {

constexpr const char* kLogTarget = "brimvale_transport";

std::optional<std::uint64_t> parse_positive(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(ch - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value == 0) return std::nullopt;
  return value;
}

// The installed settings; each value is read and written whole.
std::atomic<std::uint64_t> installed_keep_alive_secs{kDefaultKeepAliveSecs};
std::atomic<std::uint64_t> installed_idle_timeout_ms{kDefaultIdleTimeoutSecs * 1000};

}  // namespace

std::uint64_t env_secs(const char* name, const std::optional<std::string>& raw, std::uint64_t default_secs) {
  if (!raw) return default_secs;
  const std::string_view value(*raw);
  if (!is_valid_utf8(value)) return default_secs;
  if (auto parsed = parse_positive(trim_unicode_space(value))) return *parsed;
  BV_LOG_WARN(kLogTarget, "invalid value; using default", log::field("key", name), log::field("value", value),
              log::field("default_secs", default_secs));
  return default_secs;
}

TransportSettings transport_config(const std::optional<std::string>& keep_alive,
                                   const std::optional<std::string>& idle_timeout) {
  TransportSettings settings;
  settings.keep_alive_secs = env_secs(kKeepAliveEnv, keep_alive, kDefaultKeepAliveSecs);
  std::uint64_t idle_secs = env_secs(kIdleTimeoutEnv, idle_timeout, kDefaultIdleTimeoutSecs);
  if (idle_secs > kMaxIdleTimeoutSecs) {
    BV_LOG_WARN(kLogTarget, "idle time-out beyond what QUIC can carry; using default", log::field("key", kIdleTimeoutEnv),
                log::field("secs", idle_secs), log::field("default_secs", kDefaultIdleTimeoutSecs));
    idle_secs = kDefaultIdleTimeoutSecs;
  }
  settings.idle_timeout_ms = idle_secs * 1000;
  return settings;
}

void install_transport_settings(const TransportSettings& settings) noexcept {
  installed_keep_alive_secs.store(settings.keep_alive_secs);
  installed_idle_timeout_ms.store(settings.idle_timeout_ms);
}

TransportSettings installed_transport_settings() noexcept {
  return TransportSettings{.keep_alive_secs = installed_keep_alive_secs.load(),
                           .idle_timeout_ms = installed_idle_timeout_ms.load()};
}

}  // namespace brimvale::transport
