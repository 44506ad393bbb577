#include "win/session/relay_refresh.hpp"

#include <exception>
#include <utility>

#include "brimvale/base/error.hpp"
#include "brimvale/conductor_client/client.hpp"
#include "brimvale/conductor_client/unicode_space.hpp"
#include "brimvale/runtime/failure_of.hpp"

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

// The configured relay of a provisioned device, or a public one for an anonymous host.
boost::asio::awaitable<std::optional<RelayAssignment>> ask_conductor_for_relay(
    const conductor_client::ConductorClient& client, const ServiceState& state) {
  if (state.device_credential) {
    auto resp = co_await client.device_relay_connect(*state.device_credential, std::nullopt);
    co_return relay_refresh_assignment(std::move(resp.relay_addr), resp.relay);
  }
  auto resp = co_await client.pick_public_relay();
  co_return relay_refresh_assignment(std::move(resp.relay_addr), resp.relay);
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
  runtime::Attempt<std::optional<RelayAssignment>> asked = co_await runtime::attempt(ask_conductor_for_relay(client, state));
  if (!asked) {
    throw Error(state.device_credential ? "device_relay_connect (refresh path, configured)"
                                        : "pick_public_relay (refresh path, anonymous)",
                asked.error);
  }
  co_return std::move(*asked.value);
}

}  // namespace brimvale::host_service::win::session
