// The H.264 encoder path at 1080p: BGRA frames -> conversion -> libx264 (through FFmpeg) ->
// packets, beside libx264 used directly on the same frames (ultrafast, zerolatency, fed
// planar 4:2:0 converted by swscale with the same bilinear filter), and beside the ffmpeg
// program encoding the same frames from a raw BGRA file, in the same run.
//
// Our encoder leaves FFmpeg's thread count alone, which for libx264 means x264's automatic
// threads; the direct encoder is measured with one thread and with automatic threads, so
// that the last one is the like-for-like baseline. Our path is also measured on one encoder
// thread: the calling thread is held to one CPU while the encoder is opened and run, so x264's
// automatic count comes to one, as the ffmpeg program's -threads 1 does. The time our path
// spends outside the encoder is estimated twice from the same runs: from wall time (its
// per-frame time less the direct encoder's encode-only time, automatic threads), and from the
// calling thread's CPU time less the same for the direct encoder, which a loaded machine
// disturbs less (x264's own threads are not counted in either). Every path runs on one calling
// thread. The summary at the end holds the figures; on a shared machine run with
// --benchmark_repetitions=5 (the summary takes the medians).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "brimvale/codec/bgra_to_i420.hpp"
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

// Encodes the frames in turn for as long as the benchmark runs; reports frames per second and
// the bit rate the packets amount to.
template <class Encoder, class Frames>
void encode_frames(benchmark::State& state, Encoder& encoder, const Frames& frames) {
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

void BM_BrimvaleEncodeBgra(benchmark::State& state) {
  const auto& frames = raw_frames();
  auto encoder = brimvale::codec::open_h264_encoder(kWidth, kHeight, kFps, kBitrateKbps);
  encode_frames(state, encoder, frames);
}

// Holds the calling thread, and the threads it starts, to one CPU of those it may use.
class OnOneCpu {
 public:
  OnOneCpu() {
    if (sched_getaffinity(0, sizeof saved_, &saved_) != 0) throw std::runtime_error("sched_getaffinity");
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    if (sched_setaffinity(0, sizeof one, &one) != 0) throw std::runtime_error("sched_setaffinity");
  }
  ~OnOneCpu() { sched_setaffinity(0, sizeof saved_, &saved_); }
  OnOneCpu(const OnOneCpu&) = delete;
  OnOneCpu& operator=(const OnOneCpu&) = delete;

 private:
  cpu_set_t saved_{};
};

// Threads of this process now.
int thread_count() {
  const auto tasks = std::filesystem::directory_iterator("/proc/self/task");
  return static_cast<int>(std::distance(begin(tasks), end(tasks)));
}

// Our path with x264 on one thread: the encoder is opened and run on one CPU.
void BM_BrimvaleEncodeBgraOneThread(benchmark::State& state) {
  const auto& frames = raw_frames();
  OnOneCpu pinned;
  const int threads_before = thread_count();
  auto encoder = brimvale::codec::open_h264_encoder(kWidth, kHeight, kFps, kBitrateKbps);
  // Threads the encoder started (none when it runs on the calling thread).
  state.counters["encoder_threads"] = thread_count() - threads_before;
  encode_frames(state, encoder, frames);
}

// Planar 4:2:0 planes laid out as FFmpeg lays out a 1080p frame.
struct I420Buffers {
  std::vector<std::uint8_t> y = std::vector<std::uint8_t>(std::size_t{kWidth} * kHeight);
  std::vector<std::uint8_t> u = std::vector<std::uint8_t>(std::size_t{kWidth / 2} * (kHeight / 2));
  std::vector<std::uint8_t> v = std::vector<std::uint8_t>(std::size_t{kWidth / 2} * (kHeight / 2));
  brimvale::codec::I420Planes planes() { return {y, kWidth, u, kWidth / 2, v, kWidth / 2}; }
};

// Our conversion, all the encoder does to a frame before handing it to libx264; the argument
// is the kernel (0 portable, 1 AVX2).
void BM_OurConversion(benchmark::State& state) {
  const auto kernel = static_cast<brimvale::codec::I420Kernel>(state.range(0));
  if (!brimvale::codec::i420_kernel_available(kernel)) {
    state.SkipWithError("this CPU cannot run the kernel");
    return;
  }
  const auto& frames = raw_frames();
  I420Buffers out;
  std::size_t i = 0;
  for (auto _ : state) {
    brimvale::codec::bgra_to_i420(kernel, frames[i++ % frames.size()], kStride, kWidth, kHeight, out.planes());
    benchmark::ClobberMemory();
  }
}

// What the encoder did per frame before: the caller's pixels copied into an aligned BGRA
// frame, then swscale (bilinear) into planar 4:2:0.
void BM_SwscaleWithStagingCopy(benchmark::State& state) {
  const auto& frames = raw_frames();
  SwsContext* converter = sws_getContext(kWidth, kHeight, AV_PIX_FMT_BGRA, kWidth, kHeight, AV_PIX_FMT_YUV420P,
                                         SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (converter == nullptr) throw std::runtime_error("sws_getContext");
  std::vector<std::uint8_t> staging(kStride * kHeight + 64);
  // 32-byte aligned, as FFmpeg's frame buffers are.
  std::uint8_t* aligned = staging.data() + (32 - reinterpret_cast<std::uintptr_t>(staging.data()) % 32) % 32;
  I420Buffers out;
  std::uint8_t* dst[3] = {out.y.data(), out.u.data(), out.v.data()};
  const int dst_stride[3] = {kWidth, kWidth / 2, kWidth / 2};
  const int src_stride[1] = {static_cast<int>(kStride)};
  const std::uint8_t* src[1] = {aligned};
  std::size_t i = 0;
  for (auto _ : state) {
    std::memcpy(aligned, frames[i++ % frames.size()].data(), kStride * kHeight);
    sws_scale(converter, src, src_stride, 0, kHeight, dst, dst_stride);
    benchmark::ClobberMemory();
  }
  sws_freeContext(converter);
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

// The raw frames in a file, for the ffmpeg program; removed at exit.
class RawFramesFile {
 public:
  RawFramesFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brimvale-codec-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    std::ofstream out(frames(), std::ios::binary);
    for (const auto& frame : raw_frames()) out.write(reinterpret_cast<const char*>(frame.data()), frame.size());
    if (!out.flush()) throw std::runtime_error("writing the raw frames");
  }
  ~RawFramesFile() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  RawFramesFile(const RawFramesFile&) = delete;
  RawFramesFile& operator=(const RawFramesFile&) = delete;
  std::filesystem::path frames() const { return dir_ / "frames.bgra"; }
  std::filesystem::path log() const { return dir_ / "ffmpeg.log"; }

 private:
  std::filesystem::path dir_;
};

// The frames are read this many times over in one ffmpeg run.
constexpr int kFfmpegPasses = 20;

struct FfmpegRun {
  int frames = 0;
  double seconds = 0;  // ffmpeg's own transcoding time (-benchmark's rtime)
};

// Runs the ffmpeg program on the raw frames with the settings our libx264 row has, on one
// encoder thread; nullopt when it cannot be run or its report cannot be read.
std::optional<FfmpegRun> run_ffmpeg_program(const RawFramesFile& file, std::string& error) {
  const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
  const std::string loops = std::to_string(kFfmpegPasses - 1);
  const std::string input = file.frames().string();
  std::vector<std::string> args{"ffmpeg",    "-hide_banner", "-nostdin", "-nostats",  "-benchmark",
                                "-stream_loop", loops,       "-f",       "rawvideo",  "-pix_fmt",
                                "bgra",      "-s",           size,       "-i",        input,
                                "-c:v",      "libx264",      "-preset",  "ultrafast", "-tune",
                                "zerolatency", "-threads",   "1",        "-f",        "null",
                                "-"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const std::string log = file.log().string();
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    error = std::string("cannot start ffmpeg: ") + std::strerror(rc);
    return std::nullopt;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error = "ffmpeg failed: " + text.substr(text.size() > 400 ? text.size() - 400 : 0);
    return std::nullopt;
  }
  // The last progress report's frame count, and the transcoding time of the -benchmark line.
  FfmpegRun run;
  const auto frame_at = text.rfind("frame=");
  const auto rtime_at = text.rfind("rtime=");
  if (frame_at == std::string::npos || rtime_at == std::string::npos) {
    error = "no frame count or rtime in ffmpeg's report";
    return std::nullopt;
  }
  run.frames = std::atoi(text.c_str() + frame_at + 6);
  run.seconds = std::atof(text.c_str() + rtime_at + 6);
  if (run.frames <= 0 || run.seconds <= 0) {
    error = "unreadable ffmpeg report";
    return std::nullopt;
  }
  return run;
}

// The ffmpeg program (libx264, ultrafast, zerolatency, one thread) on the same frames, read
// from a raw BGRA file. Each iteration is one whole run; its time is set to ffmpeg's own time
// per frame, so the table reads like the other rows.
void BM_FfmpegProgram(benchmark::State& state) {
  static const RawFramesFile file;
  int frames = 0;
  for (auto _ : state) {
    std::string error;
    const auto run = run_ffmpeg_program(file, error);
    if (!run) {
      state.SkipWithError(error.c_str());
      return;
    }
    frames = run->frames;
    state.SetIterationTime(run->seconds / run->frames);
  }
  state.counters["frames_per_run"] = frames;
}

BENCHMARK(BM_BrimvaleEncodeBgra)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirectX264)->Arg(1)->Arg(X264_THREADS_AUTO)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirectX264EncodeOnly)->Arg(1)->Arg(X264_THREADS_AUTO)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirectConvertOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BrimvaleEncodeBgraOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OurConversion)
    ->Arg(static_cast<int>(brimvale::codec::I420Kernel::Portable))
    ->Arg(static_cast<int>(brimvale::codec::I420Kernel::Avx2))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SwscaleWithStagingCopy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FfmpegProgram)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();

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
  const struct Row {
    const char* label;
    std::string name;
  } rows[] = {
      {"ours: encode_bgra, x264 automatic threads", "BM_BrimvaleEncodeBgra/real_time"},
      {"ours: encode_bgra, one encoder thread", "BM_BrimvaleEncodeBgraOneThread/real_time"},
      {"ffmpeg program: raw BGRA file, -threads 1", "BM_FfmpegProgram/iterations:3/manual_time"},
      {"libx264 direct, one thread: swscale + encode", "BM_DirectX264/1/real_time"},
      {"libx264 direct, auto threads: swscale + encode", "BM_DirectX264/" + auto_arg + "/real_time"},
      {"libx264 direct, one thread: encode only", "BM_DirectX264EncodeOnly/1/real_time"},
      {"libx264 direct, auto threads: encode only", "BM_DirectX264EncodeOnly/" + auto_arg + "/real_time"},
  };
  const Row conversions[] = {
      {"ours, AVX2", "BM_OurConversion/1/real_time"},
      {"ours, portable", "BM_OurConversion/0/real_time"},
      {"swscale alone", "BM_DirectConvertOnly/real_time"},
      {"swscale after a staging copy (the old path)", "BM_SwscaleWithStagingCopy/real_time"},
  };
  const auto print_rows = [&](std::span<const Row> table) {
    for (const auto& row : table) {
      const double v = ms(row.name);
      if (v <= 0) continue;
      fmt::print("{:<48} {:>10.2f} {:>8.1f}\n", row.label, v, 1000.0 / v);
    }
  };
  fmt::print("\n1920x1080 BGRA -> H.264 packets, one calling thread\n");
  fmt::print("{:<48} {:>10} {:>8}\n", "path", "ms/frame", "fps");
  print_rows(rows);
  fmt::print("\n1920x1080 BGRA -> planar 4:2:0, per frame\n");
  fmt::print("{:<48} {:>10} {:>8}\n", "conversion", "ms/frame", "fps");
  print_rows(conversions);
  fmt::print("\n");

  const double ours = ms("BM_BrimvaleEncodeBgra/real_time");
  const std::string encode_only_auto = "BM_DirectX264EncodeOnly/" + auto_arg + "/real_time";
  if (ours > 0 && ms(encode_only_auto) > 0) {
    fmt::print("{:<48} {:>10.2f}\n", "ours excluding the encoder, from wall time", ours - ms(encode_only_auto));
    const auto& cpu = reporter.cpu_ms_per_frame;
    fmt::print("{:<48} {:>10.2f}\n", "ours excluding the encoder, from thread CPU",
               cpu.at("BM_BrimvaleEncodeBgra/real_time") - cpu.at(encode_only_auto));
  }
  const double ours_one = ms("BM_BrimvaleEncodeBgraOneThread/real_time");
  const double one_encode_only = ms("BM_DirectX264EncodeOnly/1/real_time");
  if (ours_one > 0 && one_encode_only > 0) {
    fmt::print("{:<48} {:>10.2f}\n", "ours excluding the encoder, one thread", ours_one - one_encode_only);
  }
  const double program = ms("BM_FfmpegProgram/iterations:3/manual_time");
  if (ours_one > 0 && program > 0) {
    fmt::print("{:<48} {:>10.2f}\n", "fps, ours on one thread / the ffmpeg program", program / ours_one);
  }
  return 0;
}
