// From the launch of the dispatcher program to its pipe connected, and to the first pointer
// move acknowledged (injected and synced on a private Xvfb), over several launches: the
// service's connection (attempts from the launch on, the fixed pause as their upper bound)
// beside a fixed 200 ms pause before the first attempt, in the same run. Launches alternate
// between the two so that a busy machine weighs on both alike.
//
// Usage: dispatcher_start_bench [launches each way, default 15]

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "brimvale/input_dispatcher/client.hpp"
#include "brimvale/platform/process_launcher.hpp"
#include "brimvale/testing/temp_dir.hpp"
#include "brimvale/testing/xvfb.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace bv = brimvale;
namespace id = brimvale::input_dispatcher;

// The service's figures: the pause it used to sleep, and its connection limit.
constexpr std::chrono::milliseconds kStartPause{200};
constexpr std::chrono::milliseconds kConnectLimit{5000};

struct Samples {
  std::vector<double> connected_ms;
  std::vector<double> first_move_ms;
};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string summary(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return fmt::format("min {:6.1f}  median {:6.1f}  max {:6.1f} ms", ms.front(), ms[ms.size() / 2], ms.back());
}

using Connect = std::function<bv::UniqueFd(const bv::platform::NamedPipes&, const std::string&, std::uint32_t)>;

void launch_once(const bv::testing::Xvfb& xvfb, const std::filesystem::path& dir, const std::string& pipe_name,
                 const Connect& connect, Samples& out) {
  bv::platform::LaunchRequest request;
  request.program = BRIMVALE_INPUT_DISPATCHER_BIN;
  request.args = {"daemon", pipe_name};
  request.environment = {"BRIMVALE_RUN_DIR=" + (dir / "run").string(),
                         "BRIMVALE_PROGRAM_DATA=" + (dir / "data").string(), "DISPLAY=" + xvfb.name()};
  const auto start = Clock::now();
  auto daemon = bv::platform::PosixProcessLauncher().launch(request);
  const bv::UniqueFd pipe = connect(bv::platform::NamedPipes(dir / "run"), pipe_name, daemon.pid);
  out.connected_ms.push_back(ms_since(start));
  (void)id::dispatcher_send(pipe.get(), id::daemon_command::MouseMoveNorm{0.5f, 0.5f});
  out.first_move_ms.push_back(ms_since(start));
  (void)id::dispatcher_send(pipe.get(), id::daemon_command::Exit{});
  // Its end is not timed; the next launch must not find the old one still starting up.
  for (int i = 0; i < 5000 && !daemon.process.try_exit_code(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

int main(int argc, char** argv) {
  const int launches = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  bv::testing::Xvfb xvfb(1920, 1080);
  bv::testing::TempDir dir("dispatcher-start-bench");

  const Connect ours = [](const bv::platform::NamedPipes& pipes, const std::string& name, std::uint32_t pid) {
    return id::connect_started_dispatcher(pipes, name, kStartPause, kConnectLimit, pid);
  };
  const Connect fixed_pause = [](const bv::platform::NamedPipes& pipes, const std::string& name, std::uint32_t pid) {
    std::this_thread::sleep_for(kStartPause);
    return id::connect_dispatcher_pipe(pipes, name, kConnectLimit, pid);
  };
  Samples ours_samples;
  Samples anchor_samples;
  for (int i = 0; i < launches; ++i) {
    launch_once(xvfb, dir.path(), fmt::format("ours-{}", i), ours, ours_samples);
    launch_once(xvfb, dir.path(), fmt::format("anchor-{}", i), fixed_pause, anchor_samples);
  }

  fmt::print("launches: {} each way\n", launches);
  fmt::print("launch to connected, attempts from the launch on: {}\n", summary(ours_samples.connected_ms));
  fmt::print("launch to connected, fixed 200 ms pause first:    {}\n", summary(anchor_samples.connected_ms));
  fmt::print("launch to first move synced, from the launch on:  {}\n", summary(ours_samples.first_move_ms));
  fmt::print("launch to first move synced, fixed pause first:   {}  (aim for ours: at most 60 ms)\n",
             summary(anchor_samples.first_move_ms));
  return 0;
}
