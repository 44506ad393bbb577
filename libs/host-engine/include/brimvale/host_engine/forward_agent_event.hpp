#pragma once
// Agent-event forwarding: one event from the capture agent becomes at most one viewer
// frame on the viewer's current host-to-viewer stream. The session's clipboard and
// file-transfer policy is applied here to what leaves the host; events that belong to
// the file-operation stream never go on this one.

#include <cstddef>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "brimvale/base/bytes.hpp"
#include "brimvale/proto/agent_event.hpp"

namespace brimvale::transport {
class ChannelCipher;
class SendStream;
}  // namespace brimvale::transport

namespace brimvale::host_engine {

// Writes the frame of `event` (sealed with `cipher`, the viewer's host-to-viewer primary
// cipher) on `stream` and waits for the write. Clipboard text and images go only with
// `allow_clipboard`, clipboard file lists only with `allow_file_transfer`; heartbeat,
// exiting, gated events and file-operation events write nothing and succeed (the last
// with a warning). Throws the encoding error (nothing written, counter unchanged) or the
// write's error. The stream and the cipher are used exclusively until the call ends.
boost::asio::awaitable<void> forward_agent_event(proto::AgentEvent event, transport::SendStream& stream,
                                                 transport::ChannelCipher& cipher, bool allow_clipboard,
                                                 bool allow_file_transfer);

// The frame of one agent event, for a writer that seals and writes it itself.
struct AgentEventFrame {
  // What is noted once the frame is written.
  enum class Kind { Other, ClipboardImage, ClipboardFiles };
  Bytes plaintext;  // header and payload, one buffer
  Kind kind = Kind::Other;
  std::size_t entries = 0;  // files of a clipboard file list
};

// The frame forward_agent_event would write for `event`, or nothing (gated or not for
// this stream; the reason is logged here). Throws the encoding error.
std::optional<AgentEventFrame> agent_event_frame(const proto::AgentEvent& event, bool allow_clipboard,
                                                 bool allow_file_transfer);
// Logs what a written frame of a clipboard image or file list carried; nothing for others.
void note_agent_frame_written(const AgentEventFrame& frame);

}  // namespace brimvale::host_engine
