#pragma once
// The viewer's input in the relay session's first form: the engine's relay reader opens the
// viewer's frames and this consumer of its queue hands keyboard and mouse input to the agent.

#include <boost/asio/awaitable.hpp>

#include "brimvale/proto/agent_command.hpp"
#include "brimvale/runtime/mpsc.hpp"
#include "brimvale/runtime/oneshot.hpp"
#include "brimvale/transport/e2e.hpp"
#include "brimvale/transport/quic.hpp"

namespace brimvale::host_service::win::session {

// Starts relay_reader as a task of its own and takes its events in order: keyboard and mouse
// input goes to the agent as inject_input (waiting for room); every other event is dropped
// with a DEBUG line. When the reader's queue has closed and been drained, ends with the
// reader's result (rethrows its error). Cancelling it stops the reader too.
boost::asio::awaitable<void> serve_viewer_input(transport::ChannelCipher cipher,
                                                runtime::OneshotReceiver<transport::RecvStream> direct_recv,
                                                transport::RecvStream relay_stream,
                                                runtime::MpscSender<proto::AgentBound> agent_bound);

}  // namespace brimvale::host_service::win::session
