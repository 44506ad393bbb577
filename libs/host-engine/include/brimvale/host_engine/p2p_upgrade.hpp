#pragma once
// The direct-path upgrade of one relay session: probe for a direct QUIC connection with the viewer
// and, when one is found, hand its streams to the three tasks that own the session's traffic (the
// relay reader, the relay writer and the audio writer). Those tasks keep their relay streams as a
// standby and switch at a marked point; this task never writes application data itself, and it
// makes exactly one attempt.
//
// Threads: run it as a task of its own (on a strand); it shares only the channels below and the
// endpoint with the rest of the session. A failed upgrade never ends the session: it only leaves the
// traffic on the relay.

#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "brimvale/host_engine/viewer_frames.hpp"
#include "brimvale/runtime/broadcast.hpp"
#include "brimvale/runtime/mpsc.hpp"
#include "brimvale/runtime/oneshot.hpp"
#include "brimvale/transport/direct_path_probe.hpp"
#include "brimvale/transport/quic.hpp"

namespace brimvale::host_engine {

// The sending sides through which the upgrade re-homes the session's streams. Dropping one unused
// tells its receiver that no direct stream will come.
struct DirectPathHandOvers {
  // The session's video fan-out: carries the one swap marker ahead of the writer's stream.
  runtime::BroadcastSender<SharedOutbound> video_fanout;
  // To the relay reader: the receive half of the direct stream.
  runtime::OneshotSender<transport::RecvStream> direct_recv;
  // To the relay writer (direct_stream_channel, one slot): the send half of the direct stream.
  runtime::MpscSender<transport::SendStream> send_swap;
  // To the audio writer (one slot): the send half of a second direct stream.
  runtime::MpscSender<transport::SendStream> audio_swap;
};

// The whole upgrade: probes `candidates` (the viewer's public address first, then its LAN
// addresses) on `endpoint`, the session's own relay endpoint, and hands the streams of the
// connection it finds over (hand_over_direct_path). Without a connection every sender is dropped
// and the session stays on the relay. Never throws; reports through the hand-overs and its log.
boost::asio::awaitable<void> run_p2p_upgrade(transport::QuicEndpoint endpoint,
                                             std::vector<boost::asio::ip::udp::endpoint> candidates,
                                             DirectPathHandOvers hand_overs, transport::ProbeTiming timing = {});

// The hand-over on an established direct connection, in this fixed order: starts
// watch_direct_connection; opens a stream; its receive half to the reader; the swap marker on the
// fan-out; its send half to the writer; then a second stream's send half to the audio writer. A
// failure before the writer has its stream closes the connection with code 0 and the reason ("open_bi
// failed", "reader gone", "writer gone", "swap channel closed") and ends; a failure with the audio
// stream leaves audio on the relay and still completes. Never throws; logs under kEngineLogTarget.
boost::asio::awaitable<void> hand_over_direct_path(transport::Connection direct, DirectPathHandOvers hand_overs);

}  // namespace brimvale::host_engine
