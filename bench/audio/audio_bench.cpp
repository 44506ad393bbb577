// The host's audio path, per 20 ms packet: a scripted 44.1 kHz stereo 16-bit endpoint read
// through the loopback (conversion and linear resampling to 48 kHz), Opus at 96 kbit/s, and the
// agent's `audio` event as it goes on the audio pipe (JSON with base64, behind its length word);
// beside opus_encode_float alone on the same 48 kHz frames with the same settings, in the same
// run. Then the CPU time of the agent's audio thread (the real worker over the PulseAudio
// loopback) and how often it wakes, while a PulseAudio server of the bench's own plays a tone
// for thirty seconds; beside it, in the same run, a thread that only waits 5 ms at a time, as
// the reader's polling did before it waited for the server's fragments.
// The summary at the end holds the figures.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <opus/opus.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_worker.hpp"
#include "brimvale/audio/loopback.hpp"
#include "brimvale/audio/opus_packetizer.hpp"
#include "brimvale/audio/pulse_loopback.hpp"
#include "brimvale/proto/agent_event.hpp"
#include "pulse_server.hpp"
#include "tone.hpp"

namespace {

using namespace brimvale;

constexpr std::uint32_t kSourceRate = 44'100;
constexpr std::uint32_t kPacketFrames = 441;  // 10 ms per endpoint packet
constexpr std::chrono::seconds kMeasuredSeconds{30};


// An endpoint that always holds two 10 ms packets of a 1 kHz tone, 16-bit stereo at 44.1 kHz.
class LoopingEndpoint final : public audio::LoopbackEndpoint {
 public:
  LoopingEndpoint() {
    const auto tone = audio::testing::sine_frames(1'000, 0.5F, kSourceRate, kSourceRate, 2);
    samples_.reserve(tone.size());
    for (float v : tone) samples_.push_back(static_cast<std::int16_t>(std::lround(v * 32767.0F)));
  }
  audio::MixFormat mix_format() const override {
    return {.tag = audio::kWaveFormatPcm, .bits = 16, .float_subformat = false, .channels = 2, .rate = kSourceRate};
  }
  std::string device_id() const override { return ""; }
  void start() override {}
  void stop() noexcept override {}
  std::uint32_t next_packet_size() override { return pending_ > 0 ? kPacketFrames : 0; }
  Packet get_buffer() override {
    Packet p;
    p.data = reinterpret_cast<const std::uint8_t*>(samples_.data() + offset_ * 2);
    p.frames = kPacketFrames;
    --pending_;
    return p;
  }
  void release_buffer(std::uint32_t frames) override {
    offset_ = (offset_ + frames) % (kSourceRate - kPacketFrames);
    if (pending_ == 0) pending_ = -1;  // the read ends here
  }
  std::optional<std::string> current_default_device() noexcept override { return std::nullopt; }
  void idle_wait(std::chrono::milliseconds) override { pending_ = 2; }

 private:
  std::vector<std::int16_t> samples_;
  std::size_t offset_ = 0;
  int pending_ = 2;
};

// Each read gives two packets; the wait of the read after it re-arms them.
class ReArmingSource final : public audio::AudioSource {
 public:
  ReArmingSource() : source_(std::make_unique<LoopingEndpoint>()) {}
  std::vector<float> read_samples() override {
    auto out = source_.read_samples();
    if (out.empty()) out = source_.read_samples();
    return out;
  }

