#pragma once
// A relay session under test: the code-session hub, the shutdown and status cells, and a
// capture agent played over a real local socket pair. The relay and the viewer are real QUIC
// peers on loopback (testing/relay).

#include <sys/socket.h>

#include <optional>
#include <regex>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "brimvale/base/error.hpp"
#include "brimvale/base/unique_fd.hpp"
#include "brimvale/ipc/pipe_io.hpp"
#include "brimvale/runtime/blocking_pool.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "brimvale/runtime/watch.hpp"
#include "brimvale/testing/relay.hpp"
#include "win/pipe/agent_pipe.hpp"
#include "win/session/code_session_hub.hpp"
#include "win/session/relay_session.hpp"

namespace brimvale::host_service::win::session::relay_session_test {

inline constexpr std::uint32_t kAgentSessionId = 7;

// Both ends of an agent pipe: the service's AgentConnection and the agent's own sides.
struct AgentPipePair {
  pipe::AgentConnection service;
  ipc::SharedPipe agent;
};

inline AgentPipePair make_agent_pipe_pair(const boost::asio::any_io_executor& ex) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw Error("socketpair failed");
  platform::PipeHandle service_end(ends[0]);
  platform::PipeHandle agent_end(ends[1]);
  auto service = ipc::make_shared_pipe(ex, std::move(service_end), platform::PeerCredentials{});
  auto agent = ipc::make_shared_pipe(ex, std::move(agent_end), platform::PeerCredentials{});
  return {pipe::AgentConnection{std::move(service.reader), std::move(service.writer), kAgentSessionId},
          std::move(agent)};
}

// The service's cells around one relay session, and the agent's end of its pipe.
struct RelaySessionRig {
  CodeSessionHub hub = new_code_session_hub();
  runtime::WatchSender<bool> shutdown_tx;
  runtime::WatchReceiver<bool> shutdown_rx;
  runtime::WatchSender<HostStatus> status_tx;
  pipe::AgentChannelSender agent_tx;
  pipe::AgentChannelReceiver agent_rx;
  runtime::BroadcastReceiver<CodeSessionEvent> events;
  std::optional<ipc::SharedPipe> agent;
  runtime::BlockingPool pool{2};
  std::shared_ptr<pipe::CurrentAudioSink> audio_sink = std::make_shared<pipe::CurrentAudioSink>();

  RelaySessionRig(runtime::WatchSender<bool> s_tx, runtime::WatchReceiver<bool> s_rx,
                  runtime::WatchSender<HostStatus> st_tx, std::pair<pipe::AgentChannelSender, pipe::AgentChannelReceiver> ch,
                  runtime::BroadcastReceiver<CodeSessionEvent> ev)
      : shutdown_tx(std::move(s_tx)), shutdown_rx(std::move(s_rx)), status_tx(std::move(st_tx)),
        agent_tx(std::move(ch.first)), agent_rx(std::move(ch.second)), events(std::move(ev)) {}

  static std::unique_ptr<RelaySessionRig> create() {
    auto [s_tx, s_rx] = runtime::watch_channel(false);
    // Nobody reads the status: the session must store it all the same.
    auto status = runtime::watch_channel(HostStatus{});
    CodeSessionHub hub = new_code_session_hub();
    auto rig = std::make_unique<RelaySessionRig>(std::move(s_tx), std::move(s_rx), std::move(status.first),
                                                 pipe::make_agent_channel(), hub.code_events.subscribe());
    rig->hub = std::move(hub);
    return rig;
  }

  // Arguments for the relay at `relay` with the agent pipe made on `ex`.
  RelaySessionArgs args(const boost::asio::any_io_executor& ex, const testing::TestRelay& relay,
                        std::string password = "pairpw42") {
    auto pair = make_agent_pipe_pair(ex);
    agent.emplace(std::move(pair.agent));
    return RelaySessionArgs{.relay_addr = "127.0.0.1:" + std::to_string(relay.endpoint().port()),
                            .relay_tls_fingerprint = relay.fingerprint_hex(),
                            .password = std::move(password),
                            .agent = std::move(pair.service)};
  }

  RelaySessionEnv env() {
    return RelaySessionEnv{.agent_channel = &agent_rx,
                           .shutdown = shutdown_rx,
                           .host_status = status_tx,
                           .code_events = hub.code_events,
                           .code_state = hub.code_state,
                           .computer_name = "DESK-7",
                           .host_fingerprint = std::string(64, 'f'),
                           .interfaces = [] { return std::vector<boost::asio::ip::address>{}; },
                           .blocking_pool = &pool,
                           .audio_sink = audio_sink,
                           // No dispatcher program here: its channel is closed from the start,
                           // so keyboard and mouse input goes to the agent.
                           .spawn_input_dispatcher = [](const boost::asio::any_io_executor&) {
                             return make_input_dispatcher_channel().first;
                           }};
  }

  // The next code-session event the hub sent.
  boost::asio::awaitable<CodeSessionEvent> next_event() {
    for (;;) {
      auto r = co_await events.recv();
      if (auto* e = std::get_if<0>(&r)) co_return std::move(*e);
      if (std::holds_alternative<runtime::Closed>(r)) throw Error("code events closed");
    }
  }
};

// The RegisterHost text with its (random) key replaced by KEY; `key_numbers` gets the count of
// numbers the key held.
inline std::string normalise_register_key(const std::string& json, std::size_t* key_numbers) {
  static const std::regex key(R"re("e2e_pubkey":\[([0-9,]*)\])re");
  std::smatch m;
  if (std::regex_search(json, m, key) && key_numbers) {
    const std::string numbers = m[1].str();
    *key_numbers = numbers.empty() ? 0 : static_cast<std::size_t>(std::count(numbers.begin(), numbers.end(), ',')) + 1;
  }
  return std::regex_replace(json, key, R"("e2e_pubkey":KEY)");
}

// A JSON array of the code's nine character codes.
inline std::string code_json(std::string_view digits) {
  std::string out = "[";
  for (std::size_t i = 0; i < digits.size(); ++i) out += (i ? "," : "") + std::to_string(static_cast<int>(digits[i]));
  return out + "]";
}

}  // namespace brimvale::host_service::win::session::relay_session_test
