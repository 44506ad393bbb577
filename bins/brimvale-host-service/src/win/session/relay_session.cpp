#include "win/session/relay_session.hpp"

#include <exception>
#include <map>
#include <random>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "brimvale/base/error.hpp"
#include "brimvale/base/overloaded.hpp"
#include "brimvale/base/utf8.hpp"
#include "brimvale/host_engine/log_target.hpp"
#include "brimvale/host_engine/relay_connection.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/proto/debug_form.hpp"
#include "brimvale/proto/relay.hpp"
#include "brimvale/proto/tables/relay.hpp"
#include "brimvale/transport/e2e.hpp"
#include "brimvale/transport/relay_hello.hpp"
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

// "192.0.2.1:4433" or "[2001:db8::1]:4433", literally (no name lookup).
udp::endpoint parse_relay_socket_address(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) throw Error("invalid socket address syntax");
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  const bool bracketed = host.front() == '[';
  if (bracketed) {
    if (host.size() < 2 || host.back() != ']') throw Error("invalid socket address syntax");
    host = host.substr(1, host.size() - 2);
  }
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(std::string(host), ec);
  if (ec || address.is_v6() != bracketed) throw Error("invalid socket address syntax");
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) {
    throw Error("invalid socket address syntax");
  }
  const unsigned long number = std::stoul(std::string(port));
  if (number > 65535) throw Error("invalid socket address syntax");
  return udp::endpoint(address, static_cast<std::uint16_t>(number));
}

// Which event the pairing wait saw first.
struct RelayShutdownSeen {};

// Completes on a change of the shutdown watch or the loss of its writer (at once when it
// already reads true).
asio::awaitable<RelayShutdownSeen> relay_session_shutdown(runtime::WatchReceiver<bool>& shutdown) {
  if (!shutdown.borrow()) co_await shutdown.changed();
  co_return RelayShutdownSeen{};
}

// The next hello, or the read's failure as a value: a select (`||`) waits for the first
// branch that succeeds, so a failure thrown inside it would wait for the other branch. A struct,
// not a variant, because the select flattens variants.
struct RelayRead {
  std::optional<proto::RelayHello> hello;
  std::exception_ptr error;
};
asio::awaitable<RelayRead> next_relay_hello(transport::RecvStream& recv) {
  std::exception_ptr failure;
  try {
    co_return RelayRead{co_await transport::read_relay_hello(recv), nullptr};
  } catch (...) {
    failure = std::current_exception();
  }
  co_return RelayRead{std::nullopt, std::make_exception_ptr(Error("await relay messages", failure))};
}

bool relay_pairing_shutdown_first() {
  thread_local std::minstd_rand bits(std::random_device{}());
  return (bits() & 1u) != 0;
}

std::string relay_owner_device_id_text(const std::optional<Uuid>& id) { return proto::debug_form(id); }

