#pragma once
// The agent reader: the relay-session task that reads everything the capture agent sends on
// its main pipe (binary video frames and JSON events) and routes each event: file-operation
// replies to the viewer's file-operation channel, audio to an optional audio channel, every
// other event to the video fan-out, keeping the newest keyframe in the keyframe cache for
// viewers who join later. Its end tells the session that the agent is gone.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brimvale/host_engine/viewer_frames.hpp"
#include "brimvale/ipc/pipe_io.hpp"
#include "brimvale/runtime/notify.hpp"
#include "win/pipe/audio_pipe.hpp"
#include "win/session/session_channels.hpp"

namespace brimvale::host_service::win::session {

// The largest body the capture agent itself writes on its pipes (64 MiB). A frame announced
// above the service's 16 MiB but within this bound is well framed, so it is skipped; one
// announced above it comes from no agent, and the stream is given up.
inline constexpr std::uint32_t kAgentFrameMaxBytes = 67'108'864;
// Skipped bodies are read through a buffer of this size.
inline constexpr std::size_t kAgentSkipChunkBytes = 64 * 1024;

// What the agent said while no viewer was paired: the newest event of each kind that tells a
// viewer how the host is (host and encoder info, monitors, cursor, lock state, clipboard), in
// the order of the kinds, and the failure that ended reading, if one did.
struct AgentStateBeforePairing {
  std::vector<proto::AgentEvent> latest;
  std::exception_ptr error;
};

// Reads the agent pipe while the session waits for a viewer, until `paired` is notified, and
// returns the reader on a frame boundary. Pictures, audio and everything else no viewer needs
// later are dropped, so that nothing made before the pairing is ever queued for the viewer,
// and the agent is never held up by a full pipe (which would leave it with a backlog of old
// pictures). A read failure is kept in `state` and reading stops. Cancellable (the reader is
// then lost with the task).
boost::asio::awaitable<ipc::PipeReader> drain_agent_until_paired(ipc::PipeReader agent,
                                                                 std::shared_ptr<AgentStateBeforePairing> state,
                                                                 std::shared_ptr<runtime::Notify> paired);

struct AgentReaderInputs {
  ipc::PipeReader agent;  // the agent pipe's reading side, after the handshake
  VideoFanoutSender video_fanout;
  std::optional<FileOpOutSender> fileop_out;
  std::optional<pipe::AudioSinkSender> audio;  // none in a relay session: audio is discarded
  std::shared_ptr<host_engine::KeyframeCache> keyframe_cache;
  // Set for the agent held while the session waited for its viewer: what it said then is
  // published first, and a failure met then ends the reader at once with that failure.
  std::shared_ptr<AgentStateBeforePairing> before_pairing;
};

// Reads until an end:
//   success: the fan-out has no subscriber when an event is published, or the file-operation
//     or audio channel is closed when it is sent to (it waits for room in both);
//   throws Error: the pipe's read error ("early eof" at the end of the stream), "json decode:
//     {}", "binary frame too short: {} < header 9", and, for a length no agent writes (above
//     kAgentFrameMaxBytes), "frame too large: {} (raw len_buf=[..] ascii="..")" or "binary frame
//     too large: {}".
// A frame above the service's 16 MiB but within kAgentFrameMaxBytes is read past and dropped
// with WARN "agent_reader: skipping an agent frame above the service's limit" (`length`,
// `binary`), and reading goes on. Each decoded event logs DEBUG "agent → service read" with
// `count` (from 1), `kind` and, for frame, clipboard text and image, audio and download
// chunks, `body_size`. Video frames are dropped until the first keyframe (a viewer cannot
// start from a delta; the session asks the agent for a keyframe when it starts the reader).
// A keyframe is stored in the cache before it is published, and so are host and encoder
// info (a viewer needs both before its first picture). A
// file-operation event without a file-operation channel is dropped with WARN "file-op event
// with no fileop_out_tx wired; dropping"; audio without an audio channel silently.
// Run it as a task of its own; cancellable at every wait.
boost::asio::awaitable<void> agent_reader(AgentReaderInputs inputs);

}  // namespace brimvale::host_service::win::session
