// The end-to-end session at 1080p for 20 s, ours beside an anchor build in the same run: from
// the moment the test pattern's frame is on the X server's screen to the moment the viewer has
// decoded it, the steady state (after the first 30 pattern frames) apart from the start-up (the
// frames made while the first picture was being made, and the settling after it); the frames
// per second the viewer receives; the CPU the host spends (service + capture agent, user +
// system, from /proc), per frame and the service's own per second; the first picture and the
// input figures. Then, in the same run and on the same machine load, the codec benchmark's raw
// libx264 rows: the encoder's own cost as the anchor for the host's figure.
//
// The anchor is another build folder (CMake's layout: bins/<program>/<program>), for instance
// main's built aside; its service, capture agent and input dispatcher run in place of ours.
// With --runs N ours and the anchor take turns N times. The machine's load is printed beside
// each run's figures.
//
//   e2e_bench [seconds] [--anchor BUILD_DIR] [--runs N]   (default 20 s, 1 run)

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "brimvale/base/error.hpp"
#include "brimvale/testing/e2e/end_to_end.hpp"
#include "machine_load.hpp"

extern char** environ;

namespace {

using namespace brimvale::testing::e2e;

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

struct Programs {
  std::string name;
  std::filesystem::path service;
  std::filesystem::path agent;
  std::filesystem::path dispatcher;
};

struct Run {
  std::string name;
  std::string load;
  EndToEndReport report;
};

// "12.3", or "12.3 (largest of 61)" where so few samples make the p99 their largest.
std::string p99_cell(const std::vector<double>& ms) {
  if (ms.empty()) return "-";
  if (ms.size() < kSamplesForP99) return fmt::format("{:.1f} (largest of {})", percentile(ms, 100), ms.size());
  return fmt::format("{:.1f}", percentile(ms, 99));
}

void print_table(const std::vector<Run>& runs) {
  std::vector<std::pair<std::string, std::function<std::string(const EndToEndReport&)>>> rows;
  const auto steady = [](const EndToEndReport& r) { return split_screen_to_viewer(r.capture_to_viewer_ms).steady_ms; };
  const auto start = [](const EndToEndReport& r) { return split_screen_to_viewer(r.capture_to_viewer_ms).start_up_ms; };
  const auto window_s = [](const EndToEndReport& r) { return static_cast<double>(r.cpu_window.count()) / 1000.0; };
  rows.emplace_back(fmt::format("screen-to-viewer, steady state (after {}) p50", kStartUpPictures),
                    [&](const EndToEndReport& r) { return fmt::format("{:.1f}", percentile(steady(r), 50)); });
  rows.emplace_back("screen-to-viewer, steady state p99 (ms)", [&](const EndToEndReport& r) { return p99_cell(steady(r)); });
  rows.emplace_back("screen-to-viewer, steady state samples",
                    [&](const EndToEndReport& r) { return fmt::format("{}", steady(r).size()); });
  rows.emplace_back(fmt::format("screen-to-viewer, start-up (first {}) p50", kStartUpPictures),
                    [&](const EndToEndReport& r) { return fmt::format("{:.1f}", percentile(start(r), 50)); });
  rows.emplace_back("screen-to-viewer, start-up largest (ms)",
                    [&](const EndToEndReport& r) { return fmt::format("{:.1f}", percentile(start(r), 100)); });
  rows.emplace_back("pattern frames seen / painted", [](const EndToEndReport& r) {
    return fmt::format("{}/{}", r.capture_to_viewer_ms.size(), r.pattern_frames_painted);
  });
  rows.emplace_back("frames per second at the viewer", [&](const EndToEndReport& r) {
    return fmt::format("{:.1f}", window_s(r) > 0 ? static_cast<double>(r.frames_in_cpu_window) / window_s(r) : 0);
  });
  rows.emplace_back("first-frame latency (ms)", [](const EndToEndReport& r) {
    return fmt::format("{:.1f}", static_cast<double>(r.first_frame_latency.count()) / 1000.0);
  });
  rows.emplace_back("host CPU per frame (ms, service + agent)", [](const EndToEndReport& r) {
    return fmt::format("{:.2f}", r.frames_in_cpu_window ? r.host_cpu_ms / static_cast<double>(r.frames_in_cpu_window) : 0);
  });
  rows.emplace_back("host CPU (% of one core)", [&](const EndToEndReport& r) {
    return fmt::format("{:.1f}", window_s(r) > 0 ? r.host_cpu_ms / window_s(r) / 10.0 : 0);
  });
  rows.emplace_back("service CPU (s per s)", [&](const EndToEndReport& r) {
    return fmt::format("{:.3f}", window_s(r) > 0 ? r.service_cpu_ms / window_s(r) / 1000.0 : 0);
  });
  rows.emplace_back("first input, dispatcher start included (ms)", [](const EndToEndReport& r) {
    return fmt::format("{:.1f}", static_cast<double>(r.first_input_round_trip.count()) / 1000.0);
  });
  rows.emplace_back("pointer latency p50 (ms)",
                    [](const EndToEndReport& r) { return fmt::format("{:.1f}", percentile(r.pointer_latency_ms, 50)); });
  rows.emplace_back("pointer latency p99 (ms)", [](const EndToEndReport& r) { return p99_cell(r.pointer_latency_ms); });
  rows.emplace_back("key latency p50 (ms)",
                    [](const EndToEndReport& r) { return fmt::format("{:.1f}", percentile(r.key_latency_ms, 50)); });
  rows.emplace_back("key latency p99 (ms)", [](const EndToEndReport& r) { return p99_cell(r.key_latency_ms); });

  fmt::print("{:<48}", "figure");
  for (const auto& run : runs) fmt::print(" {:>22}", run.name);
  fmt::print("\n");
  for (const auto& [label, cell] : rows) {
    fmt::print("{:<48}", label);
    for (const auto& run : runs) fmt::print(" {:>22}", cell(run.report));
    fmt::print("\n");
  }
  for (const auto& run : runs) fmt::print("load average at the start of {}: {}\n", run.name, run.load);
}

int usage() {
  fmt::print(stderr, "usage: e2e_bench [seconds] [--anchor BUILD_DIR] [--runs N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 20;
  int turns = 1;
  std::optional<std::filesystem::path> anchor_dir;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--anchor" && i + 1 < argc) {
      anchor_dir = argv[++i];
    } else if (arg == "--runs" && i + 1 < argc) {
      turns = std::atoi(argv[++i]);
    } else if (i == 1 && arg.find_first_not_of("0123456789") == std::string::npos) {
      seconds = std::atoi(arg.c_str());
    } else {
      return usage();
    }
  }
  if (seconds < 1 || turns < 1) return usage();

