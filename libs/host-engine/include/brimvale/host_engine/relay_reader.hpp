#pragma once
// The engine's reader of one viewer's input: reads the viewer-to-host direction of the primary
// stream, opens each sealed frame with the primary viewer-to-host cipher, decodes one InputEvent per
// frame and hands the events, in the order read, to the service's relay reader through a bounded
// queue. It acts on one event itself, SwapMarker: the first one moves its reading to the receive half
// that the direct-path upgrade hands over, keeping the relay stream in reserve; a failure of the
// direct stream moves it back to the relay stream, once.
//
// The viewer seals every frame under the one viewer-to-host counter, so the frames it sealed for a
// direct path that died silently are lost along with their counters. After its fallback the reader
// therefore opens the first relay frame at its own counter or up to kFallbackInputSkipMaxFrames
// past it, never below (a replay stays refused), and warns how many were skipped.

#include <cstddef>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "brimvale/proto/input_event.hpp"
#include "brimvale/runtime/mpsc.hpp"
#include "brimvale/runtime/oneshot.hpp"
#include "brimvale/transport/e2e.hpp"
#include "brimvale/transport/quic.hpp"

namespace brimvale::host_engine {

// Room of the queue from the relay reader to its consumer; a full queue stops the reading (flow
// control then holds the viewer back), so no event is ever dropped.
inline constexpr std::size_t kRelayInputQueueCapacity = 64;

// How many viewer frames lost with the direct path the first relay frame after the fallback may
// pass over: well above what a viewer sends while a dead path times out (pointer moves at display
// rate for the 15 s idle time-out), small enough that trying each counter stays cheap.
inline constexpr std::uint64_t kFallbackInputSkipMaxFrames = 4096;

// Runs until the queue's consumer is gone (success: the event in hand is discarded) or reading can
// not go on, and throws then:
//   "relay_reader recv_json: {read failure}" when the relay stream fails (end, transport error,
//     frame over 65,552 bytes, frame that does not open, within the bound above after a fallback,
//     plaintext that is not an InputEvent);
//   "relay_reader: SwapMarker received but probe oneshot dropped" when a SwapMarker finds the
//     hand-off's sending side gone without delivering.
// Takes everything by value and is the queue's only sender: the queue closes when it ends. On every
// end, cancellation included, it releases the hand-off receiver (if still held), the standby stream,
// the active stream, the sender and the cipher (wiping its key), in that order. Logs under
// kEngineLogTarget. Run it as a task of its own (one strand); cancellable at every wait.
boost::asio::awaitable<void> relay_reader(transport::ChannelCipher cipher,
                                          runtime::OneshotReceiver<transport::RecvStream> direct_recv,
                                          runtime::MpscSender<proto::InputEvent> events,
                                          transport::RecvStream relay_stream);

}  // namespace brimvale::host_engine
