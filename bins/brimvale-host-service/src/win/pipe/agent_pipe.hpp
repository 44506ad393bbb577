#pragma once
// The capture agent's pipe `\\.\pipe\brimvale-host-agent`: the accept loop and, per client,
// the handshake that admits a capture agent of protocol version 5 and hands the connection
// to the session task over `agent_channel` (capacity 1: at most one admitted connection
// waits in it; further ones wait, already acknowledged, in their own handshake tasks).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "brimvale/platform/named_pipe.hpp"
#include "brimvale/runtime/mpsc.hpp"
#include "brimvale/ipc/pipe_io.hpp"
#include "win/pipe/connection_bound.hpp"
#include "win/pipe/peer_policy.hpp"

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
  // How long a client has for its Hello and the answer (shorter in tests).
  std::chrono::steady_clock::duration handshake_timeout = kPipeHandshakeTimeout;
};

// Serves the agent pipe: logs "agent accept loop started" and starts one agent_handshake
// task per client, with the pipe's bound of kPipeHandshakesPerAccountMax and
// kPipeHandshakesTotalMax connections in their handshake. Throws Error
// "CreateNamedPipe(\\.\pipe\brimvale-host-agent): {}" when the pipe cannot be had. Its clone of
// the channel's sender goes when it ends.
boost::asio::awaitable<void> agent_accept_loop(AgentPipeInputs inputs);

// One client: closes it unread when the policy does not take its account (WARN "pipe peer
// refused") or when `handshakes` is at its bound (closed silently; the bound logs the burst),
// else reads its Hello (at most ipc::kHelloMaxBytes), answers it (ok, version_mismatch or
// rejected) within `handshake_timeout`, and hands an admitted agent on, waiting without limit
// for room in the channel. Logs DEBUG "agent handshake failed; dropping connection" (a
// handshake past its time-out with error "handshake not completed within {} ms"), INFO "agent
// handshake ok; handing off to session task" or WARN "session task dropped channel; agent
// connection closed". Never throws.
boost::asio::awaitable<void> agent_handshake(platform::PipeHandle connected, platform::PeerCredentials peer,
                                             AgentChannelSender agent_channel,
                                             std::shared_ptr<PipePeerPolicy> peer_policy,
                                             std::shared_ptr<ConnectionBound> handshakes = nullptr,
                                             std::chrono::steady_clock::duration handshake_timeout = kPipeHandshakeTimeout);

}  // namespace brimvale::host_service::win::pipe
