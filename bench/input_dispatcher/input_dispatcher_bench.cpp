// The round trip of `mouse-move-norm` through the dispatcher program on a private Xvfb (the
// line written, the move injected and synced by the daemon, "ok" read back) beside the same
// pointer move made in-process with XTestFakeMotionEvent and XSync, in the same run. Rounds
// alternate between the two so that a busy machine weighs on both alike; the summary gives
// the median and 99th percentile of each and their ratio.
//
// Usage: input_dispatcher_bench [moves per round, default 2000] [rounds, default 3]

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "brimvale/input_dispatcher/client.hpp"
#include "brimvale/platform/process_launcher.hpp"
#include "brimvale/testing/temp_dir.hpp"
#include "brimvale/testing/xvfb.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

using Clock = std::chrono::steady_clock;
namespace bv = brimvale;

struct Figures {
  double median_us = 0;
  double p99_us = 0;
};

Figures figures(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return Figures{us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

float position(int i) { return static_cast<float>((i * 37) % 1000) / 1000.0f; }

}  // namespace

int main(int argc, char** argv) {
  const int moves = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  bv::testing::Xvfb xvfb(1920, 1080);
  bv::testing::TempDir dir("dispatcher-bench");

  bv::platform::LaunchRequest request;
  request.program = BRIMVALE_INPUT_DISPATCHER_BIN;
  request.args = {"daemon", "bench"};
  request.environment = {"BRIMVALE_RUN_DIR=" + (dir / "run").string(),
                         "BRIMVALE_PROGRAM_DATA=" + (dir / "data").string(), "DISPLAY=" + xvfb.name()};
  auto daemon = bv::platform::PosixProcessLauncher().launch(request);
  const bv::UniqueFd pipe = bv::input_dispatcher::connect_dispatcher_pipe(
      bv::platform::NamedPipes(dir / "run"), "bench", std::chrono::seconds(20), daemon.pid);

  Display* display = XOpenDisplay(xvfb.name().c_str());
  std::vector<double> through_dispatcher;
  std::vector<double> in_process;
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < moves; ++i) {
      const auto start = Clock::now();
      (void)bv::input_dispatcher::dispatcher_send(
          pipe.get(), bv::input_dispatcher::daemon_command::MouseMoveNorm{position(i), position(i + 500)});
      through_dispatcher.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    for (int i = 0; i < moves; ++i) {
      const auto start = Clock::now();
      XTestFakeMotionEvent(display, -1, static_cast<int>(position(i) * 1920), static_cast<int>(position(i + 500) * 1080),
                           CurrentTime);
      XSync(display, False);
      in_process.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  (void)bv::input_dispatcher::dispatcher_send(pipe.get(), bv::input_dispatcher::daemon_command::Exit{});
  XCloseDisplay(display);

  const Figures d = figures(through_dispatcher);
  const Figures x = figures(in_process);
  fmt::print("moves: {} x {} rounds, each way\n", moves, rounds);
  fmt::print("mouse-move-norm through the dispatcher (line to \"ok\"): median {:.1f} us, p99 {:.1f} us\n", d.median_us,
             d.p99_us);
  fmt::print("XTestFakeMotionEvent + XSync in-process:             median {:.1f} us, p99 {:.1f} us\n", x.median_us,
             x.p99_us);
  fmt::print("ratio: median {:.2f}x, p99 {:.2f}x (aim: at most 3x)\n", d.median_us / x.median_us, d.p99_us / x.p99_us);
  return 0;
}
