#include "win/session/relay_refresh.hpp"

#include <exception>
#include <utility>

#include "brimvale/base/error.hpp"
#include "brimvale/conductor_client/client.hpp"
#include "brimvale/conductor_client/unicode_space.hpp"

namespace brimvale::host_service::win::session {
namespace {

// The conductor's answer as an assignment; an answer without an address is none.
std::optional<RelayAssignment> relay_refresh_assignment(std::string relay_addr,
                                                        const std::optional<conductor_client::RelayBriefInfo>& relay) {
  if (conductor_client::is_blank(relay_addr)) return std::nullopt;
  RelayAssignment assignment{std::move(relay_addr), std::nullopt};
  if (relay) assignment.tls_fingerprint = relay->tls_fingerprint;
  return assignment;
}

}  // namespace

boost::asio::awaitable<std::optional<RelayAssignment>> refresh_relay_assignment(ConductorAccess access) {
  const ServiceState state = with_context("ServiceState::load (refresh path)", [&] { return access.state->load(); });
  const auto client = with_context("init conductor client (refresh path)", [&] {
    conductor_client::ClientOptions options;
    options.insecure_mode = access.insecure_mode;
    return conductor_client::ConductorClient::create(default_conductor_url(state.conductor_url), *access.pool,
                                                     options);
  });
  // co_await may not sit in a catch block: the failure is caught as a value, then wrapped.
  std::exception_ptr failure;
  std::optional<RelayAssignment> assignment;
  const bool configured = state.device_credential.has_value();
  try {
    if (configured) {
      auto resp = co_await client.device_relay_connect(*state.device_credential, std::nullopt);
      assignment = relay_refresh_assignment(std::move(resp.relay_addr), resp.relay);
    } else {
      auto resp = co_await client.pick_public_relay();
      assignment = relay_refresh_assignment(std::move(resp.relay_addr), resp.relay);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    throw Error(configured ? "device_relay_connect (refresh path, configured)"
                           : "pick_public_relay (refresh path, anonymous)",
                failure);
  }
  co_return assignment;
}

}  // namespace brimvale::host_service::win::session
