#pragma once
// Asking the conductor again for a relay after the relay's certificate did not match its
// pin: the relay may have moved or renewed its certificate since the request was built.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "win/session/self_init.hpp"

namespace brimvale::host_service::win::session {

struct RelayAssignment {
  std::string relay_addr;
  std::optional<std::string> tls_fingerprint;
};

// A provisioned host asks with its device credential (device_relay_connect), an anonymous
// one for a public relay (pick_public_relay). Nullopt when the conductor named no address
// (an empty or blank relay_addr). Throws Error with the step as context: "ServiceState::load
// (refresh path)", "init conductor client (refresh path)", "device_relay_connect (refresh
// path, configured)" or "pick_public_relay (refresh path, anonymous)".
boost::asio::awaitable<std::optional<RelayAssignment>> refresh_relay_assignment(ConductorAccess access);

}  // namespace brimvale::host_service::win::session
