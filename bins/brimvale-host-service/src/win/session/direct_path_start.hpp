#pragma once
// Starting the direct-path upgrade of a relay session: what pairing learned of the viewer's
// addresses, and the hand-overs through which the upgrade re-homes the session's streams.

#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "brimvale/runtime/mpsc.hpp"
#include "brimvale/runtime/oneshot.hpp"
#include "brimvale/transport/quic.hpp"
#include "win/session/session_channels.hpp"

namespace brimvale::host_service::win::session {

// What pairing leaves for the direct path: the session's own endpoint (it dials and accepts the
// viewer on the relay connection's socket) and the viewer's addresses, its public one first, then
// its LAN ones in arrival order. No candidates: the relay named no usable address, no upgrade.
struct DirectPathOffer {
  transport::QuicEndpoint endpoint;
  std::vector<boost::asio::ip::udp::endpoint> candidates;
};

// The receiving sides of the upgrade's hand-overs, for the tasks that own the session's traffic.
struct DirectPathReceivers {
  runtime::MpscReceiver<transport::SendStream> direct_streams;  // the relay writer's
  runtime::OneshotReceiver<transport::RecvStream> direct_recv;  // the service relay reader's
  runtime::MpscReceiver<transport::SendStream> audio;           // the audio writer's
};

// The upgrade, ready to run as a task of the session, and the receivers of its hand-overs.
struct DirectPathUpgrade {
  DirectPathReceivers receivers;
  // None without candidates: the hand-overs' senders are gone at once, so every receiver stays on
  // the relay. Whatever the upgrade does, the session goes on (on the relay when it fails); it
  // ends on its own after its one attempt, or with the session.
  std::optional<boost::asio::awaitable<void>> task;
};

// Prepares the upgrade of `offer`. Call it once the fan-out's primary receiver exists, so the swap
// marker finds the writer.
DirectPathUpgrade prepare_direct_path_upgrade(DirectPathOffer offer, const VideoFanoutSender& video_fanout);

}  // namespace brimvale::host_service::win::session
