// The agent pipe over its real socket: the handshake's answers, the capacity-1 hand-off in
// order, a gone session task, the session taken from the peer, the second owner of the name.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "brimvale/runtime/spawn.hpp"
#include "pipe_test_support.hpp"
#include "win/pipe/agent_pipe.hpp"

namespace brimvale::host_service::win::pipe {
namespace {

using namespace testing;
using ipc::kAgentPipeName;
using ipc::read_agent_frame;
using ipc::write_agent_bound;

std::string agent_hello(std::uint32_t version, std::uint32_t session) {
  return fmt::format(R"({{"kind":"agent","protocol_version":{},"session_id":{}}})", version, session);
}

std::string handshake_failed(std::string_view error) {
  return pipe_line("DEBUG", fmt::format("agent handshake failed; dropping connection error={}", error));
}

class AgentPipe : public PipeTest {
 protected:
  std::shared_ptr<TestPolicy> test_policy = std::make_shared<TestPolicy>();
  void SetUp() override {
    auto [tx, rx] = make_agent_channel();
    channel.emplace(std::move(rx));
    loop.emplace(runtime::spawn(executor(), agent_accept_loop(AgentPipeInputs{host.pipes(), std::move(tx), policy,
                                                                              handshake_timeout})));
  }

  // A client that has passed the handshake as an agent of `session`.
  PipeClient admitted_agent(std::uint32_t session) {
    PipeClient agent = connect(kAgentPipeName);
    agent.send_frame(agent_hello(5, session));
    EXPECT_EQ(agent.expect_frame(), R"({"kind":"ok"})");
    return agent;
  }

  std::optional<AgentConnection> take_agent() {
    return run([](AgentChannelReceiver& rx) -> asio::awaitable<std::optional<AgentConnection>> {
      co_return co_await rx.recv();
    }(*channel));
  }

  std::shared_ptr<PipePeerPolicy> policy = test_policy;
  std::chrono::steady_clock::duration handshake_timeout = kPipeHandshakeTimeout;
  std::optional<AgentChannelReceiver> channel;
  std::optional<runtime::JoinHandle<void>> loop;
};

TEST_F(AgentPipe, AnswersEveryHelloAndKeepsOnlyAgentsOfItsVersion) {
  ASSERT_TRUE(wait_for_line(logs, pipe_line("INFO", R"(agent accept loop started pipe="\\\\.\\pipe\\brimvale-host-agent")")));
  struct Case {
    std::string sent;  // a whole frame, or raw bytes
    std::optional<std::string> reply;
    std::string error;
  };
  const Case cases[] = {
      {frame(agent_hello(4, 1)), R"({"kind":"version_mismatch","service_version":5})",
       "agent protocol version mismatch (agent=4, service=5)"},
      {frame(agent_hello(6, 1)), R"({"kind":"version_mismatch","service_version":5})",
       "agent protocol version mismatch (agent=6, service=5)"},
      {frame(R"({"kind":"ui","protocol_version":5})"), R"({"kind":"rejected","reason":"agent pipe accepts Hello::Agent only"})",
       "UI hello on agent pipe"},
      {frame(R"({"kind":"Agent","protocol_version":5,"session_id":1})"), std::nullopt,
       "json decode: unknown variant `Agent`, expected `agent` or `ui` at line 1 column 15"},
      {"", std::nullopt, "early eof"},
  };
  for (const auto& c : cases) {
    PipeClient client = connect(kAgentPipeName);
    client.send_raw(c.sent);
    if (c.sent.empty()) client.close();
    if (c.reply) {
      EXPECT_EQ(client.expect_frame(), *c.reply);
    }
    if (!c.sent.empty()) {
      EXPECT_TRUE(client.ends_without_data()) << c.error;
    }
    EXPECT_TRUE(wait_for_line(logs, handshake_failed(c.error))) << c.error;
  }
  // None of them reached the session task.
  EXPECT_TRUE(std::holds_alternative<runtime::Empty>(channel->try_recv()));
}

TEST_F(AgentPipe, AdmittedAgentsAreHandedOverOneAtATimeInOrder) {
  PipeClient first = admitted_agent(1);
  ASSERT_TRUE(wait_for_line(logs, pipe_line("INFO", "agent handshake ok; handing off to session task session=1")));
  // The first hand-off never waits for room: it fills the channel.
  ASSERT_TRUE(eventually([&] { return channel->size() == 1; }));
  // The second is acknowledged too, and waits in its own task while the first fills the channel.
  PipeClient second = admitted_agent(2);
  ASSERT_TRUE(wait_for_line(logs, pipe_line("INFO", "agent handshake ok; handing off to session task session=2")));

  std::optional<AgentConnection> a = take_agent();
  std::optional<AgentConnection> b = take_agent();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->session_id, 1u);
  EXPECT_EQ(b->session_id, 2u);

