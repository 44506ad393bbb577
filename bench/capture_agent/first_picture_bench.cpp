// How long the capture agent program takes, on a private Xvfb 1920x1080, from the service's
// first command of a session (the keyframe asked for at the pairing) to the first picture
// written on its pipe. The bench plays the service's end of the pipe: it answers the
// handshake, lets the agent settle (its encoder choice is made at start), sends the keyframe
// request and times the first binary frame. A fresh agent for every run, as each one starts
// capturing only once.
//
// An anchor runs in the same bench, interleaved with ours: another build of the agent program
// (for instance one copied aside before a change), given as the second argument; further
// programs after it (variants being tried) join the rotation, each named by its path. Without
// an anchor the figure measured before the first-picture work is printed beside ours instead.
//
// The machine's load is printed beside the figures (the 1-minute load at each run, its range
// over the runs); --busy N adds N busy loops of the bench's own for the whole run, to see the
// figures under a known load.
//
// Where the time went is read from each run's agent log (info level): how long after the ask
// the back-end was chosen and started, its first image made (the shared memory the X server
// fills), the cursor loop started, the encoder opened (beside the back-end's start), the
// cursor's first shape sent, and the first frame read out of the X server, waited for the
// first blackout scan and masked (the encoder is announced then). What is left after that is
// the first frame's conversion, its encode and the write.
//
// Usage: capture_agent_first_picture_bench [runs, default 10] [anchor agent program [more programs]]
//        [--busy N]

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent_pipe.hpp"
#include "machine_load.hpp"
#include "brimvale/ipc/pipe_io.hpp"
#include "brimvale/platform/named_pipe.hpp"
#include "brimvale/proto/agent_command.hpp"
#include "brimvale/testing/temp_dir.hpp"
#include "brimvale/testing/xvfb.hpp"

namespace {

namespace bv = brimvale;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Let the agent finish starting (encoder candidates settled) before the ask, as at a pairing,
// which comes seconds after the connection.
constexpr auto kSettle = 2s;
// No picture by then: the run counts as failed.
constexpr auto kPictureLimit = 5s;
// The first picture's time after the ask measured before the first-picture work, idle machine.
constexpr double kBeforeMs = 200.0;

using bv::bench_agent::BenchAgent;

// The log lines that mark the steps after the ask, in the order they usually come.
struct Step {
  const char* label;
  const char* text;
};
constexpr Step kSteps[] = {
    {"back-end chosen (probe done)", "capture path"},
    {"back-end started", "capture started"},
    {"first image made (X shm)", "IDXGIOutputDuplication acquired"},
    {"cursor loop up", "cursor probe: initial desktop attach"},
    {"encoder opened", "encoder opened"},
    {"cursor shape sent", "emitting"},
    {"first frame read and masked", "encoder initialised"},
};

// "2026-01-02T03:04:05.678901Z ..." as a system-clock time; none when the line has no stamp.
std::optional<std::chrono::system_clock::time_point> line_time(const std::string& line) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  long us = 0;
  const auto stamp = line.find("T");
  if (stamp == std::string::npos || stamp < 10) return std::nullopt;
  if (std::sscanf(line.c_str() + stamp - 10, "%4d-%2d-%2dT%2d:%2d:%2d.%6ldZ", &y, &mo, &d, &h, &mi, &s, &us) != 7) {
    return std::nullopt;
  }
  const std::chrono::sys_days day = std::chrono::year{y} / std::chrono::month{static_cast<unsigned>(mo)} /
                                    std::chrono::day{static_cast<unsigned>(d)};
  return std::chrono::system_clock::time_point(day) + std::chrono::hours{h} + std::chrono::minutes{mi} +
         std::chrono::seconds{s} + std::chrono::microseconds{us};
}

// Milliseconds after `asked` of each step's first log line at or after it.
std::map<std::string, double> steps_after(const std::filesystem::path& data_dir,
                                          std::chrono::system_clock::time_point asked) {
  std::map<std::string, double> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data_dir, ec)) {
    if (!entry.is_regular_file() || entry.path().filename().string().find("capture-agent") == std::string::npos) {
      continue;
    }
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      const auto at = line_time(line);
      if (!at || *at < asked - 1ms) continue;
      for (const auto& step : kSteps) {
        if (line.find(step.text) == std::string::npos || out.contains(step.label)) continue;
        out[step.label] = std::chrono::duration<double, std::milli>(*at - asked).count();
      }
    }
  }
  return out;
}

struct Series {
  std::vector<double> first_picture_ms;
  std::vector<double> loads;  // the 1-minute load at each run's start
  std::map<std::string, std::vector<double>> steps;
  int failed = 0;
};

