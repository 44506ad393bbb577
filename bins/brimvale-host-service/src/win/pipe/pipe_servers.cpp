#include "win/pipe/pipe_servers.hpp"

#include <array>
#include <exception>
#include <string_view>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "brimvale/logging/logging.hpp"
#include "brimvale/runtime/failure_of.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "win/pipe/pipe_log.hpp"

namespace brimvale::host_service::win::pipe {

namespace asio = boost::asio;

asio::awaitable<void> run_pipe_servers(PipeServerInputs inputs) {
  const auto executor = co_await asio::this_coro::executor;
  // Everything is moved into the loops: a loop that ends releases what it was given (the
  // agent loop its channel sender, the ui loop its event sender).
  UiPipeInputs ui{inputs.pipes,
                  UiPipeHandles{std::move(inputs.state_file), std::move(inputs.host_status), std::move(inputs.hub.code_request),
                                std::move(inputs.hub.code_state), std::move(inputs.hub.cancel_epoch),
                                inputs.peer_policy, std::move(inputs.install_exchange), inputs.handshake_timeout},
                  std::move(inputs.hub.code_events)};
  auto agent = runtime::spawn(executor, agent_accept_loop(AgentPipeInputs{inputs.pipes, std::move(inputs.agent_channel),
                                                                     inputs.peer_policy, inputs.handshake_timeout}));
  auto audio = runtime::spawn(
      executor, audio_accept_loop(AudioPipeInputs{inputs.pipes, std::move(inputs.current_audio_sink), inputs.peer_policy}));
  auto ui_loop = runtime::spawn(executor, ui_accept_loop(std::move(ui)));

  // Each join waits for its loop; one loop's end does not end the wait for the others.
  const std::array<std::pair<std::string_view, std::exception_ptr>, 3> ends{{
      {"agent accept loop joined with error", co_await runtime::failure_of(agent.join())},
      {"audio accept loop joined with error", co_await runtime::failure_of(audio.join())},
      {"ui accept loop joined with error", co_await runtime::failure_of(ui_loop.join())},
  }};
  for (const auto& [line, error] : ends) {
    if (error) BV_LOG_WARN(kLogTarget, line, log::error_field("error", error));
  }
}

}  // namespace brimvale::host_service::win::pipe
