#include "win/pipe/audio_pipe.hpp"

#include <exception>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "brimvale/logging/logging.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "win/pipe/accept_loop.hpp"
#include "brimvale/ipc/pipe_io.hpp"
#include "win/pipe/pipe_log.hpp"

namespace brimvale::host_service::win::pipe {

namespace asio = boost::asio;
using ipc::decode_pipe_json;
using ipc::kAudioPipeName;
using ipc::make_shared_pipe;
using ipc::read_pipe_frame;
using ipc::SharedPipe;

namespace {

// Offers one packet to the current sink; drops it when there is none, it is full or gone.
void offer(CurrentAudioSink& current, proto::agent_event::Audio& audio) {
  std::optional<AudioSinkSender> sink;
  {
    auto guard = current.lock();
    if (guard.poisoned() || !guard->has_value()) return;
    sink = **guard;  // never send while holding the slot
  }
  (void)sink->try_send(AudioPacket{audio.pts_us, std::move(audio.encoded)});
}

}  // namespace

asio::awaitable<void> forward_agent_audio(platform::PipeHandle connected, platform::PeerCredentials peer,
                                          std::shared_ptr<CurrentAudioSink> current_audio_sink,
                                          std::shared_ptr<PipePeerPolicy> peer_policy,
                                          std::shared_ptr<ConnectionBound> connections) {
  if (!peer_policy->audio_peer_allowed(peer)) {
    BV_LOG_WARN(kLogTarget, "pipe peer refused", log::field("pipe", kAudioPipeName), log::field("uid", peer.uid),
                log::field("pid", peer.pid));
    co_return;
  }
  std::shared_ptr<void> counted;  // for as long as the connection is open
  if (connections) {
    counted = connections->try_count(peer.uid);
    if (!counted) co_return;
  }
  const auto executor = co_await asio::this_coro::executor;
  std::optional<SharedPipe> pipe;
  try {
    pipe.emplace(make_shared_pipe(executor, std::move(connected), peer));
  } catch (const std::exception&) {
    co_return;
  }
  BV_LOG_INFO(kLogTarget, "audio pipe connected; forwarding Audio frames to current session sink");
  for (;;) {
    proto::AgentEvent event;
    try {
      const Bytes body = co_await read_pipe_frame(pipe->reader);
      event = decode_pipe_json<proto::AgentEvent>(body);
    } catch (const std::exception&) {
      co_return;  // the agent closed, or sent what is not an audio pipe frame: end silently
    }
    if (auto* audio = std::get_if<proto::agent_event::Audio>(&event)) offer(*current_audio_sink, *audio);
  }
}

asio::awaitable<void> audio_accept_loop(AudioPipeInputs inputs) {
  const auto executor = co_await asio::this_coro::executor;
  auto connections = std::make_shared<ConnectionBound>(kAudioPipeName, kAudioBoundLine,
                                                       ConnectionLimits{kAudioConnectionsPerAccountMax, std::nullopt});
  co_await run_accept_loop(inputs.pipes, kAudioPipeName, AcceptLoopTexts{"audio accept loop started", "audio pipe connect failed; retrying"},
                           [&](platform::PipeHandle connected, platform::PeerCredentials peer) {
                             runtime::spawn(executor, forward_agent_audio(std::move(connected), peer,
                                                                          inputs.current_audio_sink, inputs.peer_policy,
                                                                          connections));
                           });
}

}  // namespace brimvale::host_service::win::pipe
