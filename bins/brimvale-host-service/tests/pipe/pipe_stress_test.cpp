// The three pipe servers under many hostile connections, with real accounts: the service's
// memory and descriptors stay bounded, whatever the connections announce or withhold.

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <array>
#include <optional>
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
  static constexpr std::uint32_t kConsoleSession = 2;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another account";
    auto real_policy = std::make_shared<HostPeerPolicy>(
        std::make_shared<StartedProcesses>(), [] { return std::optional<std::uint32_t>(kConsoleUser); },
        [](const PeerCredentials&) { return std::optional<std::uint32_t>(kConsoleSession); },
        [](std::uint32_t) { return std::optional<std::uint32_t>(kConsoleUser); });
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

// A desk-app account the service serves, run as a child process, that opens
// kHostileConnections ui connections, passes the handshake on every one it can and holds them
// open; on the test's word it then sends an unfinished frame of the largest size on each.
// Each step is reported back (the connections that passed, then that the frames went out)
// and the child holds everything open until the object goes.
class AdmittedFlood {
 public:
  AdmittedFlood(uid_t uid, const platform::NamedPipes& pipes, std::size_t body_bytes) {
    int report[2];
    int go[2];
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) return;
    report_ = platform::PipeHandle(report[0]);
    go_ = platform::PipeHandle(go[1]);
    platform::PipeHandle child_report(report[1]);
    platform::PipeHandle child_go(go[0]);
    pid_ = ::fork();
    if (pid_ == 0) {
      // The parent's ends go, or the child would never see the parent let go.
      report_ = platform::PipeHandle();
      go_ = platform::PipeHandle();
      if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(90);
      ::_exit(run_child(pipes, body_bytes, child_report.get(), child_go.get()));
    }
  }
  ~AdmittedFlood() {
    go_ = platform::PipeHandle();  // the child lets everything go and ends
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  AdmittedFlood(const AdmittedFlood&) = delete;
  AdmittedFlood& operator=(const AdmittedFlood&) = delete;

  // The child's next report: the connections that passed their handshake, then the frames sent;
  // nullopt when the child ended first.
  std::optional<std::size_t> next_report() {
    std::size_t value = 0;
    pollfd p{report_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWaitLimit * 3).count())) != 1) return std::nullopt;
    if (::read(report_.get(), &value, sizeof value) != static_cast<ssize_t>(sizeof value)) return std::nullopt;
    return value;
  }
  void send_frames() { (void)!::write(go_.get(), "g", 1); }

 private:
  static int run_child(const platform::NamedPipes& pipes, std::size_t body_bytes, int report, int go) {
    try {
      std::vector<PipeClient> clients;
      clients.reserve(kHostileConnections);
      for (std::size_t i = 0; i < kHostileConnections; ++i) {
        clients.push_back(PipeClient::connect(pipes, kUiPipeName));
        (void)child_send(clients.back(), frame(R"({"kind":"ui","protocol_version":5})"));
      }
      // The answer "ok" (a frame of 13 bytes) or the end of the pipe, on each.
      std::vector<PipeClient*> admitted;
      for (auto& client : clients) {
        pollfd p{client.fd(), POLLIN, 0};
        if (::poll(&p, 1, 10'000) != 1) return 20;
        char ack[4 + 13];
        if (::recv(client.fd(), ack, sizeof ack, MSG_WAITALL) == static_cast<ssize_t>(sizeof ack)) {
          admitted.push_back(&client);
        }
      }
      std::size_t count = admitted.size();
      if (::write(report, &count, sizeof count) != static_cast<ssize_t>(sizeof count)) return 21;
      char word = 0;
      if (::read(go, &word, 1) != 1) return 0;  // told to stop here
      const std::string body(body_bytes, ' ');
      for (PipeClient* client : admitted) {
        // The service may close it at any point: the rest is simply not sent.
        (void)child_send(*client, length_word(ipc::kPipeFrameMaxBytes) + body);
      }
      if (::write(report, &count, sizeof count) != static_cast<ssize_t>(sizeof count)) return 22;
      while (::read(go, &word, 1) > 0) {
      }
      return 0;
    } catch (...) {
      return 30;
    }
  }

  pid_t pid_ = -1;
  platform::PipeHandle report_;
  platform::PipeHandle go_;
};

// Connections of an account the service serves, past their handshake: their number is bounded
// (the rest are closed, the burst logged once) and so is what their unfinished frames hold,
// so the service's descriptors and memory stay bounded and root is still served.
TEST_F(PipeStress, AdmittedConnectionsAreBoundedInNumberAndInWhatTheirFramesHold) {
  // Up to the per-account byte bound would fit a few of these; the rest pass it.
  constexpr std::size_t kBodyBytes = 6 * 1024 * 1024;
  const std::size_t fds_before = open_fds();
  const std::size_t peak_before = peak_resident_kib();

  AdmittedFlood flood(kConsoleUser, host.pipes(), kBodyBytes);
  const auto admitted = flood.next_report();
  ASSERT_TRUE(admitted.has_value());
  EXPECT_LE(*admitted, kUiConnectionsPerAccountMax);
  // Each open connection holds two descriptors of the service.
  ASSERT_TRUE(eventually([&] { return open_fds() <= fds_before + 2 * kUiConnectionsPerAccountMax + kDescriptorSlack; }))
      << open_fds() << " descriptors open, " << fds_before << " before";
  // Logged once for the burst (root's own connection may still be counted in the total).
  const std::string bound_line =
      pipe_line("WARN", fmt::format(R"(too many open ui pipe connections; refusing new ones pipe="\\\\.\\pipe\\brimvale-host-ui" uid={} account={} total=)",
                                    kConsoleUser, kUiConnectionsPerAccountMax));
  const auto bound_lines = [&] {
    const auto lines = log_lines(logs);
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(bound_line); });
  };
  EXPECT_TRUE(eventually([&] { return bound_lines() >= 1; }));
  EXPECT_EQ(bound_lines(), 1);

  flood.send_frames();
  ASSERT_TRUE(flood.next_report().has_value());
  EXPECT_TRUE(wait_for_line(logs, pipe_line("DEBUG", R"(ui read ended error=frame too large: 16777216 (raw len_buf=[01, 00, 00, 00] ascii="...."))")));
  EXPECT_LT(peak_resident_kib() - peak_before, kUiFrameBytesPerAccountMax / 1024 + kResidentGrowthLimitKib)
      << "KiB more at the peak";
  EXPECT_LE(open_fds(), fds_before + 2 * kUiConnectionsPerAccountMax + kDescriptorSlack);

  // Root is still served, with a frame of its own.
  PipeClient desk = desk_app();
  EXPECT_EQ(ask(desk, R"({"kind":"ping"})"), R"({"kind":"pong"})");
}

}  // namespace
}  // namespace brimvale::host_service::win::pipe
