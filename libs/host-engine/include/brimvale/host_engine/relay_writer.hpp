#pragma once
// The relay writer: the one task per viewer that writes everything the host sends that
// viewer on its primary channel. It serves the session's video fan-out, the viewer's own
// queue of control messages and the hand-over of a direct-path stream; it primes a late
// joiner with the cached keyframe, asks the agent for a keyframe when the viewer fell
// behind, moves to the direct stream while keeping the relay stream in reserve and falls
// back to the relay once when the direct path fails.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "brimvale/host_engine/viewer_frames.hpp"
#include "brimvale/proto/agent_command.hpp"
#include "brimvale/runtime/broadcast.hpp"
#include "brimvale/runtime/mpsc.hpp"
#include "brimvale/transport/e2e.hpp"
#include "brimvale/transport/quic.hpp"

namespace brimvale::host_engine {

// Everything the writer uses, handed over when it starts and owned by it.
struct RelayWriterArgs {
  // The viewer's host-to-viewer primary cipher: one counter runs across every stream the
  // writer uses, so the viewer opens the frames strictly in the order they were sealed.
  transport::ChannelCipher cipher;
  runtime::BroadcastReceiver<SharedOutbound> fanout;
  // The current stream at start.
  transport::SendStream relay_stream;
  // Delivers the direct connection's send stream (one slot); a session without a direct
  // path passes one whose sender is gone.
  runtime::MpscReceiver<transport::SendStream> direct_streams;
  // Used only to ask the agent for a keyframe, never waiting.
  runtime::MpscSender<proto::AgentBound> agent_bound;
  // The keyframe cache's item when the writer was started; may be null.
  SharedOutbound primed;
  // The viewer's own queue: only ControlState, ControlRequest and JoinState take effect.
  std::optional<runtime::MpscReceiver<SharedOutbound>> viewer_queue;
  bool allow_clipboard = false;
  bool allow_file_transfer = false;
  // The session's cache, read for the newest host and encoder info: written before the primed
  // keyframe and again after the writer fell behind on the fan-out, so that the viewer never
  // misses them. May be null.
  std::shared_ptr<KeyframeCache> stream_info;
};

// Runs until the fan-out closes (returns) or a write for a fan-out item fails with no
// fallback left (throws that error). Run it as a task of its own (on a strand); aborting
// it drops the streams (finishing them), the receivers, the sender and the cipher.
//
// A swap marker written on the relay stream is the last frame there: the writer takes the
// direct stream next (waiting for its hand-over, or going on when the hand-over closes)
// before it writes anything else.
//
// A frame sealed for a stream whose write then failed has used up its counter value:
// the writer keeps it and writes it first on the stream it goes on with, so the viewer
// never misses a counter value. For the same reason every frame written on a direct stream is
// kept (a copy of its sealed bytes) until the direct connection has acknowledged it: a path that
// dies silently (idle time-out, stateless reset, transport failure) loses what it held, so at the
// fallback the unacknowledged frames are written on the relay first, in order. A path the viewer
// closed itself is taken to have delivered what was written on it. The direct connection's send
// window bounds what is kept.
boost::asio::awaitable<void> relay_writer(RelayWriterArgs args);

}  // namespace brimvale::host_engine
