#pragma once
// One registration of this host on a relay, as the three sessions that serve a viewer make it
// (the relay session, each spectator of it, the headless session): connect to the relay,
// register with a key pair of the registration's own, wait for a viewer to pair, derive that
// viewer's channel keys and open its file-operation and audio streams. The sessions differ in
// what they register with (RegisterHost's fields) and in the flavour, which names their few
// differences in the log, in error texts and in what pairing reads (see RegistrationFlavour in
// relay_pairing.hpp).
//
// Threads: one task at a time; the coroutines run on the caller's executor.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brimvale/host_engine/relay_connection.hpp"
#include "brimvale/proto/relay.hpp"
#include "brimvale/runtime/watch.hpp"
#include "brimvale/transport/candidates.hpp"
#include "brimvale/transport/e2e.hpp"
#include "brimvale/transport/quic.hpp"
#include "win/session/relay_pairing.hpp"

namespace brimvale::host_service::win::session {

// The viewer's two further streams, opened by the host after pairing.
struct ViewerStreams {
  transport::BiStream fileop;
  transport::BiStream audio;
};

class RelayLink {
 public:
  // Connects to `relay_addr` pinned to `fingerprint` (connect_relay's errors) and makes the
  // registration's key pair.
  static boost::asio::awaitable<RelayLink> connect(std::string relay_addr, OptText fingerprint,
                                                   RegistrationFlavour flavour);
  RelayLink(RelayLink&& other) noexcept = default;
  RelayLink& operator=(RelayLink&&) = delete;
  RelayLink(const RelayLink&) = delete;
  // Closes the connection however the session leaves: the connection's watcher holds a handle of
  // its own, so merely dropping ours would leave the relay splicing a dead session.
  ~RelayLink();

  // The addresses offered to the viewer for a direct path: this endpoint's port on each of the
  // machine's addresses that `interfaces` gives, as text.
  std::vector<std::string> local_candidates(const transport::InterfaceAddressSource& interfaces) const;
  // Sends RegisterHost: `fields` as given, with this registration's public key. Throws
  // "<flavour's context>: <error>" ("send register handshake", "spectator: send RegisterHost",
  // "send RegisterHost (headless)").
  boost::asio::awaitable<void> register_host(proto::relay_request::RegisterHost fields);
  // Reads the relay's hellos until a viewer has paired or shutdown (see await_relay_pairing);
  // `on_registered` is called for each HostRegistered (may be empty).
  boost::asio::awaitable<RelayPairing> await_pairing(runtime::WatchReceiver<bool>& shutdown,
                                                     RelayPairingOptions::OnRegistered on_registered = {});
  // The paired viewer's channel keys (the key pair is used up: call once).
  transport::E2eKeys finish_handshake(const proto::E2ePublicKey& viewer_public);
  // Opens the viewer's file-operation stream, then its audio stream. Throws "<context>: <error>"
  // ("open_bi file-op stream", "spectator: open_bi audio stream", "... (headless)").
  boost::asio::awaitable<ViewerStreams> open_viewer_streams();

  // The connection, its endpoint and the primary stream, for the session's own tasks.
  host_engine::RelayConnection& relay() { return relay_; }

 private:
  RelayLink(host_engine::RelayConnection relay, RegistrationFlavour flavour);

  host_engine::RelayConnection relay_;
  RegistrationFlavour flavour_;
  std::optional<transport::KeyPair> keypair_;
  transport::PublicKey public_key_{};
};

}  // namespace brimvale::host_service::win::session