  // Each connection carries its own agent's frames, both kinds, and takes commands.
  second.send_raw(length_word(0x8000'0000u | 10) + std::string("\0\0\0\0\0\0\0\x05\x01Z", 10));
  first.send_frame(R"({"kind":"heartbeat"})");
  EXPECT_EQ(run(read_agent_frame(b->reader)), proto::AgentEvent(proto::agent_event::Frame{5, true, {'Z'}}));
  EXPECT_EQ(run(read_agent_frame(a->reader)), proto::AgentEvent(proto::agent_event::Heartbeat{}));
  run(write_agent_bound(a->writer, proto::AgentBound(proto::agent_bound::Shutdown{})));
  EXPECT_EQ(first.expect_frame(), R"({"kind":"shutdown"})");

  // Dropping a connection closes its pipe.
  b.reset();
  EXPECT_TRUE(second.ends_without_data());
}

TEST_F(AgentPipe, TheSessionHandedOnIsTheOneThePolicyKnowsFromThePeer) {
  test_policy->agent_session = 9;
  PipeClient agent = admitted_agent(1);
  std::optional<AgentConnection> connection = take_agent();
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->session_id, 9u);
}

TEST_F(AgentPipe, APeerThePolicyRefusesIsRejected) {
  test_policy->agents_admitted = false;
  PipeClient agent = connect(kAgentPipeName);
  agent.send_frame(agent_hello(5, 1));
  EXPECT_EQ(agent.expect_frame(),
            R"({"kind":"rejected","reason":"agent pipe accepts only capture agents started by the service"})");
  EXPECT_TRUE(agent.ends_without_data());
  EXPECT_TRUE(wait_for_line(
      logs, handshake_failed(fmt::format("agent peer not admitted (pid={}, uid={}, claimed session=1)", ::getpid(),
                                         ::geteuid()))));
  EXPECT_TRUE(has_line(logs, pipe_line("WARN", fmt::format(R"(pipe peer refused pipe="\\\\.\\pipe\\brimvale-host-agent" uid={} pid={} claimed_session=1)",
                                                           ::geteuid(), ::getpid()))));
}

TEST_F(AgentPipe, WithTheSessionTaskGoneAnAgentIsAcknowledgedThenClosed) {
  channel.reset();
  PipeClient agent = admitted_agent(1);
  EXPECT_TRUE(agent.ends_without_data());
  EXPECT_TRUE(wait_for_line(logs, pipe_line("WARN", "session task dropped channel; agent connection closed")));
}

TEST_F(AgentPipe, ASilentClientHoldsOnlyItsOwnConnection) {
  PipeClient silent = connect(kAgentPipeName);
  PipeClient agent = admitted_agent(3);
  EXPECT_EQ(take_agent()->session_id, 3u);
  EXPECT_TRUE(silent.stays_quiet(20ms));
}

// A connection that never completes its handshake is closed once its time is up.
class AgentPipeShortHandshake : public AgentPipe {
 protected:
  AgentPipeShortHandshake() { handshake_timeout = 200ms; }
};

TEST_F(AgentPipeShortHandshake, AClientThatDoesNotFinishItsHelloIsClosedInTime) {
  PipeClient admitted = admitted_agent(1);
  std::optional<AgentConnection> held = take_agent();
  ASSERT_TRUE(held);
  for (const std::string& sent : {std::string(), length_word(40) + R"({"kind":"agent")"}) {
    PipeClient client = connect(kAgentPipeName);
    client.send_raw(sent);
    EXPECT_TRUE(client.ends_without_data()) << sent.size();
  }
  EXPECT_TRUE(wait_for_line(logs, handshake_failed("handshake not completed within 200 ms")));
  // The time-out is the handshake's only: an admitted agent is not closed by it.
  EXPECT_TRUE(admitted.stays_quiet(1ms));
}

TEST_F(AgentPipe, ConnectionsInTheirHandshakeAreBoundedPerAccountAndTheBurstLoggedOnce) {
  // Clients that begin a Hello and say no more; once their bytes are taken, each is counted.
  std::vector<PipeClient> silent;
  for (std::size_t i = 0; i < kPipeHandshakesPerAccountMax; ++i) {
    silent.push_back(connect(kAgentPipeName));
    silent.back().send_raw(length_word(40));
    silent.back().wait_drained();
  }
  // Every further one is closed unread, though it sends a whole Hello.
  for (int i = 0; i < 5; ++i) {
    PipeClient over = connect(kAgentPipeName);
    (void)child_send(over, frame(agent_hello(5, 1)));
    EXPECT_TRUE(over.ends_without_data()) << i;
  }
  const std::string bound_line =
      pipe_line("WARN", fmt::format(R"(too many pipe connections awaiting their handshake; refusing new ones pipe="\\\\.\\pipe\\brimvale-host-agent" uid={} account=8 total=8)",
                                    ::geteuid()));
  const auto lines = log_lines(logs);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), bound_line), 1);
  // Another account is not held up by this one's silent connections.
  if (::geteuid() == 0) {
    const auto [code, pid] = run_as(65534, [&] {
      try {
        PipeClient agent = PipeClient::connect(host.pipes(), kAgentPipeName);
        if (!child_send(agent, frame(agent_hello(5, 2)))) return 10;
        const auto ack = agent.read_frame();
        return ack && *ack == R"({"kind":"ok"})" ? 0 : 11;
      } catch (...) {
        return 12;
      }
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(take_agent()->session_id, 2u);
  }
  // A connection that ends frees its place.
  silent.front().close();
  ASSERT_TRUE(wait_for_line(logs, handshake_failed("early eof")));
  PipeClient next = admitted_agent(3);
  EXPECT_EQ(take_agent()->session_id, 3u);
}

// The real policy, with real accounts: every peer runs in session "c7", whose user is
// kSessionUser.
class AgentPipeAccounts : public AgentPipe {
 protected:
  static constexpr uid_t kSessionUser = 65534;
  static constexpr uid_t kOtherUser = 65533;
  AgentPipeAccounts() {
    policy = std::make_shared<HostPeerPolicy>(
        std::make_shared<StartedProcesses>(), [] { return std::optional<std::uint32_t>(); },
        [this](const PeerCredentials&) { return std::optional<std::uint32_t>(own_session); },
        [](std::uint32_t) { return std::optional<std::uint32_t>(kSessionUser); });
  }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another account";
    AgentPipe::SetUp();
  }
  const std::uint32_t own_session = platform::session_id_of_logind("c7").value();
};