 private:
  audio::LoopbackSource source_;
};

std::string event_frame(audio::AudioPacket packet) {
  const std::string json = proto::encode(proto::AgentEvent(proto::agent_event::Audio{packet.pts_us, std::move(packet.encoded)}));
  std::string frame(4, '\0');
  const auto n = static_cast<std::uint32_t>(json.size());
  frame[0] = static_cast<char>(n >> 24);
  frame[1] = static_cast<char>(n >> 16);
  frame[2] = static_cast<char>(n >> 8);
  frame[3] = static_cast<char>(n);
  return frame + json;
}

void BM_AudioPath(benchmark::State& state) {
  audio::OpusPacketizer packetizer(std::make_unique<ReArmingSource>());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::optional<audio::AudioPacket> packet;
    while (!(packet = packetizer.next_packet())) {
    }
    const std::string frame = event_frame(std::move(*packet));
    bytes += frame.size();
    benchmark::DoNotOptimize(frame.data());
  }
  state.counters["bytes/packet"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_AudioPath)->Unit(benchmark::kMicrosecond);

void BM_OpusEncodeFloatAlone(benchmark::State& state) {
  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(48'000, 2, OPUS_APPLICATION_AUDIO, &error);
  opus_encoder_ctl(encoder, OPUS_SET_BITRATE(96'000));
  // The very frames the path encodes: the scripted source's output at 48 kHz, one second of it.
  std::vector<float> tone;
  ReArmingSource source;
  while (tone.size() < 48'000 * 2) {
    const auto got = source.read_samples();
    tone.insert(tone.end(), got.begin(), got.end());
  }
  std::vector<std::uint8_t> out(4'000);
  std::size_t at = 0;
  for (auto _ : state) {
    const int n = opus_encode_float(encoder, tone.data() + at * 2, 960, out.data(), 4'000);
    benchmark::DoNotOptimize(n);
    at = (at + 960) % (48'000 - 960);
  }
  opus_encoder_destroy(encoder);
}
BENCHMARK(BM_OpusEncodeFloatAlone)->Unit(benchmark::kMicrosecond);

// Collects each benchmark's mean time per iteration for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration && run.aggregate_name != "median") continue;
      const double ns = run.GetAdjustedRealTime() * 1'000.0;  // reported in microseconds
      times[run.run_name.function_name] = ns;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

double cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// How often a thread of this process has given up the processor of its own accord (waits).
long voluntary_switches(pid_t tid) {
  std::FILE* f = std::fopen(fmt::format("/proc/self/task/{}/status", tid).c_str(), "r");
  if (f == nullptr) return 0;
  char line[256];
  long value = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &value) == 1) break;
  }
  std::fclose(f);
  return value;
}

// The anchor for the thread's figure: a thread that does nothing but wait 5 ms at a time (the
// loopback's idle wait) for `seconds`, on this machine in this run.
double bare_wait_loop_cpu_share(int seconds) {
  double share = 0;
  std::thread idle([&] {
    const double before = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    const auto started = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - started < std::chrono::seconds(seconds)) {
      std::this_thread::sleep_for(audio::kIdleReadWait);
    }
    share = (cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - before) /
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  });
  idle.join();
  return share;
}

// The real audio worker over the PulseAudio loopback: its thread's CPU over thirty seconds of tone,
// counted from the first packet (a fresh null sink takes a moment to lower its latency).
void measure_audio_thread_cpu() {
  audio::testing::PulseServer pulse;
  pulse.add_null_sink("speakers", "s16le", 44'100, 2);
  pulse.set_default_sink("speakers");
  audio::testing::TonePlayer tone(pulse.address(), "speakers", 1'000, 0.5F);

  auto channel = runtime::mpsc_channel<proto::AgentEvent>(capture_agent::kAudioPacketQueueCapacity);
  auto& rx = channel.second;
  std::atomic<bool> enabled{true};
  std::atomic<bool> stop{false};
  std::atomic<pid_t> worker_tid{0};
  std::thread worker([&, tx = std::move(channel.first)]() mutable {
    worker_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    capture_agent::audio::audio_worker(
        std::move(tx), enabled, stop,
        capture_agent::audio::AudioWorkerHooks{.open_source = [&] { return audio::open_pulse_loopback(audio::SoundServer{pulse.address()}); }});
  });
  clockid_t worker_clock{};
  pthread_getcpuclockid(worker.native_handle(), &worker_clock);
  std::size_t packets = 0;
  auto drain = [&] {
    for (auto next = rx.try_recv(); next.index() == 0; next = rx.try_recv()) ++packets;
  };
  const auto opened = std::chrono::steady_clock::now();
  while (packets <= 2 && std::chrono::steady_clock::now() - opened < std::chrono::seconds(30)) {
    drain();  // the two priming packets come at once; the third is captured audio
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::size_t first = packets;
  const double cpu_before = cpu_seconds(worker_clock);
  const long wakes_before = voluntary_switches(worker_tid);
  const auto started = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - started < kMeasuredSeconds) {
    drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double cpu = cpu_seconds(worker_clock) - cpu_before;
  const long wakes = voluntary_switches(worker_tid) - wakes_before;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  drain();
  stop = true;
  worker.join();
  const double anchor = bare_wait_loop_cpu_share(10);
  fmt::print("audio thread over {:.1f} s of PulseAudio tone (s16le 44.1 kHz sink): {:.3f} s CPU = {:.2f}% of a core, "
             "{} packets (aim <= 2.5%)\n",
             wall, cpu, 100.0 * cpu / wall, packets - first);
  fmt::print("  the thread woke {:.0f} times a second\n", static_cast<double>(wakes) / wall);
  fmt::print("  anchor, same run: a thread only waiting 5 ms at a time (200 wake-ups a second, as the 5 ms polling "
             "made at least) costs {:.2f}% of a core here\n",
             100.0 * anchor);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double path = reporter.times["BM_AudioPath"];
  const double alone = reporter.times["BM_OpusEncodeFloatAlone"];
  fmt::print("\nsummary, per 20 ms packet (same run):\n");
  fmt::print("  44.1 kHz s16 source -> conversion -> resampling -> Opus -> event frame: {:.1f} us\n", path / 1'000.0);
  fmt::print("  opus_encode_float alone on the same frames:                         {:.1f} us\n", alone / 1'000.0);
  if (alone > 0) fmt::print("  ratio: {:.3f}x (aim <= 1.15x)\n", path / alone);
  measure_audio_thread_cpu();
  benchmark::Shutdown();
  return 0;
}
