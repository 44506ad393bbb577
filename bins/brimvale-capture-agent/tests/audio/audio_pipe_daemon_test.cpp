// The audio worker inside the agent's daemon: its packets go out on the audio pipe as framed
// `audio` events; once the service's end of the audio pipe is gone, the writer warns once and
// ends, the worker ends at its next packet, and switching audio off and on brings nothing back.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../main/agent_test_support.hpp"
#include "audio/audio_worker.hpp"
#include "brimvale/base/endian.hpp"
#include "brimvale/logging/logging.hpp"
#include "main/daemon.hpp"
#include "tone.hpp"

namespace brimvale::capture_agent {
namespace {

using namespace testing;
namespace ab = proto::agent_bound;

// A tone source that yields 20 ms per credit the test grants, and otherwise nothing.
class CreditedToneSource final : public brimvale::audio::AudioSource {
 public:
  explicit CreditedToneSource(std::shared_ptr<std::atomic<int>> credits) : credits_(std::move(credits)) {}
  std::vector<float> read_samples() override {
    if (credits_->load() > 0) {
      --*credits_;
      return brimvale::audio::testing::sine_frames(1'000, 0.5F, 48'000, 960, 2);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // pacing only, like a real idle read
    return {};
  }

 private:
  std::shared_ptr<std::atomic<int>> credits_;
};

// The daemon's host whose audio thread runs the real worker over a credited source.
class AudioHost : public RecordingHost {
 public:
  std::shared_ptr<std::atomic<int>> credits = std::make_shared<std::atomic<int>>(0);
  std::atomic<int> opens{0};
  std::promise<void> worker_ended;

  void audio_worker(EventSender packets, std::shared_ptr<AgentCells> cells) override {
    audio::audio_worker(std::move(packets), cells->audio_capture_flag, cells->capture.shutdown_flag,
                        audio::AudioWorkerHooks{.open_source = [this]() -> std::unique_ptr<brimvale::audio::AudioSource> {
                                                  ++opens;
                                                  return std::make_unique<CreditedToneSource>(credits);
                                                }});
    worker_ended.set_value();
  }
};

std::optional<std::string> read_json_frame(PipePeer& peer) {
  const auto word = peer.read_exact(4);
  if (!word) return std::nullopt;
  return peer.read_exact(load_be32(reinterpret_cast<const std::uint8_t*>(word->data())));
}

TEST(AudioPipe, ABrokenPipeEndsTheWriterWithOneWarningAndTheWorkerForGood) {
  brimvale::testing::TempDir dir{"bv-agent-audio"};
  platform::NamedPipes pipes{dir.path() / "run"};
  runtime::Runtime rt{2};
  ServiceEnd service(pipes, ipc::kAgentPipeName);
  ServiceEnd audio(pipes, ipc::kAudioPipeName);
  auto host = std::make_shared<AudioHost>();
  auto worker_ended = host->worker_ended.get_future();
  brimvale::log::CaptureLogs logs;

  DaemonOptions o{.endpoint = ServiceEndpoint{pipes, ::geteuid(), {}}};
  o.session_id = 1;
  o.host = host;
  o.environment.set("USERPROFILE", (dir.path() / "profile").string());
  o.pool = &rt.blocking_pool();
  auto done = std::async(std::launch::async, [&rt, o = std::move(o)]() mutable { rt.block_on(run_daemon(std::move(o))); });

  auto agent = service.accept();
  ASSERT_TRUE(agent);
  ASSERT_TRUE(agent->expect_frame().find("\"kind\":\"agent\"") != std::string::npos);
  agent->send_frame(R"({"kind":"ok"})");
  auto audio_peer = audio.accept();
  ASSERT_TRUE(audio_peer);

  // Audio on: two priming packets, then one per credit, each a framed `audio` event in order.
  host->credits->store(2);
  agent->send_frame(proto::encode(ab::SetAudioCapture{true}));
  for (const std::uint64_t pts : {0, 20'000, 40'000, 60'000}) {
    const auto body = read_json_frame(*audio_peer);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->rfind(R"({"kind":"audio","pts_us":)" + std::to_string(pts) + R"(,"encoded":")", 0), 0U) << *body;
  }

  // The service's end goes away: the next packet fails to go out.
  audio_peer.reset();
  host->credits->store(1'000);
  worker_ended.get();  // the worker found its queue closed

  // Switching audio off and on again brings no capture back in this process.
  for (bool on : {false, true}) agent->send_frame(proto::encode(ab::SetAudioCapture{on}));
  agent->send_frame(proto::encode(ab::Shutdown{}));
  for (;;) {
    const auto body = read_json_frame(*agent);
    ASSERT_TRUE(body);
    if (body->find(R"("kind":"exiting")") != std::string::npos) break;
  }
  done.get();

  EXPECT_EQ(host->opens.load(), 1);
  std::size_t warnings = 0;
  for (const auto& line : logs.lines()) {
    warnings += line.find("WARN brimvale_capture_agent: audio pipe write failed; audio writer exiting error=") !=
                std::string::npos;
  }
  EXPECT_EQ(warnings, 1U) << logs.text();
  EXPECT_NE(logs.text().find("AgentBound::SetAudioCapture applied prev=false enabled=true"), std::string::npos);
}

}  // namespace
}  // namespace brimvale::capture_agent
