#pragma once
// The one writer of the service pipe after the handshake: every event of agent_event_queue,
// in queue order, each written whole before the next. A `frame` event leaves as an agent
// binary frame (length word (9 + n) | bit 31, pts_us big-endian, the keyframe byte, the
// data), every other event as a JSON frame.

#include <cstddef>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "brimvale/ipc/pipe_io.hpp"
#include "brimvale/proto/agent_event.hpp"
#include "main/service_channel.hpp"
#include "main/shared_state.hpp"

namespace brimvale::capture_agent {

// The most data bytes one binary frame carries, so that its body stays within
// kAgentFrameMaxBytes.
inline constexpr std::size_t kAgentFrameMaxDataBytes = kAgentFrameMaxBytes - proto::kAgentFrameHeaderBytes;

// Writes one event as one JSON frame (also the audio pipe's writer). Throws the framing errors.
boost::asio::awaitable<void> write_agent_frame(ipc::PipeWriter& writer, const proto::AgentEvent& event);

// Writes one video frame as a binary frame. Throws "frame too large: {}" (9 + n, nothing
// written) for data above kAgentFrameMaxDataBytes, or the pipe's error.
boost::asio::awaitable<void> write_binary_frame(ipc::PipeWriter& writer, const proto::agent_event::Frame& frame);

// Drains `events` onto the pipe until every sender is gone (ends silently) or a write fails
// (WARN "agent outbound pipe write failed; outbound exiting"; the queue closes for every
// producer). Never throws.
boost::asio::awaitable<void> outbound_writer(EventReceiver events, ipc::PipeWriter writer);

}  // namespace brimvale::capture_agent
