#pragma once
// One relay session for the session benches: the service's real relay session, registered on the
// brokering relay, with a fake agent at the other end of a Unix socket pair and no dispatcher
// program (keyboard input goes to the agent). Shut down by finish().

#include <sys/socket.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "brimvale/base/error.hpp"
#include "brimvale/ipc/pipe_io.hpp"
#include "brimvale/runtime/blocking_pool.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "brimvale/runtime/watch.hpp"
#include "brimvale/testing/brokering_relay.hpp"
#include "win/pipe/agent_pipe.hpp"
#include "win/session/relay_session.hpp"

namespace brimvale::bench {

inline std::pair<ipc::SharedPipe, ipc::SharedPipe> socket_pair(const boost::asio::any_io_executor& ex) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw Error("socketpair failed");
  auto end = [&](int fd) { return ipc::make_shared_pipe(ex, platform::PipeHandle(fd), platform::PeerCredentials{}); };
  return {end(ends[0]), end(ends[1])};
}

class BenchRelaySession {
 public:
  // Starts the session on `relay` with `password`; `pool` outlives it.
  BenchRelaySession(const boost::asio::any_io_executor& ex, const testing::BrokeringRelay& relay,
                    std::string_view password, runtime::BlockingPool& pool)
      : BenchRelaySession(ex, relay, password, pool, socket_pair(ex)) {}

  // Shuts the session down and waits for its end.
  boost::asio::awaitable<void> finish() {
    shutdown_tx_.send(true);
    (void)co_await running_->join();
  }

  ipc::SharedPipe agent;  // the fake agent's end of the pipe

 private:
  BenchRelaySession(const boost::asio::any_io_executor& ex, const testing::BrokeringRelay& relay,
                    std::string_view password, runtime::BlockingPool& pool,
                    std::pair<ipc::SharedPipe, ipc::SharedPipe> ends)
      : agent(std::move(ends.second)) {
    namespace session = host_service::win::session;
    ipc::SharedPipe& service_end = ends.first;
    session::RelaySessionArgs args{.relay_addr = relay.address(),
                                   .relay_tls_fingerprint = relay.fingerprint_hex(),
                                   .password = std::string(password),
                                   .agent = host_service::win::pipe::AgentConnection{std::move(service_end.reader),
                                                                                     std::move(service_end.writer), 1}};
    session::RelaySessionEnv env{.agent_channel = &agents_.second,
                                 .shutdown = shutdown_tx_.subscribe(),
                                 .host_status = status_tx_,
                                 .code_events = hub_.code_events,
                                 .code_state = hub_.code_state,
                                 .host_fingerprint = std::string(64, 'f'),
                                 .interfaces = [] { return std::vector<boost::asio::ip::address>{}; },
                                 .blocking_pool = &pool,
                                 .spawn_input_dispatcher = [](const boost::asio::any_io_executor&) {
                                   return session::make_input_dispatcher_channel().first;
                                 }};
    running_.emplace(runtime::spawn(ex, session::run_relay_session(std::move(args), std::move(env))));
  }

  host_service::win::session::CodeSessionHub hub_ = host_service::win::session::new_code_session_hub();
  runtime::WatchSender<bool> shutdown_tx_ = runtime::watch_channel(false).first;
  runtime::WatchSender<host_service::win::session::HostStatus> status_tx_ =
      runtime::watch_channel(host_service::win::session::HostStatus{}).first;
  // No agent comes after the first: the channel stays open and empty.
  std::pair<host_service::win::pipe::AgentChannelSender, host_service::win::pipe::AgentChannelReceiver> agents_ =
      host_service::win::pipe::make_agent_channel();
  std::optional<runtime::JoinHandle<std::optional<proto::SessionCode>>> running_;
};

}  // namespace brimvale::bench
