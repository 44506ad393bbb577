// How long the capture agent program takes, on a private Xvfb 1920x1080, from the service's
// first command of a session (the keyframe asked for at the pairing) to the first picture
// written on its pipe. The bench plays the service's end of the pipe: it answers the
// handshake, lets the agent settle (its encoder choice is made at start), sends the keyframe
// request and times the first binary frame. A fresh agent for every run, as each one starts
// capturing only once.
//
// An anchor runs in the same bench, interleaved with ours: another build of the agent program
// (for instance one copied aside before a change), given as the second argument. Without one
// the figure measured before the first-picture work is printed beside ours instead.
//
// Where the time went is read from each run's agent log (info level): how long after the ask
// the back-end was chosen and started, its first image made (the shared memory the X server
// fills), the cursor loop started, the encoder opened (beside the back-end's start), the
// cursor's first shape sent, and the first frame read out of the X server, waited for the
// first blackout scan and masked (the encoder is announced then). What is left after that is
// the first frame's conversion, its encode and the write.
//
// Usage: capture_agent_first_picture_bench [runs, default 10] [anchor agent program]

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
  std::map<std::string, std::vector<double>> steps;
  int failed = 0;
};

void run_once(const std::string& program, const bv::testing::Xvfb& xvfb, const std::filesystem::path& root,
              const std::string& name, bv::platform::NamedPipeListener& listener,
              bv::platform::NamedPipeListener& audio_listener, Series& series) {
  const auto data_dir = root / name;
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
  fmt::print("{:<8} first picture after the ask: p50 {:6.1f} ms  p99 {:6.1f} ms  min {:6.1f}  ({} runs, {} failed)\n",
             label, percentile(s.first_picture_ms, 0.5), percentile(s.first_picture_ms, 0.99),
             percentile(s.first_picture_ms, 0.0), s.first_picture_ms.size(), s.failed);
  for (const auto& step : kSteps) {
    const auto it = s.steps.find(step.label);
    if (it == s.steps.end()) continue;
    fmt::print("           {:<36} p50 {:6.1f} ms  p99 {:6.1f} ms after the ask\n", step.label,
               percentile(it->second, 0.5), percentile(it->second, 0.99));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const std::optional<std::string> anchor_program = argc > 2 ? std::optional<std::string>(argv[2]) : std::nullopt;
  bv::testing::Xvfb xvfb(1920, 1080);
  bv::testing::XClient client(xvfb.name());
  client.fill(0, 0, 1920, 1080, 0x336699);
  client.fill(100, 100, 400, 300, 0xcc8844);
  bv::testing::TempDir dir("agent-first-picture-bench");
  const bv::platform::NamedPipes pipes(dir.path() / "run");
  auto listener = pipes.listen(bv::ipc::kAgentPipeName);
  auto audio_listener = pipes.listen(bv::ipc::kAudioPipeName);

  Series ours;
  Series anchor;
  for (int i = 0; i < runs; ++i) {
    run_once(BRIMVALE_CAPTURE_AGENT_BIN, xvfb, dir.path(), fmt::format("ours-{}", i), listener, audio_listener, ours);
    if (anchor_program) {
      run_once(*anchor_program, xvfb, dir.path(), fmt::format("anchor-{}", i), listener, audio_listener, anchor);
    }
  }

  fmt::print("capture agent, 1920x1080 Xvfb: the service's first command to the first picture on the pipe\n");
  print("ours", ours);
  if (anchor_program) {
    print("anchor", anchor);
    fmt::print("anchor: {}\n", *anchor_program);
  } else {
    fmt::print("anchor   (no anchor program given) first picture measured before: {:.0f} ms, idle machine\n",
               kBeforeMs);
  }
  return ours.failed == 0 ? 0 : 1;
}
