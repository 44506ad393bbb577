#pragma once
// Transport settings of the QUIC endpoints: parsed from the values of two environment variables,
// which the program's main reads and installs once; endpoints built afterwards take them. Pure
// functions apart from the warnings they may log and the installed settings; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brimvale::transport {

// The one ALPN identifier that every endpoint offers, as client and as server.
inline constexpr std::string_view kQuicAlpn = "gf/1";
// The only subject alternative name of an endpoint's certificate, the server name used to
// dial a viewer directly, and the name exempted from the relay pin.
inline constexpr std::string_view kPeerServerName = "peer";

inline constexpr const char* kKeepAliveEnv = "GF_KEEP_ALIVE_SECS";
inline constexpr const char* kIdleTimeoutEnv = "GF_IDLE_TIMEOUT_SECS";
inline constexpr std::uint64_t kDefaultKeepAliveSecs = 3;
inline constexpr std::uint64_t kDefaultIdleTimeoutSecs = 15;
// QUIC carries the idle time-out as a 62-bit count of milliseconds.
inline constexpr std::uint64_t kMaxIdleTimeoutSecs = ((std::uint64_t{1} << 62) - 1) / 1000;

// Transport defaults that both roles use (the values are fixed, not read from anywhere).
inline constexpr std::uint64_t kMaxConcurrentBidiStreams = 100;
inline constexpr std::uint64_t kMaxConcurrentUniStreams = 100;
inline constexpr std::uint64_t kStreamReceiveWindowBytes = 1'250'000;
inline constexpr std::uint64_t kSendWindowBytes = 10'000'000;
inline constexpr std::uint64_t kInitialRttMillis = 333;
inline constexpr std::size_t kInitialDatagramBytes = 1200;
inline constexpr std::size_t kMaxDatagramBytes = 1452;

// One endpoint's keep-alive interval and idle time-out, shared by its client and server roles.
struct TransportSettings {
  std::uint64_t keep_alive_secs = kDefaultKeepAliveSecs;
  std::uint64_t idle_timeout_ms = kDefaultIdleTimeoutSecs * 1000;
};

// A whole number of seconds from `value`, the value of the environment variable `name` as the
// program's main read it (nullopt: unset). Unset or not UTF-8: `default_secs` silently. Surrounding Unicode white space is ignored and a leading "+" allowed; anything else that
// is not a positive 64-bit decimal logs the warning "invalid value; using default" (target
// brimvale_transport, fields key, value, default_secs) and gives `default_secs`. Never fails.
std::uint64_t env_secs(const char* name, const std::optional<std::string>& value, std::uint64_t default_secs);

// The settings of GF_KEEP_ALIVE_SECS (default 3) and GF_IDLE_TIMEOUT_SECS (default 15), from their
// values as the program's main read them. An idle time-out above kMaxIdleTimeoutSecs cannot be
// carried by QUIC: it is refused with a warning and the default is used.
TransportSettings transport_config(const std::optional<std::string>& keep_alive,
                                   const std::optional<std::string>& idle_timeout);

// The settings every endpoint built from then on takes for its client and server roles: the
// defaults until the program's main installs those of its environment (transport_config).
void install_transport_settings(const TransportSettings& settings) noexcept;
TransportSettings installed_transport_settings() noexcept;

}  // namespace brimvale::transport
