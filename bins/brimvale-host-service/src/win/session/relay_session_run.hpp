#pragma once
// The paired phase of a relay session: serves the one paired viewer the agent's events and
// hands the viewer's input to the agent. A narrow first form, kept apart from the pairing so
// that the full set of session tasks can replace it.

#include <boost/asio/awaitable.hpp>

#include "brimvale/runtime/watch.hpp"
#include "brimvale/transport/e2e.hpp"
#include "brimvale/transport/quic.hpp"
#include "win/pipe/agent_pipe.hpp"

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
  bool allow_clipboard = false;
  bool allow_file_transfer = false;
};

// Runs the viewer's writer and reader and the agent's reader and writer until the first of:
// the writer ends (the viewer is gone), the input reader ends, the agent pipe ends, or
// shutdown. Then cancels the rest and returns, or throws the error that ended it.
boost::asio::awaitable<void> serve_paired_viewer(PairedViewerSession session);

}  // namespace brimvale::host_service::win::session
