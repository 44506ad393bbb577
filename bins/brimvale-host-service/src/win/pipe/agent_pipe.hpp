#pragma once
// The capture agent's pipe `\\.\pipe\brimvale-host-agent`: the accept loop and, per client,
// the handshake that admits a capture agent of protocol version 5 and hands the connection
// to the session task over `agent_channel` (capacity 1: at most one admitted connection
// waits in it; further ones wait, already acknowledged, in their own handshake tasks).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "brimvale/platform/named_pipe.hpp"
#include "brimvale/runtime/mpsc.hpp"
#include "win/pipe/peer_policy.hpp"
#include "brimvale/ipc/pipe_io.hpp"

namespace brimvale::host_service::win::pipe {

// One admitted agent. Owns the pipe instance: it stays open while either side is held.
// Read its frames with read_agent_frame, write commands with write_agent_bound.
struct AgentConnection {
  ipc::PipeReader reader;
  ipc::PipeWriter writer;
  // The Windows session the agent runs in, as the service knows it from the peer (equal to
  // the session its Hello claimed).
  std::uint32_t session_id = 0;
};

inline constexpr std::size_t kAgentChannelCapacity = 1;
using AgentChannelSender = runtime::MpscSender<AgentConnection>;
using AgentChannelReceiver = runtime::MpscReceiver<AgentConnection>;

// A new agent_channel of capacity kAgentChannelCapacity.
inline std::pair<AgentChannelSender, AgentChannelReceiver> make_agent_channel() {
  return runtime::mpsc_channel<AgentConnection>(kAgentChannelCapacity);
}

struct AgentPipeInputs {
  platform::NamedPipes pipes;  // the run folder the pipe is created in
  AgentChannelSender agent_channel;
  std::shared_ptr<PipePeerPolicy> peer_policy;
};

// Serves the agent pipe: logs "agent accept loop started" and starts one agent_handshake
// task per client. Throws Error "CreateNamedPipe(\\.\pipe\brimvale-host-agent): {}" when the
// pipe cannot be had. Its clone of the channel's sender goes when it ends.
boost::asio::awaitable<void> agent_accept_loop(AgentPipeInputs inputs);

// One client: reads its Hello, answers it (ok, version_mismatch or rejected), and hands an
// admitted agent on, waiting without limit for room in the channel. Logs DEBUG "agent
// handshake failed; dropping connection", INFO "agent handshake ok; handing off to session
// task" or WARN "session task dropped channel; agent connection closed". Never throws.
boost::asio::awaitable<void> agent_handshake(platform::PipeHandle connected, platform::PeerCredentials peer,
                                             AgentChannelSender agent_channel,
                                             std::shared_ptr<PipePeerPolicy> peer_policy);

}  // namespace brimvale::host_service::win::pipe
