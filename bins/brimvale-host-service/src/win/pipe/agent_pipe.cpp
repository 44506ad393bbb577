#include "win/pipe/agent_pipe.hpp"

#include <exception>
#include <optional>
#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "brimvale/logging/logging.hpp"
#include "brimvale/runtime/failure_of.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "win/pipe/accept_loop.hpp"
#include "win/pipe/pipe_log.hpp"

namespace brimvale::host_service::win::pipe {

namespace asio = boost::asio;
using ipc::kAgentPipeName;
using ipc::make_shared_pipe;
using ipc::read_hello;
using ipc::SharedPipe;
using ipc::write_hello_ack;

namespace {

constexpr std::string_view kAgentNotAdmitted = "agent pipe accepts only capture agents started by the service";

// The handshake up to the acknowledgement: the connection to hand on, or an exception.
// The connection's place among those in their handshake is given up once the Hello is
// decided, before the answer goes out (so a client that has its answer finds the place free).
asio::awaitable<AgentConnection> admit(SharedPipe pipe, const platform::PeerCredentials& peer,
                                       PipePeerPolicy& policy, std::shared_ptr<void>& in_handshake) {
  const proto::Hello hello = co_await read_hello(pipe.reader);
  proto::HelloDecision decision = proto::decide_hello(proto::LocalPipe::Agent, hello);

  std::optional<PipePeerPolicy::AgentAdmission> admission;
  if (decision.accepted()) {
    const std::uint32_t claimed = std::get<proto::hello::Agent>(hello).session_id;
    admission = policy.admit_agent(peer, claimed);
    if (!admission) {
      BV_LOG_WARN(kLogTarget, "pipe peer refused", log::field("pipe", kAgentPipeName), log::field("uid", peer.uid),
                  log::field("pid", peer.pid), log::field("claimed_session", claimed));
      decision.reply = proto::hello_ack::Rejected{std::string(kAgentNotAdmitted)};
      decision.error = fmt::format("agent peer not admitted (pid={}, uid={}, claimed session={})", peer.pid,
                                   peer.uid, claimed);
    }
  }

  in_handshake.reset();
  if (!decision.accepted()) {
    // The refusal is the outcome whether or not its acknowledgement could be written.
    try {
      co_await write_hello_ack(pipe.writer, decision.reply);
    } catch (const std::exception&) {
    }
    throw Error(decision.error.value_or("agent handshake refused"));
  }
  co_await write_hello_ack(pipe.writer, decision.reply);
  pipe.reader.keep_while_open(std::move(admission->token));
  co_return AgentConnection{std::move(pipe.reader), std::move(pipe.writer), admission->session_id};
}

// The handshake of a connected handle, from taking it over to the acknowledgement, within
// `timeout`.
asio::awaitable<AgentConnection> admit_connected(platform::PipeHandle connected, platform::PeerCredentials peer,
                                                 std::shared_ptr<PipePeerPolicy> policy,
                                                 std::chrono::steady_clock::duration timeout,
                                                 std::shared_ptr<void>& in_handshake) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  SharedPipe pipe = make_shared_pipe(executor, std::move(connected), peer);
  asio::steady_timer deadline(executor, timeout);
  // The handshake's own failure comes back as a value: the select would wrap it.
  auto outcome = co_await (runtime::attempt(admit(std::move(pipe), peer, *policy, in_handshake)) ||
                           deadline.async_wait(asio::use_awaitable));
  if (outcome.index() != 0) throw Error(handshake_timeout_text(timeout));
  auto& admitted = std::get<0>(outcome);
  if (!admitted) std::rethrow_exception(admitted.error);
  co_return std::move(*admitted.value);
}

}  // namespace

asio::awaitable<void> agent_handshake(platform::PipeHandle connected, platform::PeerCredentials peer,
                                      AgentChannelSender agent_channel, std::shared_ptr<PipePeerPolicy> peer_policy,
                                      std::shared_ptr<ConnectionBound> handshakes,
                                      std::chrono::steady_clock::duration handshake_timeout) {
  // Nothing is read from an account that may not be an agent.
  if (!peer_policy->agent_peer_allowed(peer)) {
    BV_LOG_WARN(kLogTarget, "pipe peer refused", log::field("pipe", kAgentPipeName), log::field("uid", peer.uid),
                log::field("pid", peer.pid));
    co_return;
  }
  std::shared_ptr<void> in_handshake;
  if (handshakes) {
    in_handshake = handshakes->try_count(peer.uid);
    if (!in_handshake) co_return;
  }
  auto admitted = co_await runtime::attempt(
      admit_connected(std::move(connected), peer, std::move(peer_policy), handshake_timeout, in_handshake));
  in_handshake.reset();
  if (!admitted) {
    BV_LOG_DEBUG(kLogTarget, "agent handshake failed; dropping connection", log::error_field("error", admitted.error));
    co_return;
  }
  std::optional<AgentConnection>& connection = admitted.value;
  BV_LOG_INFO(kLogTarget, "agent handshake ok; handing off to session task", log::field("session", connection->session_id));
  if (!co_await agent_channel.send(std::move(*connection))) {
    BV_LOG_WARN(kLogTarget, "session task dropped channel; agent connection closed");
  }
}

asio::awaitable<void> agent_accept_loop(AgentPipeInputs inputs) {
  const auto executor = co_await asio::this_coro::executor;
  auto handshakes = std::make_shared<ConnectionBound>(
      kAgentPipeName, kHandshakeBoundLine, ConnectionLimits{kPipeHandshakesPerAccountMax, kPipeHandshakesTotalMax});
  co_await run_accept_loop(inputs.pipes, kAgentPipeName, AcceptLoopTexts{"agent accept loop started", "agent pipe connect failed; retrying"},
                           [&](platform::PipeHandle connected, platform::PeerCredentials peer) {
                             runtime::spawn(executor, agent_handshake(std::move(connected), peer, inputs.agent_channel,
                                                                      inputs.peer_policy, handshakes,
                                                                      inputs.handshake_timeout));
                           });
}

}  // namespace brimvale::host_service::win::pipe
