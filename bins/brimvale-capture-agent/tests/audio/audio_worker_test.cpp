// The agent's audio thread body over scripted sources: priming and pts_us, switching off and
// on, a capture failure re-opened at once, a stalled reader, a reader gone, and a host with no
// PulseAudio server.

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/audio_worker.hpp"
#include "brimvale/audio/pulse_loopback.hpp"
#include "brimvale/base/error.hpp"
#include "brimvale/logging/logging.hpp"
#include "tone.hpp"

namespace brimvale::capture_agent::audio {
namespace {

using namespace std::chrono_literals;
using brimvale::audio::AudioSource;

constexpr std::string_view kLinePrefix = " brimvale_capture_agent::audio: ";

// Gives `tone_reads` reads of 20 ms of a 1 kHz tone, then runs `after` once and reads as
// nothing captured (or throws `error` in place of `after`).
class ScriptedToneSource final : public AudioSource {
 public:
  ScriptedToneSource(int tone_reads, std::function<void()> after, std::string error = "")
      : tone_reads_(tone_reads), after_(std::move(after)), error_(std::move(error)) {}
  std::vector<float> read_samples() override {
    if (tone_reads_ > 0) {
      --tone_reads_;
      std::vector<float> out = brimvale::audio::testing::sine_frames(1'000, 0.5F, 48'000, 960, 2);
      return out;
    }
    if (!error_.empty()) throw Error(error_);
    if (after_) std::exchange(after_, nullptr)();
    return {};
  }

