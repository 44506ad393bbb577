#pragma once
// The relay session's two ends of the agent pipe: a reader that publishes the agent's events
// to the viewers' writers, and a writer that delivers commands to the agent in queue order.
// Each is run as a task of its own; each owns its pipe side.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "brimvale/host_engine/viewer_frames.hpp"
#include "brimvale/ipc/pipe_io.hpp"
#include "brimvale/proto/agent_command.hpp"
#include "brimvale/runtime/broadcast.hpp"
#include "brimvale/runtime/mpsc.hpp"

namespace brimvale::host_service::win::session {

// Reads the agent's frames until the pipe ends (logs INFO "pipe reader ended; agent gone" with
// the read's error and returns). Each event bound for viewers becomes one shared Agent item on
// `fanout` (dropped when no writer listens); a keyframe's item first replaces the cache's.
// File-operation events have no stream to go to yet: dropped with a DEBUG line.
boost::asio::awaitable<void> agent_link_reader(ipc::PipeReader reader,
                                               runtime::BroadcastSender<host_engine::SharedOutbound> fanout,
                                               std::shared_ptr<host_engine::KeyframeCache> keyframe_cache);

// Writes each command to the agent until every sender of `commands` is gone. After a failed
// write (WARN "agent_writer: pipe write failed (agent gone); clearing slot") it drops the
// commands that follow (DEBUG "agent_writer: no agent in slot, dropping message"). Never throws
// but for cancellation.
boost::asio::awaitable<void> agent_link_writer(runtime::MpscReceiver<proto::AgentBound> commands,
                                               ipc::PipeWriter writer);

}  // namespace brimvale::host_service::win::session
