#pragma once
// A test's own keep-alive and idle time-out for every QUIC endpoint it builds, as a program's
// main installs those of its environment; the settings in force before come back when it goes.

#include <cstdint>

#include "brimvale/transport/quic_config.hpp"

namespace brimvale::testing {

class ScopedTransportSettings {
 public:
  ScopedTransportSettings(std::uint64_t keep_alive_secs, std::uint64_t idle_timeout_secs)
      : before_(transport::installed_transport_settings()) {
    transport::install_transport_settings(transport::TransportSettings{keep_alive_secs, idle_timeout_secs * 1000});
  }
  ~ScopedTransportSettings() { transport::install_transport_settings(before_); }
  ScopedTransportSettings(const ScopedTransportSettings&) = delete;
  ScopedTransportSettings& operator=(const ScopedTransportSettings&) = delete;

 private:
  transport::TransportSettings before_;
};

}  // namespace brimvale::testing
