// The three pipe servers under many hostile connections, with real accounts: the service's
// memory and descriptors stay bounded, whatever the connections announce or withhold.

#include <gtest/gtest.h>

#include <array>
#include <string_view>
#include <vector>

#include "ui_pipe_support.hpp"
#include "win/pipe/pipe_servers.hpp"

namespace brimvale::host_service::win::pipe {
namespace {

using namespace testing;
using ipc::kAgentPipeName;
using ipc::kAudioPipeName;
using ipc::kUiPipeName;

constexpr std::size_t kHostileConnections = 500;
// Whole bodies taken on the announcement alone would be hundreds of times this.
constexpr std::size_t kResidentGrowthLimitKib = 48 * 1024;
// Descriptors the runtime may open on its own meanwhile (timers, wake-ups).
constexpr std::size_t kDescriptorSlack = 4;

class PipeStress : public UiPipeTest {
 protected:
  static constexpr uid_t kConsoleUser = 65534;
  static constexpr uid_t kOtherUser = 65533;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another account";
    auto real_policy = std::make_shared<HostPeerPolicy>(
        std::make_shared<StartedProcesses>(), [] { return std::optional<std::uint32_t>(kConsoleUser); },
        audit_session_of, [](std::uint32_t) { return std::optional<std::uint32_t>(kConsoleUser); });
    auto [agents_tx, agents_rx] = make_agent_channel();
    agents.emplace(std::move(agents_rx));
    servers.emplace(runtime::spawn(
        executor(), run_pipe_servers(PipeServerInputs{host.pipes(), state, status.second, hub, exchange->function(),
                                                      std::move(agents_tx), sink, real_policy, 300ms})));
    // Every pipe is up before the counts are taken.
    PipeClient desk = desk_app();
    PipeClient agent = connect(kAgentPipeName);
    PipeClient audio = connect(kAudioPipeName);
  }

  // In a child process as `uid`: opens kHostileConnections connections over the three pipes,
  // sends `sent` on each, then waits until the service has closed every one. Its exit code:
  // 0 when all were closed, else the step that went wrong.
  int flood_as(uid_t uid, const std::string& sent) {
    return run_as(uid, [&] {
             try {
               const std::array<std::string_view, 3> names{kUiPipeName, kAgentPipeName, kAudioPipeName};
               std::vector<PipeClient> clients;
               clients.reserve(kHostileConnections);
               for (std::size_t i = 0; i < kHostileConnections; ++i) {
                 clients.push_back(PipeClient::connect(host.pipes(), names[i % names.size()]));
                 if (!sent.empty()) (void)child_send(clients.back(), sent);
               }
               const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
               for (auto& client : clients) {
                 const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                     deadline - std::chrono::steady_clock::now());
                 if (!client.ends_without_data(std::max(left, std::chrono::milliseconds(1)))) return 20;
               }
               return 0;
             } catch (...) {
               return 30;
             }
           }).first;
  }

  std::shared_ptr<CurrentAudioSink> sink = std::make_shared<CurrentAudioSink>();
  std::optional<AgentChannelReceiver> agents;
  std::optional<runtime::JoinHandle<void>> servers;
};

TEST_F(PipeStress, HostileConnectionsLeaveMemoryAndDescriptorsBounded) {
  const std::size_t fds_before = open_fds();
  const std::size_t peak_before = peak_resident_kib();

  // An account the pipes do not serve announces bodies just under the limit: every
  // connection is closed before anything is read from it.
  EXPECT_EQ(flood_as(kOtherUser, length_word(ipc::kPipeFrameMaxBytes - 1) + "{"), 0);
  // An account they serve (the console user) connects and says nothing: the bound closes
  // most at once, the handshake time-out the rest (the audio pipe does not serve it).
  EXPECT_EQ(flood_as(kConsoleUser, ""), 0);
  // Root, the same.
  EXPECT_EQ(flood_as(0, ""), 0);

  EXPECT_LT(peak_resident_kib() - peak_before, kResidentGrowthLimitKib);
  EXPECT_TRUE(eventually([&] { return open_fds() <= fds_before + kDescriptorSlack; }))
      << open_fds() << " descriptors open, " << fds_before << " before";

  // And the service still answers root.
  PipeClient desk = desk_app();
  EXPECT_EQ(ask(desk, R"({"kind":"ping"})"), R"({"kind":"pong"})");
}

}  // namespace
}  // namespace brimvale::host_service::win::pipe
