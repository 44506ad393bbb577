// The three servers started together: each pipe answers, and a second copy of the service
// finds every name taken and reports its three loops in order once all have ended.

#include <gtest/gtest.h>

#include "ui_pipe_support.hpp"
#include "win/pipe/pipe_servers.hpp"

namespace brimvale::host_service::win::pipe {
namespace {

using namespace testing;
using ipc::kAgentPipeName;
using ipc::kAudioPipeName;

class PipeServers : public UiPipeTest {
 protected:
  PipeServerInputs inputs(AgentChannelSender agents) {
    return PipeServerInputs{host.pipes(), state, status.second, hub, exchange->function(), std::move(agents), sink,
                            policy};
  }
  std::shared_ptr<CurrentAudioSink> sink = std::make_shared<CurrentAudioSink>();
};

TEST_F(PipeServers, ServeAllThreePipesAndASecondCopyFindsThemTaken) {
  auto [agents_tx, agents_rx] = make_agent_channel();
  auto servers = runtime::spawn(executor(), run_pipe_servers(inputs(agents_tx)));

  PipeClient desk = desk_app();
  EXPECT_EQ(ask(desk, R"({"kind":"ping"})"), R"({"kind":"pong"})");
  PipeClient agent = connect(kAgentPipeName);
  agent.send_frame(R"({"kind":"agent","protocol_version":5,"session_id":2})");
  EXPECT_EQ(agent.expect_frame(), R"({"kind":"ok"})");
  PipeClient audio = connect(kAudioPipeName);
  EXPECT_TRUE(wait_for_line(logs, pipe_line("INFO", "audio pipe connected; forwarding Audio frames to current session sink")));
  // The ui loop's event sender reaches connected desk apps.
  EXPECT_EQ(hub.code_events.receiver_count(), 1u);

  auto second = runtime::spawn(executor(), run_pipe_servers(inputs(make_agent_channel().first)));
  run(second.join());  // all three of its loops ended at once
  const auto lines = log_lines(logs);
  std::vector<std::string> joined;
  for (const auto& line : lines) {
    if (line.find("accept loop joined with error") != std::string::npos) joined.push_back(line);
  }
  EXPECT_EQ(joined,
            (std::vector<std::string>{
                pipe_line("WARN", R"(agent accept loop joined with error error=CreateNamedPipe(\\.\pipe\brimvale-host-agent): Permission denied (os error 13))"),
                pipe_line("WARN", R"(audio accept loop joined with error error=CreateNamedPipe(\\.\pipe\brimvale-host-agent-audio): Permission denied (os error 13))"),
                pipe_line("WARN", R"(ui accept loop joined with error error=CreateNamedPipe(\\.\pipe\brimvale-host-ui): Permission denied (os error 13))"),
            }));

  // Aborting the first one ends only its wait: the loops and connections go on.
  servers.abort();
  EXPECT_THROW(run(servers.join()), boost::system::system_error);
  EXPECT_EQ(ask(desk, R"({"kind":"ping"})"), R"({"kind":"pong"})");
  PipeClient later = desk_app();
  EXPECT_EQ(ask(later, R"({"kind":"ping"})"), R"({"kind":"pong"})");
  EXPECT_EQ(run([](AgentChannelReceiver& rx) -> asio::awaitable<std::uint32_t> {
              co_return (co_await rx.recv())->session_id;
            }(agents_rx)),
            2u);
}

}  // namespace
}  // namespace brimvale::host_service::win::pipe
