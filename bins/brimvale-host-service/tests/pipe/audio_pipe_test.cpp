// The audio pipe over its real socket: packets go to whatever sink is current when they
// arrive, are dropped with no sink or a full one, and never stall the pipe.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "brimvale/base/base64.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "pipe_test_support.hpp"
#include "win/pipe/audio_pipe.hpp"

namespace brimvale::host_service::win::pipe {
namespace {

using namespace testing;
using ipc::kAudioPipeName;

std::string audio_event(std::uint64_t pts, std::string_view bytes) {
  return fmt::format(R"({{"kind":"audio","pts_us":{},"encoded":"{}"}})", pts,
                     base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
}

class AudioPipe : public PipeTest {
 protected:
  void SetUp() override {
    loop.emplace(runtime::spawn(executor(), audio_accept_loop(AudioPipeInputs{host.pipes(), current, policy})));
    ASSERT_TRUE(wait_for_line(
        logs, pipe_line("INFO", R"(audio accept loop started pipe="\\\\.\\pipe\\brimvale-host-agent-audio")")));
  }

  // Installs a new sink as a relay session does, returning its receiving side.
  runtime::MpscReceiver<AudioPacket> install_sink() {
    auto [tx, rx] = runtime::mpsc_channel<AudioPacket>(kAudioSinkCapacity);
    *current->lock() = std::move(tx);
    return std::move(rx);
  }
  void remove_sink() { current->lock()->reset(); }

  // The pts of every packet waiting in the sink.
  static std::vector<std::uint64_t> drain(runtime::MpscReceiver<AudioPacket>& rx) {
    std::vector<std::uint64_t> out;
    for (;;) {
      auto item = rx.try_recv();
      auto* packet = std::get_if<AudioPacket>(&item);
      if (!packet) return out;
      out.push_back(packet->pts_us);
    }
  }

  // Sends packets with these pts and waits until the forwarder has offered every one. It
  // takes one frame at a time off the pipe and offers a packet before it reads on, so once a
  // heartbeat sent after them (an event it ignores) is off the pipe, they have all been offered.
  static void send_audio(PipeClient& agent, std::uint64_t from, std::uint64_t to) {
    for (auto pts = from; pts < to; ++pts) agent.send_frame(audio_event(pts, "opus"));
    agent.send_frame(R"({"kind":"heartbeat"})");
    agent.wait_drained();
  }

  std::shared_ptr<CurrentAudioSink> current = std::make_shared<CurrentAudioSink>();
  std::shared_ptr<TestPolicy> policy = std::make_shared<TestPolicy>();
  std::optional<runtime::JoinHandle<void>> loop;
};

TEST_F(AudioPipe, PacketsFollowTheCurrentSinkAndNeverWaitForIt) {
  PipeClient agent = connect(kAudioPipeName);
  // No relay session yet: every packet is dropped and the connection stays open.
  send_audio(agent, 0, 3);
  EXPECT_TRUE(wait_for_line(logs, pipe_line("INFO", "audio pipe connected; forwarding Audio frames to current session sink")));

  // A relay session installs its sink: the same connection forwards into it, bytes unchanged.
  auto sink = install_sink();
  agent.send_frame(audio_event(100, "\x01\x02\xff"));
  send_audio(agent, 101, 103);
  auto first = run([](runtime::MpscReceiver<AudioPacket>& rx) -> asio::awaitable<std::optional<AudioPacket>> {
    co_return co_await rx.recv();
  }(sink));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->pts_us, 100u);
  EXPECT_EQ(first->encoded, (Bytes{0x01, 0x02, 0xff}));
  EXPECT_EQ(drain(sink), (std::vector<std::uint64_t>{101, 102}));

  // Nobody drains the sink: the first 64 wait, the rest are dropped, the pipe keeps flowing.
  send_audio(agent, 200, 270);
  std::vector<std::uint64_t> expected;
  for (std::uint64_t pts = 200; pts < 264; ++pts) expected.push_back(pts);
  EXPECT_EQ(drain(sink), expected);

  // Other events are ignored; audio after them still goes through.
  agent.send_frame(R"({"kind":"heartbeat"})");
  send_audio(agent, 300, 301);
  EXPECT_EQ(drain(sink), (std::vector<std::uint64_t>{300}));

  // The relay session ends: packets are dropped again.
  remove_sink();
  send_audio(agent, 400, 402);
  EXPECT_TRUE(drain(sink).empty());
  EXPECT_TRUE(agent.stays_quiet(10ms));  // the service never writes here
}

TEST_F(AudioPipe, TwoConnectionsForwardIntoTheSameSink) {
  auto sink = install_sink();
  PipeClient one = connect(kAudioPipeName);
  PipeClient two = connect(kAudioPipeName);
  send_audio(one, 1, 3);
  send_audio(two, 10, 12);
  send_audio(one, 3, 4);
  EXPECT_EQ(drain(sink), (std::vector<std::uint64_t>{1, 2, 10, 11, 3}));
}

TEST_F(AudioPipe, AFrameThatIsNoAudioPipeFrameEndsTheConnectionSilently) {
  auto sink = install_sink();
  const std::string ends[] = {
      frame(R"({"kind":"ui","protocol_version":5})"),         // a Hello: no reply, just the end
      length_word(0x8000'0000u | 10) + std::string(10, '\0'),  // a video frame is over the limit here
      frame("{"),
  };
  for (const auto& bytes : ends) {
    PipeClient agent = connect(kAudioPipeName);
    send_audio(agent, 1, 2);
    const auto lines_before = logs.lines().size();
    agent.send_raw(bytes);
    EXPECT_TRUE(agent.ends_without_data());
    EXPECT_EQ(drain(sink), (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(logs.lines().size(), lines_before);  // nothing logged about the end
  }
}

TEST_F(AudioPipe, APeerThePolicyRefusesIsClosedAtOnce) {
  policy->audio_allowed = false;
  auto sink = install_sink();
  PipeClient agent = connect(kAudioPipeName);
  (void)agent.try_send_frame(audio_event(1, "x"));  // the server may refuse before it arrives
  EXPECT_TRUE(agent.ends_without_data());
  EXPECT_TRUE(drain(sink).empty());
  EXPECT_TRUE(wait_for_line(logs, pipe_line("WARN", fmt::format(R"(pipe peer refused pipe="\\\\.\\pipe\\brimvale-host-agent-audio" uid={} pid={})",
                                                                ::geteuid(), ::getpid()))));
}

TEST_F(AudioPipe, OpenConnectionsAreBoundedPerAccountAndTheBurstLoggedOnce) {
  // Connections that say nothing more once counted stay open: there is no time-out here.
  std::vector<PipeClient> agents;
  for (std::size_t i = 0; i < kAudioConnectionsPerAccountMax; ++i) {
    agents.push_back(connect(kAudioPipeName));
    agents.back().send_frame(R"({"kind":"heartbeat"})");
    agents.back().wait_drained();
  }
  for (int i = 0; i < 3; ++i) {
    PipeClient over = connect(kAudioPipeName);
    (void)child_send(over, frame(audio_event(1, "x")));
    EXPECT_TRUE(over.ends_without_data()) << i;
  }
  const auto lines = log_lines(logs);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       pipe_line("WARN", fmt::format(R"(too many audio pipe connections for this account; refusing new ones pipe="\\\\.\\pipe\\brimvale-host-agent-audio" uid={} account=8 total=8)",
                                                     ::geteuid()))),
            1);
  // The counted ones go on forwarding.
  auto sink = install_sink();
  send_audio(agents.back(), 7, 9);
  EXPECT_EQ(drain(sink), (std::vector<std::uint64_t>{7, 8}));
  for (auto& agent : agents) EXPECT_TRUE(agent.stays_quiet(1ms));
}

}  // namespace
}  // namespace brimvale::host_service::win::pipe
