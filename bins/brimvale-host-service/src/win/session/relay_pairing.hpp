#pragma once
// The pairing wait of a relay registration: the relay's hellos are read until a viewer has
// paired (its PeerCandidate after PeerConnected) or shutdown is seen. Shared by the session's
// primary registration and its spectators' own registrations, which differ only in what they
// do with the assigned code and the viewer's addresses.

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "brimvale/proto/relay.hpp"
#include "brimvale/runtime/watch.hpp"
#include "brimvale/transport/quic.hpp"
#include "win/session/code_session_hub.hpp"

namespace brimvale::host_service::win::session {

// "192.0.2.1:4433" or "[2001:db8::1]:4433", literally (no name lookup). Throws "invalid socket
// address syntax".
boost::asio::ip::udp::endpoint parse_relay_socket_address(std::string_view text);

// Which session registers. Beside the texts of its errors and lines:
//   CodeMode   the relay session: a rejected desired code is reported, the viewer's addresses
//              are read for the direct path, the audio stream goes before the others;
//   Spectator  as CodeMode, but the viewer's addresses are left unread (and unlogged): a
//              spectator never tries a direct path;
//   Headless   HostRegistered and PeerCandidate get lines of their own, the viewer's addresses
//              are only counted, the audio stream (silent) keeps the default priority.
enum class RegistrationFlavour { CodeMode, Spectator, Headless };

struct RelayPairingOptions {
  // Called for each HostRegistered with the assigned code and the rejected desired code.
  using OnRegistered = std::function<void(const proto::SessionCode& code, const OptText& rejected)>;
  OnRegistered on_registered;
  RegistrationFlavour flavour = RegistrationFlavour::CodeMode;
};

struct RelayPairing {
  // Shutdown was seen before a viewer paired; nothing below but the code is set.
  bool shutdown = false;
  std::optional<proto::SessionCode> assigned_code;
  proto::E2ePublicKey viewer_public{};
  relay_code_update::Viewer viewer;
  std::optional<boost::asio::ip::udp::endpoint> peer_candidate;
  std::vector<boost::asio::ip::udp::endpoint> viewer_lan_candidates;
};

// The next hello on `recv`; throws "await relay messages: <error>" when the read fails.
boost::asio::awaitable<proto::RelayHello> next_relay_hello(transport::RecvStream& recv);

// Ends quietly (shutdown set) once shutdown is requested. Throws "await relay messages: …" when the read fails, "unexpected relay message: …" for a
// ViewerJoined, "relay sent PeerCandidate without PeerConnected", "relay error: …".
boost::asio::awaitable<RelayPairing> await_relay_pairing(transport::RecvStream& recv,
                                                         runtime::WatchReceiver<bool>& shutdown,
                                                         const RelayPairingOptions& options);

}  // namespace brimvale::host_service::win::session