  std::vector<Programs> builds{{"ours", BRIMVALE_HOST_SERVICE_BIN, BRIMVALE_CAPTURE_AGENT_BIN, BRIMVALE_INPUT_DISPATCHER_BIN}};
  if (anchor_dir) {
    const auto bin = [&](const char* program) { return *anchor_dir / "bins" / program / program; };
    builds.push_back({"anchor", bin("brimvale-host-service"), bin("brimvale-capture-agent"), bin("brimvale-input-dispatcher")});
  }
  fmt::print("End-to-end session, 1920x1080 private Xvfb, pattern painted at 30 fps, watched {} s\n", seconds);
  if (anchor_dir) fmt::print("anchor: {}\n", anchor_dir->string());
  std::vector<Run> runs;
  try {
    for (int turn = 0; turn < turns; ++turn) {
      for (const auto& build : builds) {
        EndToEndOptions options;
        options.service_program = build.service;
        options.agent_program = build.agent;
        options.input_dispatcher_program = build.dispatcher;
        options.width = 1920;
        options.height = 1080;
        options.pattern_fps = 30;
        options.watch = std::chrono::seconds(seconds);
        options.min_pictures = 1;
        Run run{turns > 1 ? fmt::format("{} {}", build.name, turn + 1) : build.name, brimvale::bench::load_average(), {}};
        run.report = run_end_to_end(options);
        runs.push_back(std::move(run));
      }
    }
  } catch (const std::exception& e) {
    fmt::print(stderr, "e2e_bench: {}\n", brimvale::describe(e));
    return 1;
  }
  print_table(runs);
  fmt::print("\nSame run, the codec benchmark's raw libx264 rows (1920x1080, per frame):\n");
  std::fflush(stdout);
  return run_codec_rows() == 0 ? 0 : 1;
}