void run_once(const std::string& program, const bv::testing::Xvfb& xvfb, const std::filesystem::path& root,
              const std::string& name, bv::platform::NamedPipeListener& listener,
              bv::platform::NamedPipeListener& audio_listener, Series& series) {
  const auto data_dir = root / name;
  series.loads.push_back(bv::bench::load_one_minute());
  {
    BenchAgent agent(program, xvfb.name(), root / "run", data_dir, "info", listener, &audio_listener);
    std::this_thread::sleep_for(kSettle);
    const auto asked_wall = std::chrono::system_clock::now();
    const auto asked = Clock::now();
    agent.send(bv::proto::AgentBound(bv::proto::agent_bound::ForceKeyframe{}));
    while (!agent.first_video() && Clock::now() - asked < kPictureLimit) std::this_thread::sleep_for(1ms);
    const auto first = agent.first_video();
    if (!first) {
      ++series.failed;
      return;
    }
    series.first_picture_ms.push_back(std::chrono::duration<double, std::milli>(*first - asked).count());
    // The agent flushes its log as it goes; a moment for the last lines.
    std::this_thread::sleep_for(100ms);
    for (const auto& [label, ms] : steps_after(data_dir, asked_wall)) series.steps[label].push_back(ms);
  }
  std::error_code ec;
  std::filesystem::remove_all(data_dir, ec);
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

void print(const char* label, const Series& s) {
  const auto [low, high] = std::minmax_element(s.loads.begin(), s.loads.end());
  // Under 100 runs the nearest-rank p99 is the largest run: it is named so.
  const bool few = s.first_picture_ms.size() < 100;
  fmt::print("{:<8} first picture after the ask: p50 {:6.1f} ms  p90 {:6.1f} ms  {} {:6.1f} ms  min {:6.1f}  ({} runs, "
             "{} failed; load {:.1f}-{:.1f})\n",
             label, percentile(s.first_picture_ms, 0.5), percentile(s.first_picture_ms, 0.9),
             few ? "p99 (= largest)" : "p99", percentile(s.first_picture_ms, 0.99),
             percentile(s.first_picture_ms, 0.0), s.first_picture_ms.size(), s.failed, s.loads.empty() ? 0.0 : *low,
             s.loads.empty() ? 0.0 : *high);
  for (const auto& step : kSteps) {
    const auto it = s.steps.find(step.label);
    if (it == s.steps.end()) continue;
    fmt::print("           {:<36} p50 {:6.1f} ms  p99 {:6.1f} ms after the ask\n", step.label,
               percentile(it->second, 0.5), percentile(it->second, 0.99));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int busy = 0;
  if (const auto flag = std::find(args.begin(), args.end(), "--busy"); flag != args.end()) {
    if (flag + 1 == args.end()) {
      fmt::print(stderr, "usage: capture_agent_first_picture_bench [runs] [anchor program [more]] [--busy N]\n");
      return 2;
    }
    busy = std::max(0, std::atoi((flag + 1)->c_str()));
    args.erase(flag, flag + 2);
  }
  const int runs = !args.empty() ? std::max(1, std::atoi(args[0].c_str())) : 10;
  // The anchor first, then any further programs.
  const std::vector<std::string> others(args.begin() + std::min<std::ptrdiff_t>(1, std::ssize(args)), args.end());
  const std::string load_before = bv::bench::load_average();
  const bv::bench::BusyLoops loops(busy);
  bv::testing::Xvfb xvfb(1920, 1080);
  bv::testing::XClient client(xvfb.name());
  client.fill(0, 0, 1920, 1080, 0x336699);
  client.fill(100, 100, 400, 300, 0xcc8844);
  bv::testing::TempDir dir("agent-first-picture-bench");
  const bv::platform::NamedPipes pipes(dir.path() / "run");
  auto listener = pipes.listen(bv::ipc::kAgentPipeName);
  auto audio_listener = pipes.listen(bv::ipc::kAudioPipeName);

  Series ours;
  std::vector<Series> theirs(others.size());
  for (int i = 0; i < runs; ++i) {
    run_once(BRIMVALE_CAPTURE_AGENT_BIN, xvfb, dir.path(), fmt::format("ours-{}", i), listener, audio_listener, ours);
    for (std::size_t k = 0; k < others.size(); ++k) {
      run_once(others[k], xvfb, dir.path(), fmt::format("other{}-{}", k, i), listener, audio_listener, theirs[k]);
    }
  }

  fmt::print("capture agent, 1920x1080 Xvfb: the service's first command to the first picture on the pipe\n");
  fmt::print("load average before: {}; after: {}; busy loops of the bench's own: {}\n", load_before,
             bv::bench::load_average(), busy);
  print("ours", ours);
  for (std::size_t k = 0; k < others.size(); ++k) {
    print(k == 0 ? "anchor" : "other", theirs[k]);
    fmt::print("{}: {}\n", k == 0 ? "anchor" : "other", others[k]);
  }
  if (others.empty()) {
    fmt::print("anchor   (no anchor program given) first picture measured before: {:.0f} ms, idle machine\n",
               kBeforeMs);
  }
  return ours.failed == 0 ? 0 : 1;
}
