// The H.264 encoder path at 1080p: BGRA frames -> conversion -> libx264 (through FFmpeg) ->
// packets, beside libx264 used directly on the same frames (ultrafast, zerolatency, fed
// planar 4:2:0 converted by swscale with the same bilinear filter), in the same run.
//
// Our encoder leaves FFmpeg's thread count alone, which for libx264 means x264's automatic
// threads; the direct encoder is measured with one thread and with automatic threads, so
// that the last one is the like-for-like baseline. The time our path spends outside the
// encoder is estimated twice from the same runs: from wall time (its per-frame time less the
// direct encoder's encode-only time, automatic threads), and from the calling thread's CPU
// time less the same for the direct encoder, which a loaded machine disturbs less (x264's
// own threads are not counted in either). Every path runs on one calling thread. The summary at the end holds the figures;
// on a shared machine run with --benchmark_repetitions=5 (the summary takes the medians).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "brimvale/codec/h264_encoder.hpp"

extern "C" {
#include <libswscale/swscale.h>
#include <x264.h>
}

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 30;
constexpr int kBitrateKbps = 5000;
constexpr int kDistinctFrames = 16;
constexpr std::size_t kStride = kWidth * 4;

// Desktop-like frames: a still gradient, a box that moves and a patch that changes.
const std::vector<std::vector<std::uint8_t>>& raw_frames() {
  static const auto frames = [] {
    std::vector<std::vector<std::uint8_t>> out;
    std::mt19937 random(3);
    for (int f = 0; f < kDistinctFrames; ++f) {
      std::vector<std::uint8_t> px(kStride * kHeight);
      for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
          std::uint8_t* p = px.data() + y * kStride + x * 4;
          const bool box = x >= 100 + f * 40 && x < 400 + f * 40 && y >= 300 && y < 600;
          const bool patch = x >= 1400 && x < 1656 && y >= 700 && y < 956;
          p[0] = box ? 240 : static_cast<std::uint8_t>(x / 8);
          p[1] = box ? 120 : static_cast<std::uint8_t>(y / 5);
          p[2] = patch ? static_cast<std::uint8_t>(random()) : static_cast<std::uint8_t>((x + y) / 12);
          p[3] = 255;
        }
      }
      out.push_back(std::move(px));
    }
    return out;
  }();
  return frames;
}

void BM_BrimvaleEncodeBgra(benchmark::State& state) {
  const auto& frames = raw_frames();
  auto encoder = brimvale::codec::open_h264_encoder(kWidth, kHeight, kFps, kBitrateKbps);
  std::size_t i = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto packets = brimvale::codec::encode_bgra(encoder, frames[i++ % frames.size()], kStride);
    for (const auto& p : packets) bytes += p.data.size();
    benchmark::DoNotOptimize(packets);
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["kbps"] = benchmark::Counter(static_cast<double>(bytes) * 8 / 1000 * kFps /
                                              static_cast<double>(state.iterations() ? state.iterations() : 1));
}

// libx264 without FFmpeg: the same preset, tuning, rate and GOP as our libx264 settings.
class DirectX264 {
 public:
  explicit DirectX264(int threads) {
    x264_param_t param;
    if (x264_param_default_preset(&param, "ultrafast", "zerolatency") < 0) throw std::runtime_error("x264 preset");
    param.i_threads = threads;
    param.i_width = kWidth;
    param.i_height = kHeight;
    param.i_csp = X264_CSP_I420;
    param.i_fps_num = kFps;
    param.i_fps_den = 1;
    param.i_keyint_max = 2 * kFps;
    param.i_bframe = 0;
    param.rc.i_rc_method = X264_RC_ABR;
    param.rc.i_bitrate = kBitrateKbps;
    param.b_repeat_headers = 1;
    param.b_annexb = 1;
    param.i_log_level = X264_LOG_WARNING;
    encoder_ = x264_encoder_open(&param);
    if (encoder_ == nullptr) throw std::runtime_error("x264_encoder_open");
    if (x264_picture_alloc(&picture_, X264_CSP_I420, kWidth, kHeight) < 0) throw std::runtime_error("picture");
    converter_ = sws_getContext(kWidth, kHeight, AV_PIX_FMT_BGRA, kWidth, kHeight, AV_PIX_FMT_YUV420P, SWS_BILINEAR,
                                nullptr, nullptr, nullptr);
    if (converter_ == nullptr) throw std::runtime_error("sws_getContext");
  }
  ~DirectX264() {
    sws_freeContext(converter_);
    x264_picture_clean(&picture_);
    x264_encoder_close(encoder_);
  }
  DirectX264(const DirectX264&) = delete;
  DirectX264& operator=(const DirectX264&) = delete;

