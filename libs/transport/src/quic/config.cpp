#include "brimvale/transport/quic_config.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "brimvale/logging/logging.hpp"

namespace brimvale::transport {
namespace {

constexpr const char* kLogTarget = "brimvale_transport";

// Decodes one UTF-8 sequence at `pos`; nothing when it is not well-formed.
std::optional<char32_t> decode_at(std::string_view s, std::size_t pos, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  char32_t cp;
  char32_t min;
  if (b0 < 0x80) {
    len = 1;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (pos + len > s.size()) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return cp;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t pos = 0, len = 0; pos < s.size(); pos += len) {
    if (!decode_at(s, pos, len)) return false;
  }
  return true;
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  // Leading.
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t len = 0;
    auto cp = decode_at(s, start, len);
    if (!cp || !is_white_space(*cp)) break;
    start += len;
  }
  s.remove_prefix(start);
  // Trailing: walk forward remembering where the last non-space character ended.
  std::size_t keep = 0;
  for (std::size_t pos = 0, len = 0; pos < s.size(); pos += len) {
    auto cp = decode_at(s, pos, len);
    if (!cp || !is_white_space(*cp)) keep = pos + len;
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
  if (!valid_utf8(value)) return default_secs;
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
