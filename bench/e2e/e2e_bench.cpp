// The end-to-end session at 1080p for 20 s: from the moment the test pattern's frame is on the
// X server's screen to the moment the viewer has decoded it (p50, p99), the frames per second
// the viewer receives, and the CPU the host spends per frame (service + capture agent, user +
// system, from /proc). Then, in the same run and on the same machine load, the codec
// benchmark's raw libx264 rows: the encoder's own cost as the anchor for the host's figure.
//
//   e2e_bench [seconds]   (default 20)

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "brimvale/base/error.hpp"
#include "brimvale/testing/e2e/end_to_end.hpp"

extern char** environ;

namespace {

int run_codec_rows() {
  std::vector<std::string> args = {BRIMVALE_CODEC_BENCH_BIN, "--benchmark_filter=^BM_DirectX264/"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace brimvale::testing::e2e;
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  if (seconds < 1) {
    fmt::print(stderr, "usage: e2e_bench [seconds]\n");
    return 2;
  }
  EndToEndOptions options;
  options.service_program = BRIMVALE_HOST_SERVICE_BIN;
  options.agent_program = BRIMVALE_CAPTURE_AGENT_BIN;
  options.input_dispatcher_program = BRIMVALE_INPUT_DISPATCHER_BIN;
  options.width = 1920;
  options.height = 1080;
  options.pattern_fps = 30;
  options.watch = std::chrono::seconds(seconds);
  options.min_pictures = 1;
  try {
    fmt::print("End-to-end session, 1920x1080 private Xvfb, pattern painted at {} fps, watched {} s\n",
               options.pattern_fps, seconds);
    const EndToEndReport r = run_end_to_end(options);
    const double window_s = static_cast<double>(r.cpu_window.count()) / 1000.0;
    const double fps = window_s > 0 ? static_cast<double>(r.frames_in_cpu_window) / window_s : 0;
    const double cpu_per_frame = r.frames_in_cpu_window ? r.host_cpu_ms / static_cast<double>(r.frames_in_cpu_window) : 0;
    fmt::print("{:<44} {:>10}\n", "figure", "value");
    fmt::print("{:<44} {:>10.1f}\n", "screen-to-viewer latency p50 (ms)", percentile(r.capture_to_viewer_ms, 50));
    fmt::print("{:<44} {:>10.1f}\n", "screen-to-viewer latency p99 (ms)", percentile(r.capture_to_viewer_ms, 99));
    fmt::print("{:<44} {:>10}\n", "pattern frames seen / painted",
               fmt::format("{}/{}", r.capture_to_viewer_ms.size(), r.pattern_frames_painted));
    fmt::print("{:<44} {:>10.1f}\n", "frames per second at the viewer", fps);
    fmt::print("{:<44} {:>10.1f}\n", "mean frame interval (ms)",
               static_cast<double>(r.mean_frame_interval.count()) / 1000.0);
    fmt::print("{:<44} {:>10.1f}\n", "first-frame latency (ms)", static_cast<double>(r.first_frame_latency.count()) / 1000.0);
    fmt::print("{:<44} {:>10.2f}\n", "host CPU per frame (ms, service + agent)", cpu_per_frame);
    fmt::print("{:<44} {:>10.1f}\n", "host CPU (% of one core)", window_s > 0 ? r.host_cpu_ms / window_s / 10.0 : 0);
    fmt::print("{:<44} {:>10.1f}\n", "first input, dispatcher start included (ms)",
               static_cast<double>(r.first_input_round_trip.count()) / 1000.0);
    fmt::print("{:<44} {:>10.1f}\n", "pointer latency p50 (ms)", percentile(r.pointer_latency_ms, 50));
    fmt::print("{:<44} {:>10.1f}\n", "pointer latency p99 (ms)", percentile(r.pointer_latency_ms, 99));
    fmt::print("{:<44} {:>10.1f}\n", "key latency p50 (ms)", percentile(r.key_latency_ms, 50));
    fmt::print("{:<44} {:>10.1f}\n", "key latency p99 (ms)", percentile(r.key_latency_ms, 99));
  } catch (const std::exception& e) {
    fmt::print(stderr, "e2e_bench: {}\n", brimvale::describe(e));
    return 1;
  }
  fmt::print("\nSame run, the codec benchmark's raw libx264 rows (1920x1080, per frame):\n");
  std::fflush(stdout);
  return run_codec_rows() == 0 ? 0 : 1;
}
