#include "brimvale/transport/quic_config.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "brimvale/base/utf8.hpp"
#include "brimvale/logging/logging.hpp"

namespace brimvale::transport {
namespace {

constexpr const char* kLogTarget = "brimvale_transport";

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// `s` is valid UTF-8.
std::string_view trim_white_space(std::string_view s) {
  // Leading.
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t next = start;
    if (!is_white_space(next_code_point(s, next))) break;
    start = next;
  }
  s.remove_prefix(start);
  // Trailing: walk forward remembering where the last non-space character ended.
  std::size_t keep = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    if (!is_white_space(next_code_point(s, pos))) keep = pos;
  }
  return s.substr(0, keep);
}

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

}  // namespace

std::uint64_t env_secs(const char* name, std::uint64_t default_secs) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return default_secs;
  const std::string_view value(raw);
  if (!is_valid_utf8(value)) return default_secs;
  if (auto parsed = parse_positive(trim_white_space(value))) return *parsed;
  BV_LOG_WARN(kLogTarget, "invalid value; using default", log::field("key", name), log::field("value", value),
              log::field("default_secs", default_secs));
  return default_secs;
}

TransportSettings transport_config() {
  TransportSettings settings;
  settings.keep_alive_secs = env_secs(kKeepAliveEnv, kDefaultKeepAliveSecs);
  std::uint64_t idle_secs = env_secs(kIdleTimeoutEnv, kDefaultIdleTimeoutSecs);
  if (idle_secs > kMaxIdleTimeoutSecs) {
    BV_LOG_WARN(kLogTarget, "idle time-out beyond what QUIC can carry; using default", log::field("key", kIdleTimeoutEnv),
                log::field("secs", idle_secs), log::field("default_secs", kDefaultIdleTimeoutSecs));
    idle_secs = kDefaultIdleTimeoutSecs;
  }
  settings.idle_timeout_ms = idle_secs * 1000;
  return settings;
}

}  // namespace brimvale::transport
