#pragma once
// Starting the direct-path upgrade of a relay session: what pairing learned of the viewer's
// addresses, and the hand-overs through which the upgrade re-homes the session's streams.

#include <vector>

#include <boost/asio/any_io_executor.hpp>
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

// Starts the upgrade as a detached task of its own when the offer has candidates: nobody waits
// for it or stops it, and whatever it does, the session goes on (on the relay when it fails).
// Without candidates the hand-overs' senders are gone at once, so every receiver stays on the
// relay. Call it once the fan-out's primary receiver exists, so the swap marker finds the writer.
DirectPathReceivers start_direct_path_upgrade(const boost::asio::any_io_executor& executor, DirectPathOffer offer,
                                              const VideoFanoutSender& video_fanout);

}  // namespace brimvale::host_service::win::session
