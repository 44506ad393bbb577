#pragma once
// The capture agent's audio pipe `\\.\pipe\brimvale-host-agent-audio`: no handshake, data
// from the agent only. Each connection reads `audio` events and offers every packet, without
// ever waiting, to the audio sink of the relay session running at that moment; with no sink,
// or a full one, the packet is dropped. The service never writes on this pipe.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "brimvale/base/bytes.hpp"
#include "brimvale/platform/named_pipe.hpp"
#include "brimvale/runtime/mpsc.hpp"
#include "win/pipe/connection_bound.hpp"
#include "win/pipe/peer_policy.hpp"
#include "win/session/code_session_hub.hpp"

namespace brimvale::host_service::win::pipe {

// One encoded audio packet on its way to the relay session.
struct AudioPacket {
  std::uint64_t pts_us = 0;
  Bytes encoded;
};

// The relay session's audio_sink holds this many packets not yet taken.
inline constexpr std::size_t kAudioSinkCapacity = 64;
using AudioSinkSender = runtime::MpscSender<AudioPacket>;

// current_audio_sink: the sending side of the running relay session's audio_sink, or nothing.
// The relay session fills it when it starts and empties it when it ends (it is the only
// writer); the audio connections only read it, one short lock per packet.
using CurrentAudioSink = session::PoisonableMutex<std::optional<AudioSinkSender>>;

struct AudioPipeInputs {
  platform::NamedPipes pipes;  // the run folder the pipe is created in
  std::shared_ptr<CurrentAudioSink> current_audio_sink;
  std::shared_ptr<PipePeerPolicy> peer_policy;
};

// Serves the audio pipe: logs "audio accept loop started" and starts one forward_agent_audio
// task per client, with the pipe's bound of kAudioConnectionsPerAccountMax open connections
// per account. Throws Error "CreateNamedPipe(\\.\pipe\brimvale-host-agent-audio): {}" when the
// pipe cannot be had.
boost::asio::awaitable<void> audio_accept_loop(AudioPipeInputs inputs);

// One client: closes it unread when the policy does not take it (WARN "pipe peer refused") or
// when `connections` is at its bound for the peer's account (closed silently; the bound logs
// the burst); else logs INFO "audio pipe connected; forwarding Audio frames to current session
// sink", then forwards packets until the pipe ends or a frame cannot be read or decoded (the
// end is silent). There is no time-out: an agent may stay silent here for its whole life.
// Other events are ignored. Never throws, never waits for the sink.
boost::asio::awaitable<void> forward_agent_audio(platform::PipeHandle connected, platform::PeerCredentials peer,
                                                 std::shared_ptr<CurrentAudioSink> current_audio_sink,
                                                 std::shared_ptr<PipePeerPolicy> peer_policy,
                                                 std::shared_ptr<ConnectionBound> connections = nullptr);

}  // namespace brimvale::host_service::win::pipe