// What the pairing loop learned.
struct RelayPairingOutcome {
  bool shutdown = false;
  std::optional<proto::SessionCode> assigned_code;
  proto::E2ePublicKey viewer_public{};
  std::optional<udp::endpoint> peer_candidate;
  std::vector<udp::endpoint> viewer_lan_candidates;
};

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
  if (auto name = env.environment.raw("COMPUTERNAME"); name && is_valid_utf8(*name)) {
    register_host.display_name = std::move(name);
  }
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
  RelayPairingOutcome pairing;
  bool paired = false;
  relay_code_update::Viewer viewer;
  for (;;) {
    std::optional<RelayRead> read;
    if (relay_pairing_shutdown_first()) {
      auto first = co_await (relay_session_shutdown(env.shutdown) || next_relay_hello(relay.primary.recv));
      if (auto* r = std::get_if<RelayRead>(&first)) read = std::move(*r);
    } else {
      auto first = co_await (next_relay_hello(relay.primary.recv) || relay_session_shutdown(env.shutdown));
      if (auto* r = std::get_if<RelayRead>(&first)) read = std::move(*r);
    }
    if (!read) {
      pairing.shutdown = true;
      break;
    }
    if (read->error) std::rethrow_exception(read->error);
    proto::RelayHello hello = std::move(*read->hello);
    bool complete = false;
    std::visit(
        Overloaded{
            [&](proto::relay_hello::HostRegistered& m) {
              const std::string code = m.code.as_text();
              OptText rejected;
              if (m.requested_was) {
                rejected = m.requested_was->as_text();
                BV_LOG_WARN(kEngineLogTarget,
                            "desired_code_rejected: relay reassigned because the code was already in use",
                            log::field("rejected", *rejected), log::field("assigned", code));
              } else {
                BV_LOG_INFO(kEngineLogTarget, "code-mode HostRegistered", log::field("code", code));
              }
              update_code_state_from_relay(binding, relay_code_update::Registered{code, rejected});
              pairing.assigned_code = m.code;
            },
            [](proto::relay_hello::WaitingForViewer&) {},
            [&](proto::relay_hello::ViewerJoined&) {
              throw Error("unexpected relay message: " + proto::debug_form(hello));
            },
            [&](proto::relay_hello::PeerConnected&) {
              paired = true;
              BV_LOG_INFO(kEngineLogTarget, "paired");
            },
            [&](proto::relay_hello::ViewerInfo& m) {
              viewer = relay_code_update::Viewer{m.display_name, m.phone, m.avatar};
              BV_LOG_INFO(kEngineLogTarget, "got ViewerInfo for connected-indicator",
                          log::field("has_name", m.display_name.has_value()),
                          log::field("has_phone", m.phone.has_value()),
                          log::field("avatar_bytes", m.avatar ? m.avatar->size() : std::size_t{0}));
            },
            [&](proto::relay_hello::PeerCandidate& m) {
              try {
                const udp::endpoint peer = parse_relay_socket_address(m.addr);
                BV_LOG_INFO(kEngineLogTarget, "got PeerCandidate; will attempt P2P upgrade",
                            log::display("peer", host_engine::socket_address_text(peer)));
                pairing.peer_candidate = peer;
              } catch (const std::exception& e) {
                BV_LOG_WARN(kEngineLogTarget, "bad PeerCandidate addr; staying on relay", log::field("addr", m.addr),
                            log::error_field("error", e));
                pairing.peer_candidate.reset();
              }
              for (const auto& la : m.local_addrs) {
                try {
                  pairing.viewer_lan_candidates.push_back(parse_relay_socket_address(la));
                } catch (const std::exception& e) {
                  BV_LOG_WARN(kEngineLogTarget, "bad PeerCandidate local_addr; skipping", log::field("la", la),
                              log::error_field("error", e));
                }
              }
              if (!pairing.viewer_lan_candidates.empty()) {
                BV_LOG_INFO(kEngineLogTarget, "PeerCandidate carried viewer LAN candidates",
                            log::field("count", pairing.viewer_lan_candidates.size()));
              }
              if (!paired) throw Error("relay sent PeerCandidate without PeerConnected");
              update_code_state_from_relay(binding, viewer);
              pairing.viewer_public = m.peer_e2e_pubkey;
              complete = true;
            },
            [&](proto::relay_hello::Error& m) { throw Error("relay error: " + m.message); },
            [](proto::relay_hello::Unknown&) {},
        },
        static_cast<proto::RelayHello::variant&>(hello));
    if (complete) break;
  }
  if (pairing.shutdown) co_return pairing.assigned_code;

  transport::E2eKeys keys = transport::finish_e2e_handshake(std::move(keypair), pairing.viewer_public, host_public);
  // The viewer's public address first, then its LAN ones; without a usable public address the
  // session stays on the relay.
  DirectPathOffer direct_path{relay.endpoint, {}};
  if (pairing.peer_candidate) {
    direct_path.candidates.push_back(*pairing.peer_candidate);
    direct_path.candidates.insert(direct_path.candidates.end(), pairing.viewer_lan_candidates.begin(),
                                  pairing.viewer_lan_candidates.end());
  }

  PairedRelay paired_relay{relay.connection, std::move(relay.primary), std::move(keys), std::move(args.agent),
                           pairing.assigned_code, std::move(direct_path), viewer_names};
  co_await serve_paired_relay(std::move(paired_relay), args, std::move(env));
  co_return pairing.assigned_code;
}

}  // namespace brimvale::host_service::win::session
