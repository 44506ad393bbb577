#include "win/session/relay_pairing.hpp"

#include <exception>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/ip/address.hpp>

#include "brimvale/base/error.hpp"
#include "brimvale/base/overloaded.hpp"
#include "brimvale/host_engine/log_target.hpp"
#include "brimvale/host_engine/relay_connection.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/proto/debug_form.hpp"
#include "brimvale/runtime/failure_of.hpp"
#include "brimvale/runtime/supervisor.hpp"
#include "brimvale/transport/relay_hello.hpp"

namespace brimvale::host_service::win::session {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using host_engine::kEngineLogTarget;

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

asio::awaitable<proto::RelayHello> next_relay_hello(transport::RecvStream& recv) {
  runtime::Attempt<proto::RelayHello> read = co_await runtime::attempt(transport::read_relay_hello(recv));
  if (!read) throw Error("await relay messages", read.error);
  co_return std::move(*read.value);
}

namespace {

void read_peer_candidates(const proto::relay_hello::PeerCandidate& m, RelayPairing& pairing) {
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
}

}  // namespace

asio::awaitable<RelayPairing> await_relay_pairing(transport::RecvStream& recv, runtime::WatchReceiver<bool>& shutdown,
                                                  const RelayPairingOptions& options) {
  RelayPairing pairing;
  bool paired = false;
  for (;;) {
    std::optional<proto::RelayHello> read = co_await runtime::until_shutdown(shutdown, next_relay_hello(recv));
    if (!read) {
      pairing.shutdown = true;
      co_return pairing;
    }
    proto::RelayHello hello = std::move(*read);
    bool complete = false;
    std::visit(Overloaded{
                   [&](proto::relay_hello::HostRegistered& m) {
                     OptText rejected;
                     if (options.flavour == RegistrationFlavour::Headless) {
                       BV_LOG_INFO(kEngineLogTarget, "headless HostRegistered", log::field("code", m.code.as_text()));
                     } else if (m.requested_was) {
                       rejected = m.requested_was->as_text();
                       BV_LOG_WARN(kEngineLogTarget,
                                   "desired_code_rejected: relay reassigned because the code was already in use",
                                   log::field("rejected", *rejected), log::field("assigned", m.code.as_text()));
                     } else {
                       BV_LOG_INFO(kEngineLogTarget, "code-mode HostRegistered", log::field("code", m.code.as_text()));
                     }
                     if (options.on_registered) options.on_registered(m.code, rejected);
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
                     pairing.viewer = relay_code_update::Viewer{m.display_name, m.phone, m.avatar};
                     BV_LOG_INFO(kEngineLogTarget, "got ViewerInfo for connected-indicator",
                                 log::field("has_name", m.display_name.has_value()),
                                 log::field("has_phone", m.phone.has_value()),
                                 log::field("avatar_bytes", m.avatar ? m.avatar->size() : std::size_t{0}));
                   },
                   [&](proto::relay_hello::PeerCandidate& m) {
                     switch (options.flavour) {
                       case RegistrationFlavour::CodeMode: read_peer_candidates(m, pairing); break;
                       case RegistrationFlavour::Spectator: break;
                       case RegistrationFlavour::Headless:
                         BV_LOG_INFO(kEngineLogTarget, "headless: PeerCandidate (no direct path in headless mode)",
                                     log::field("peer", m.addr), log::field("lan_candidates", m.local_addrs.size()));
                         break;
                     }
                     if (!paired) throw Error("relay sent PeerCandidate without PeerConnected");
                     pairing.viewer_public = m.peer_e2e_pubkey;
                     complete = true;
                   },
                   [&](proto::relay_hello::Error& m) { throw Error("relay error: " + m.message); },
                   [](proto::relay_hello::Unknown&) {},
               },
               static_cast<proto::RelayHello::variant&>(hello));
    if (complete) co_return pairing;
  }
}

}  // namespace brimvale::host_service::win::session
