#pragma once
// The paired phase of a relay session: serves the one paired viewer the agent's events and
// hands the viewer's input to the agent. A narrow first form, kept apart from the pairing so
// that the full set of session tasks can replace it.

#include <boost/asio/awaitable.hpp>

#include "brimvale/runtime/watch.hpp"
#include "brimvale/transport/e2e.hpp"
#include "brimvale/transport/quic.hpp"
#include "win/pipe/agent_pipe.hpp"
#include "win/session/code_session_hub.hpp"

namespace brimvale::host_service::win::session {

// Slots of the session's video fan-out; a writer further behind loses the oldest items.
inline constexpr std::size_t kVideoFanoutCapacity = 64;
// Commands waiting for the agent writer.
inline constexpr std::size_t kAgentBoundCapacity = 32;

struct PairedViewerSession {
  transport::BiStream primary;  // the primary relay stream of the paired viewer
  transport::E2eKeys keys;
  pipe::AgentConnection agent;
  runtime::WatchReceiver<bool> shutdown;
  runtime::WatchSender<HostStatus> host_status;
  bool allow_clipboard = false;
  bool allow_file_transfer = false;
};

// Runs the viewer's input reader, the agent writer, the viewer's relay writer and the agent
// reader, in that order, until the first of: shutdown, the writer or the input reader ends (the
// viewer is gone: host_status loses the viewer), the agent pipe ends, or the agent writer ends.
// Then stops and awaits the rest and returns. A task that ended with its own error is logged
// (INFO "forwarder loop ended"); one that was cancelled by anything but this session makes the
// error "<task> task join: <error>". Abandoning it stops every task it started.
boost::asio::awaitable<void> serve_paired_viewer(PairedViewerSession session);

}  // namespace brimvale::host_service::win::session
