// The capture agent program at rest on a private Xvfb, against a service end of the bench's
// own that answers the handshake and reads (and drops) whatever the agent sends, as the
// service does. Two agents run side by side for the same time:
//   ours:   connected, no capture asked for (no session): its capture and cursor loops sleep;
//   anchor: the service's first command of a session (the keyframe asked for at the pairing)
//           sent once, after both have settled: capture, blackout scans and cursor passes run
//           as they always used to. How long its first picture took after the ask is printed
//           too (back-end, first scan, first cursor pass and encoder all start then).
// The screen changes once after the start. For each: wake-ups a second (voluntary and
// involuntary context switches of every thread, from /proc) and resident memory at the end,
// then the threads that woke most.
//
// Usage: capture_agent_idle_bench [seconds, default 30]

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "agent_pipe.hpp"
#include "process_at_rest.hpp"
#include "brimvale/ipc/pipe_io.hpp"
#include "brimvale/platform/named_pipe.hpp"
#include "brimvale/proto/agent_command.hpp"
#include "brimvale/testing/temp_dir.hpp"
#include "brimvale/testing/xvfb.hpp"

namespace {

namespace bv = brimvale;
using namespace std::chrono_literals;

// Let the agents finish starting (encoder candidates settled, first pictures sent) first.
constexpr auto kSettle = 3s;

using bv::bench_agent::BenchAgent;
using bv::bench::measure;
using bv::bench::Measure;
using bv::bench::switches_by_thread;

void print(const char* label, const Measure& m) {
  fmt::print("{:<52} {:8.1f} wake-ups/s   RSS {:6.1f} MB (anonymous {:.1f}, files {:.1f})\n", label,
             m.wakeups_per_s, m.rss_mb, m.anon_mb, m.file_mb);
  fmt::print("    busiest threads: {}\n", bv::bench::busiest_threads(m, 6, 1));
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  bv::testing::Xvfb xvfb(1920, 1080);
  bv::testing::XClient client(xvfb.name());
  client.fill(0, 0, 1920, 1080, 0x336699);
  bv::testing::TempDir dir("agent-idle-bench");
  const bv::platform::NamedPipes pipes(dir.path() / "run");
  auto listener = pipes.listen(bv::ipc::kAgentPipeName);
  auto audio_listener = pipes.listen(bv::ipc::kAudioPipeName);
  BenchAgent ours(BRIMVALE_CAPTURE_AGENT_BIN, xvfb.name(), dir.path() / "run", dir.path() / "ours", "warn", listener,
                  &audio_listener);
  BenchAgent anchor(BRIMVALE_CAPTURE_AGENT_BIN, xvfb.name(), dir.path() / "run", dir.path() / "anchor", "warn",
                    listener, &audio_listener);
  // Asked once the agents have settled (as at a pairing, which comes seconds after the connection).
  std::this_thread::sleep_for(kSettle);
  const auto asked = std::chrono::steady_clock::now();
  anchor.send(bv::proto::AgentBound(bv::proto::agent_bound::ForceKeyframe{}));
  std::this_thread::sleep_for(1s);
  // The screen changes once: the anchor's capture encodes it, ours has nothing running to see it.
  client.fill(100, 100, 400, 300, 0xcc8844);
  std::this_thread::sleep_for(1s);

  const auto ours_before = switches_by_thread(ours.pid());
  const auto anchor_before = switches_by_thread(anchor.pid());
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto ours_after = switches_by_thread(ours.pid());
  const auto anchor_after = switches_by_thread(anchor.pid());

  fmt::print("capture agent at rest on a still 1920x1080 screen, {:.1f} s (after one change)\n", elapsed);
  print("ours: connected, no capture asked for", measure(ours.pid(), ours_before, ours_after, elapsed));
  print("anchor: capture asked for once (loops as before)", measure(anchor.pid(), anchor_before, anchor_after, elapsed));
  if (const auto first = anchor.first_video()) {
    fmt::print("anchor: first picture {:.1f} ms after the ask (capture, scan, cursor pass and encoder started then)\n",
               std::chrono::duration<double, std::milli>(*first - asked).count());
  }
  std::string files;
  const auto resident = bv::bench::residency(ours.pid()).files;
  for (std::size_t i = 0; i < resident.size() && i < 8; ++i) {
    files += fmt::format("{}{} {:.1f}", i ? ", " : "", resident[i].second, static_cast<double>(resident[i].first) / 1024.0);
  }
  fmt::print("ours, resident mapped files (MB): {}\n", files);
  return 0;
}