 private:
  int tone_reads_;
  std::function<void()> after_;
  std::string error_;
};

// The worker's lines, without time stamps: "INFO audio capture started" and so on.
std::vector<std::string> worker_lines(const log::CaptureLogs& logs) {
  std::vector<std::string> out;
  for (const std::string& line : logs.lines()) {
    const auto at = line.find(kLinePrefix);
    if (at == std::string::npos) continue;
    // "<time>  LEVEL target: msg": the level is the word before the target.
    const auto level_start = line.find_last_of(' ', at - 1);
    out.push_back(line.substr(level_start + 1, at - level_start - 1) + " " + line.substr(at + kLinePrefix.size()));
  }
  return out;
}

std::vector<proto::agent_event::Audio> drain(EventReceiver& rx) {
  std::vector<proto::agent_event::Audio> out;
  for (;;) {
    auto next = rx.try_recv();
    if (next.index() != 0) return out;
    out.push_back(std::get<proto::agent_event::Audio>(std::get<0>(std::move(next))));
  }
}

struct WorkerRun {
  std::atomic<bool> enabled{false};
  std::atomic<bool> stop{false};
  std::vector<std::chrono::milliseconds> waits;
  int opens = 0;
};

TEST(AudioWorker, PrimesEachPipelineAndRestartsPtsOnEveryOpen) {
  log::CaptureLogs logs;
  auto [tx, rx] = runtime::mpsc_channel<proto::AgentEvent>(kAudioPacketQueueCapacity);
  WorkerRun run;
  // Off at start; the first idle wait switches audio on. The first pipeline fails after 100 ms
  // of tone (the default device changed), the second is switched off after 20 ms, the third
  // ends the agent after 20 ms.
  AudioWorkerHooks hooks;
  hooks.open_source = [&]() -> std::unique_ptr<AudioSource> {
    switch (++run.opens) {
      case 1: return std::make_unique<ScriptedToneSource>(5, nullptr, "default render endpoint changed");
      case 2: return std::make_unique<ScriptedToneSource>(1, [&] { run.enabled = false; });
      default: return std::make_unique<ScriptedToneSource>(1, [&] { run.stop = true; });
    }
  };
  hooks.wait = [&](std::chrono::milliseconds wait) {
    run.waits.push_back(wait);
    run.enabled = true;
  };
  std::thread worker([&, tx = std::move(tx)]() mutable { audio_worker(std::move(tx), run.enabled, run.stop, hooks); });
  worker.join();

  const auto packets = drain(rx);
  std::vector<std::uint64_t> pts;
  for (const auto& p : packets) pts.push_back(p.pts_us);
  EXPECT_EQ(pts, (std::vector<std::uint64_t>{0, 20'000, 40'000, 60'000, 80'000, 100'000, 120'000,  // first
                                             0, 20'000, 40'000,                                      // second
                                             0, 20'000, 40'000}));                                   // third
  EXPECT_EQ(run.opens, 3);
  EXPECT_EQ(run.waits, (std::vector<std::chrono::milliseconds>{100ms, 100ms})) << "no pause after a capture failure";
  EXPECT_EQ(worker_lines(logs),
            (std::vector<std::string>{
                "INFO audio capture started",
                "WARN audio capture error; restarting pipeline error=default render endpoint changed",
                "INFO audio capture stopped",
                "INFO audio capture started",
                "INFO audio capture stopped",
                "INFO audio capture started",
                "INFO audio capture stopped",
            }));

  // The first pipeline: two packets of silence, then the tone.
  brimvale::audio::testing::OpusTestDecoder decoder;
  std::vector<float> tone;
  for (std::size_t i = 0; i < 7; ++i) {
    const auto pcm = decoder.decode(packets[i].encoded);
    if (i < 2) {
      EXPECT_LT(brimvale::audio::testing::peak_of(pcm), 1e-6F) << "pts " << packets[i].pts_us;
    } else {
      tone.insert(tone.end(), pcm.begin(), pcm.end());
    }
  }
  const std::span<const float> settled(tone.data() + 960 * 2, tone.size() - 960 * 2);
  EXPECT_NEAR(brimvale::audio::testing::measure_tone(settled, 2, 0, 48'000).frequency_hz, 1'000.0, 5.0);
}

TEST(AudioWorker, AStalledReaderKeepsTheFirstSixteenPacketsAndLaterOnesAreDropped) {
  log::CaptureLogs logs;
  auto [tx, rx] = runtime::mpsc_channel<proto::AgentEvent>(kAudioPacketQueueCapacity);
  WorkerRun run;
  run.enabled = true;
  AudioWorkerHooks hooks;
  hooks.open_source = [&]() -> std::unique_ptr<AudioSource> {
    ++run.opens;
    return std::make_unique<ScriptedToneSource>(20, [&] { run.stop = true; });
  };
  std::thread worker([&, tx = std::move(tx)]() mutable { audio_worker(std::move(tx), run.enabled, run.stop, hooks); });
  worker.join();
  const auto packets = drain(rx);
  ASSERT_EQ(packets.size(), kAudioPacketQueueCapacity);
  for (std::size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(packets[i].pts_us, i * 20'000) << "the oldest stay";
  std::size_t drops = 0;
  for (const auto& line : worker_lines(logs)) drops += line == "TRACE audio channel full; dropping packet" ? 1 : 0;
  EXPECT_EQ(drops, 22U - kAudioPacketQueueCapacity);  // 2 priming + 20 tone packets were made
}

TEST(AudioWorker, EndsForGoodWithoutALineWhenTheReaderIsGone) {
  log::CaptureLogs logs;
  auto [tx, rx] = runtime::mpsc_channel<proto::AgentEvent>(kAudioPacketQueueCapacity);
  rx.close();  // the audio pipe writer has ended
  WorkerRun run;
  run.enabled = true;
  bool source_destroyed = false;
  struct Watched final : AudioSource {
    explicit Watched(bool& destroyed) : destroyed_(destroyed) {}
    ~Watched() override { destroyed_ = true; }
    std::vector<float> read_samples() override { return std::vector<float>(1'920, 0.25F); }
    bool& destroyed_;
  };
  AudioWorkerHooks hooks;
  hooks.open_source = [&]() -> std::unique_ptr<AudioSource> {
    ++run.opens;
    return std::make_unique<Watched>(source_destroyed);
  };
  hooks.wait = [&](std::chrono::milliseconds) { run.stop = true; };
  // Audio stays on and nothing stops the agent: the closed queue alone ends the thread.
  std::thread worker([&, tx = std::move(tx)]() mutable { audio_worker(std::move(tx), run.enabled, run.stop, hooks); });
  worker.join();
  EXPECT_EQ(run.opens, 1);
  EXPECT_TRUE(source_destroyed);
  EXPECT_EQ(worker_lines(logs), (std::vector<std::string>{"INFO audio capture started"}));
}

// With a switch to wait on, audio that is off waits for it and never for a timed poll: an agent
// nobody listens to does not wake ten times a second.
TEST(AudioWorker, AudioOffWaitsForTheSwitchInsteadOfPolling) {
  auto [tx, rx] = runtime::mpsc_channel<proto::AgentEvent>(kAudioPacketQueueCapacity);
  WorkerRun run;
  int switch_waits = 0;
  AudioWorkerHooks hooks;
  hooks.open_source = [&]() -> std::unique_ptr<AudioSource> {
    ++run.opens;
    return std::make_unique<ScriptedToneSource>(1, [&] { run.stop = true; });
  };
  hooks.wait = [&](std::chrono::milliseconds wait) { run.waits.push_back(wait); };
  // The first wait ends with nothing changed (a stray wake); the second with audio switched on.
  hooks.wait_switch = [&] {
    if (++switch_waits == 2) run.enabled = true;
  };
  std::thread worker([&, tx = std::move(tx)]() mutable { audio_worker(std::move(tx), run.enabled, run.stop, hooks); });
  worker.join();
  EXPECT_EQ(switch_waits, 2);
  EXPECT_TRUE(run.waits.empty()) << "a timed wait while audio was off";
  EXPECT_EQ(run.opens, 1);
  EXPECT_EQ(drain(rx).size(), 3u) << "two priming packets and the tone's";
}

TEST(AudioWorker, RetriesEveryTwoSecondsWhileNoServerAnswers) {
  log::CaptureLogs logs;
  auto [tx, rx] = runtime::mpsc_channel<proto::AgentEvent>(kAudioPacketQueueCapacity);
  WorkerRun run;
  run.enabled = true;
  AudioWorkerHooks hooks;
  hooks.open_source = [&] {
    ++run.opens;
    return brimvale::audio::open_pulse_loopback(brimvale::audio::SoundServer{"unix:/nonexistent/brimvale-no-pulse"});
  };
  hooks.wait = [&](std::chrono::milliseconds wait) {
    run.waits.push_back(wait);
    if (run.waits.size() == 3) run.stop = true;
  };
  std::thread worker([&, tx = std::move(tx)]() mutable { audio_worker(std::move(tx), run.enabled, run.stop, hooks); });
  worker.join();
  EXPECT_EQ(run.waits, (std::vector<std::chrono::milliseconds>{2'000ms, 2'000ms, 2'000ms}));
  const auto lines = worker_lines(logs);
  ASSERT_EQ(lines.size(), 3U);
  for (const auto& line : lines) {
    EXPECT_EQ(line.rfind("WARN audio capture init failed; retrying in 2s error=CoCreateInstance(MMDeviceEnumerator): ", 0),
              0U)
        << line;
  }
  EXPECT_EQ(rx.size(), 0U);
}

}  // namespace
}  // namespace brimvale::capture_agent::audio