// Exit codes of the child: 0 when the pipe was closed unanswered after `sent`, 1 when it
// answered `ok`, else the step that went wrong.
int agent_child(const platform::NamedPipes& pipes, const std::string& sent) {
  try {
    PipeClient agent = PipeClient::connect(pipes, kAgentPipeName);
    (void)child_send(agent, sent);  // a refused peer may find the pipe closed already
    const auto ack = agent.read_frame();
    if (!ack) return 0;
    return *ack == R"({"kind":"ok"})" ? 1 : 11;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "agent child: %s\n", describe(e).c_str());
    return 12;
  }
}

TEST_F(AgentPipeAccounts, AnotherAccountIsClosedBeforeAnythingIsRead) {
  // Neither a Hello claiming the session nor a length word just under the limit gets an
  // answer or a read: the pipe closes at once.
  const std::string sent[] = {frame(agent_hello(5, own_session)), length_word(ipc::kPipeFrameMaxBytes - 1) + "{"};
  for (const auto& bytes : sent) {
    const auto [code, pid] = run_as(kOtherUser, [&] { return agent_child(host.pipes(), bytes); });
    EXPECT_EQ(code, 0) << bytes.size();
    EXPECT_TRUE(wait_for_line(logs, pipe_line("WARN", fmt::format(R"(pipe peer refused pipe="\\\\.\\pipe\\brimvale-host-agent" uid={} pid={})",
                                                                  kOtherUser, pid))));
  }
  EXPECT_TRUE(std::holds_alternative<runtime::Empty>(channel->try_recv()));
}

TEST_F(AgentPipeAccounts, OnlyRootAndTheUserOfTheSessionAreAdmitted) {
  // The session's user is admitted in its own session, refused in another it claims.
  EXPECT_EQ(run_as(kSessionUser, [&] { return agent_child(host.pipes(), frame(agent_hello(5, own_session))); }).first, 1);
  EXPECT_EQ(take_agent()->session_id, own_session);
  EXPECT_EQ(run_as(kSessionUser, [&] { return agent_child(host.pipes(), frame(agent_hello(5, own_session + 1))); }).first,
            11);
  // Root is admitted too.
  PipeClient root = admitted_agent(own_session);
  EXPECT_EQ(take_agent()->session_id, own_session);
}

TEST_F(AgentPipe, ASecondOwnerOfTheNameFails) {
  PipeClient agent = admitted_agent(1);  // the first loop is up
  auto second = runtime::spawn(executor(), agent_accept_loop(AgentPipeInputs{host.pipes(), make_agent_channel().first, policy}));
  try {
    run(second.join());
    FAIL() << "a second loop took the name";
  } catch (const Error& e) {
    EXPECT_EQ(describe(e), R"(CreateNamedPipe(\\.\pipe\brimvale-host-agent): Permission denied (os error 13))");
  }
  // The first one goes on serving.
  PipeClient another = admitted_agent(2);
  // Both are handed on; which hand-off wins the one slot first is not ordered.
  std::vector<std::uint32_t> sessions{take_agent()->session_id, take_agent()->session_id};
  std::sort(sessions.begin(), sessions.end());
  EXPECT_EQ(sessions, (std::vector<std::uint32_t>{1, 2}));
}

}  // namespace
}  // namespace brimvale::host_service::win::pipe
