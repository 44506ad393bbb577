#include "win/session/relay_session.hpp"

#include <exception>
#include <map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include "brimvale/base/error.hpp"
#include "brimvale/base/overloaded.hpp"
#include "brimvale/host_engine/log_target.hpp"
#include "brimvale/host_engine/relay_connection.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/proto/debug_form.hpp"
#include "brimvale/proto/relay.hpp"
#include "brimvale/proto/tables/relay.hpp"
#include "brimvale/runtime/notify.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "brimvale/transport/e2e.hpp"
#include "brimvale/transport/relay_hello.hpp"
#include "win/session/relay_pairing.hpp"
#include "win/session/relay_session_serve.hpp"

namespace brimvale::host_service::win::session {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using udp = asio::ip::udp;
using host_engine::kEngineLogTarget;

namespace {

// The viewer names of the session, by viewer id (0 = the paired viewer).
using RelayViewerNames = PoisonableMutex<std::map<std::uint32_t, OptText>>;

// Closes the relay connection however the session leaves: the close watcher holds a handle
// of its own, so merely dropping ours would leave the relay splicing a dead session.
struct RelayConnectionCloser {
  transport::Connection connection;
  RelayConnectionCloser() = default;
  RelayConnectionCloser(const RelayConnectionCloser&) = delete;
  RelayConnectionCloser& operator=(const RelayConnectionCloser&) = delete;
  ~RelayConnectionCloser() {
    if (connection) connection.close(0, "");
  }
};

// Stops the agent's drain on every way out before the pairing (a no-op once it has ended).
struct DrainTask {
  runtime::JoinHandle<ipc::PipeReader> handle;
  ~DrainTask() { handle.abort(); }
};

std::string relay_owner_device_id_text(const std::optional<Uuid>& id) { return proto::debug_form(id); }

}  // namespace

asio::awaitable<std::optional<proto::SessionCode>> run_relay_session(RelaySessionArgs args, RelaySessionEnv env) {
  // Whatever reaches a line by mistake still shows no password.
  const log::SecretMask password_mask(args.password);

  transport::KeyPair keypair = transport::generate_ephemeral_keypair();
  const transport::PublicKey host_public = keypair.public_key();

  host_engine::RelayConnection relay = co_await host_engine::connect_relay(args.relay_addr, args.relay_tls_fingerprint);
  RelayConnectionCloser closer;
  closer.connection = relay.connection;

  // Stored whether or not anyone reads it now: a reader that subscribes later sees the latest.
  env.host_status.send(HostStatus{args.agent.session_id, true, false});
  BV_LOG_INFO(kSessionLogTarget, "session setup: using brimvale-desk-supplied relay address",
              log::field("relay_addr", args.relay_addr),
              log::display("session_owner_device_id", relay_owner_device_id_text(args.owner_device_id)));

  const std::optional<proto::SessionCode> desired =
      args.desired_code ? transport::parse_session_code(*args.desired_code) : std::nullopt;
  const transport::QuicEndpoint local_endpoint = relay.endpoint;
  const auto candidates =
      transport::gather_local_candidates([local_endpoint] { return local_endpoint.local_endpoint(); }, env.interfaces);
  std::vector<std::string> local_addrs;
  for (const auto& c : candidates) local_addrs.push_back(host_engine::socket_address_text(c));

  BV_LOG_INFO(kSessionLogTarget, "building RegisterHost",
              log::display("desired", desired ? desired->as_text() : std::string("none")),
              log::field("pw_len", args.password.size()),
              log::display("session_owner_device_id", relay_owner_device_id_text(args.owner_device_id)),
              log::field("local_candidates", local_addrs.size()));

  proto::relay_request::RegisterHost register_host;
  register_host.desired_code = desired;
  register_host.password = args.password;
  register_host.owner_device_id = args.owner_device_id;
  register_host.e2e_pubkey = host_public;
  register_host.code_mode_access = args.code_mode_access;
  register_host.display_name = env.computer_name;
  register_host.local_addrs = std::move(local_addrs);
  register_host.host_fingerprint = env.host_fingerprint;
  try {
    const proto::RelayRequest request(std::move(register_host));
    co_await transport::write_relay_request(relay.primary.send, request);
  } catch (...) {
    rethrow_with_context("send register handshake");
  }

  auto viewer_names = std::make_shared<RelayViewerNames>();
  RelayCodeBinding binding{env.code_events, env.code_state, env.host_status, args.agent.session_id,
                           [viewer_names](const OptText& name) {
                             auto names = viewer_names->lock();
                             if (names.poisoned()) throw Error("viewer_names mutex poisoned");
                             (*names)[0] = name;
                           }};

  BV_LOG_INFO(kSessionLogTarget, "waiting for viewer pair");
  RelayPairingOptions pairing_options;
  pairing_options.on_registered = [&binding](const proto::SessionCode& code, const OptText& rejected) {
    update_code_state_from_relay(binding, relay_code_update::Registered{code.as_text(), rejected});
  };
  // Meanwhile the agent is read and its pictures dropped: a viewer's first picture is one made
  // after it paired, never one the agent made before and the pipe kept.
  auto before_pairing = std::make_shared<AgentStateBeforePairing>();
  auto paired_now = std::make_shared<runtime::Notify>();
  DrainTask drain{runtime::spawn(co_await asio::this_coro::executor,
                                 drain_agent_until_paired(std::move(args.agent.reader), before_pairing, paired_now))};
  RelayPairing pairing = co_await await_relay_pairing(relay.primary.recv, env.shutdown, pairing_options);
  if (pairing.shutdown) co_return pairing.assigned_code;
  paired_now->notify_one();
  args.agent.reader = co_await drain.handle.join();
  update_code_state_from_relay(binding, pairing.viewer);

  transport::E2eKeys keys = transport::finish_e2e_handshake(std::move(keypair), pairing.viewer_public, host_public);
  // The viewer's public address first, then its LAN ones; without a usable public address the
  // session stays on the relay.
  DirectPathOffer direct_path{relay.endpoint, {}};
  if (pairing.peer_candidate) {
    direct_path.candidates.push_back(*pairing.peer_candidate);
    direct_path.candidates.insert(direct_path.candidates.end(), pairing.viewer_lan_candidates.begin(),
                                  pairing.viewer_lan_candidates.end());
  }

  PairedRelay paired_relay{relay.connection,          std::move(relay.primary), std::move(keys),
                           std::move(args.agent),     pairing.assigned_code,    std::move(direct_path),
                           viewer_names,              std::move(before_pairing)};
  co_await serve_paired_relay(std::move(paired_relay), args, std::move(env));
  co_return pairing.assigned_code;
}

}  // namespace brimvale::host_service::win::session
