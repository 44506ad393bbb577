#pragma once
// The service's three pipe servers, started together as one long-lived task of the service
// body:
//
//   PipeServerInputs inputs{...};
//   auto pipes = runtime::spawn(executor, run_pipe_servers(std::move(inputs)));
//   ...                 // at shutdown: pipes.abort() ends only its wait
//
// The accept loops and every connection are tasks of their own: aborting run_pipe_servers
// leaves them running until the runtime is shut down.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "win/pipe/agent_pipe.hpp"
#include "win/pipe/audio_pipe.hpp"
#include "win/pipe/peer_policy.hpp"
#include "win/pipe/ui_pipe.hpp"

namespace brimvale::host_service::win::pipe {

struct PipeServerInputs {
  // The run folder the three pipes are created in.
  platform::NamedPipes pipes;
  // state.json, for the desk app's configuration requests.
  std::shared_ptr<StateFile> state_file;
  // ui pipe: the host status, the hub's request slot, events sender, state cell and epoch
  // sender, the exchange that provisions with a token.
  runtime::WatchReceiver<session::HostStatus> host_status;
  session::CodeSessionHub hub;
  InstallExchangeFn install_exchange;
  // agent pipe: the sending side of agent_channel.
  AgentChannelSender agent_channel;
  // audio pipe: the relay session's current sink.
  std::shared_ptr<CurrentAudioSink> current_audio_sink;
  // Which peers each pipe serves.
  std::shared_ptr<PipePeerPolicy> peer_policy;
  // How long a ui or agent client has for its handshake (shorter in tests).
  std::chrono::steady_clock::duration handshake_timeout = kPipeHandshakeTimeout;
};

// Spawns agent_accept_loop, audio_accept_loop and ui_accept_loop (in that order), waits until
// all three have ended, then logs WARN "agent accept loop joined with error", "audio accept
// loop joined with error" and "ui accept loop joined with error" (in that order, field
// `error`) for each that ended with an error or was cancelled. Never throws.
boost::asio::awaitable<void> run_pipe_servers(PipeServerInputs inputs);

}  // namespace brimvale::host_service::win::pipe