  void convert(const std::vector<std::uint8_t>& bgra) {
    const std::uint8_t* src[1] = {bgra.data()};
    const int src_stride[1] = {static_cast<int>(kStride)};
    sws_scale(converter_, src, src_stride, 0, kHeight, picture_.img.plane, picture_.img.i_stride);
  }
  // Encodes the converted picture; the packet bytes land in `packet`.
  void encode(std::vector<std::uint8_t>& packet) {
    picture_.i_pts = pts_++;
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    const int size = x264_encoder_encode(encoder_, &nals, &count, &picture_, &out);
    if (size < 0) throw std::runtime_error("x264_encoder_encode");
    // The payloads of one call are contiguous.
    packet.assign(size > 0 ? nals[0].p_payload : nullptr, size > 0 ? nals[0].p_payload + size : nullptr);
  }

 private:
  x264_t* encoder_ = nullptr;
  x264_picture_t picture_{};
  SwsContext* converter_ = nullptr;
  std::int64_t pts_ = 0;
};

void BM_DirectX264(benchmark::State& state) {
  const auto& frames = raw_frames();
  DirectX264 direct(static_cast<int>(state.range(0)));
  std::vector<std::uint8_t> packet;
  std::size_t i = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    direct.convert(frames[i++ % frames.size()]);
    direct.encode(packet);
    bytes += packet.size();
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["kbps"] = benchmark::Counter(static_cast<double>(bytes) * 8 / 1000 * kFps /
                                              static_cast<double>(state.iterations() ? state.iterations() : 1));
}

// The direct encoder alone, on pictures converted outside the timing.
void BM_DirectX264EncodeOnly(benchmark::State& state) {
  const auto& frames = raw_frames();
  DirectX264 direct(static_cast<int>(state.range(0)));
  std::vector<std::uint8_t> packet;
  std::size_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    direct.convert(frames[i++ % frames.size()]);
    state.ResumeTiming();
    direct.encode(packet);
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// swscale alone: BGRA to planar 4:2:0, bilinear.
void BM_DirectConvertOnly(benchmark::State& state) {
  const auto& frames = raw_frames();
  DirectX264 direct(1);
  std::size_t i = 0;
  for (auto _ : state) direct.convert(frames[i++ % frames.size()]);
}

BENCHMARK(BM_BrimvaleEncodeBgra)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirectX264)->Arg(1)->Arg(X264_THREADS_AUTO)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirectX264EncodeOnly)->Arg(1)->Arg(X264_THREADS_AUTO)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirectConvertOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// Prints the usual table and keeps each run's time per frame for the summary.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      // With repetitions the median stands for the benchmark; without, the one run.
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type != Run::RT_Iteration && !median) continue;
      // Real time per iteration (one frame), in milliseconds.
      const double to_ms = benchmark::GetTimeUnitMultiplier(benchmark::kMillisecond) /
                           benchmark::GetTimeUnitMultiplier(run.time_unit);
      ms_per_frame[run.run_name.str()] = run.GetAdjustedRealTime() * to_ms;
      cpu_ms_per_frame[run.run_name.str()] = run.GetAdjustedCPUTime() * to_ms;
    }
  }
  std::map<std::string, double> ms_per_frame;
  std::map<std::string, double> cpu_ms_per_frame;  // the calling thread's
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto& t = reporter.ms_per_frame;
  const auto ms = [&](const std::string& name) {
    const auto it = t.find(name);
    return it == t.end() ? -1.0 : it->second;
  };
  const std::string auto_arg = std::to_string(X264_THREADS_AUTO);
  const double ours = ms("BM_BrimvaleEncodeBgra/real_time");
  fmt::print("\n1920x1080 BGRA -> H.264 packets, one calling thread\n");
  fmt::print("{:<48} {:>10} {:>8}\n", "path", "ms/frame", "fps");
  const struct {
    const char* label;
    std::string name;
  } rows[] = {
      {"ours: encode_bgra (libx264 via FFmpeg)", "BM_BrimvaleEncodeBgra/real_time"},
      {"libx264 direct, one thread: swscale + encode", "BM_DirectX264/1/real_time"},
      {"libx264 direct, auto threads: swscale + encode", "BM_DirectX264/" + auto_arg + "/real_time"},
      {"libx264 direct, one thread: encode only", "BM_DirectX264EncodeOnly/1/real_time"},
      {"libx264 direct, auto threads: encode only", "BM_DirectX264EncodeOnly/" + auto_arg + "/real_time"},
      {"swscale BGRA -> YUV420P only", "BM_DirectConvertOnly/real_time"},
  };
  for (const auto& row : rows) {
    const double v = ms(row.name);
    if (v <= 0) continue;
    fmt::print("{:<48} {:>10.2f} {:>8.1f}\n", row.label, v, 1000.0 / v);
  }
  const std::string encode_only_auto = "BM_DirectX264EncodeOnly/" + auto_arg + "/real_time";
  if (ours > 0 && ms(encode_only_auto) > 0) {
    fmt::print("{:<48} {:>10.2f}\n", "ours excluding the encoder, from wall time", ours - ms(encode_only_auto));
    const auto& cpu = reporter.cpu_ms_per_frame;
    fmt::print("{:<48} {:>10.2f}\n", "ours excluding the encoder, from thread CPU",
               cpu.at("BM_BrimvaleEncodeBgra/real_time") - cpu.at(encode_only_auto));
  }
  return 0;
}
