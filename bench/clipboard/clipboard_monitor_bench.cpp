// One monitor pass over an unchanged 3840x2160 image held by xclip on a private Xvfb, beside
// one hash_clipboard_bytes of the same pixels in the same run. The pass should cost little
// more than that hash: while the clipboard's change counter stands still, the image is not
// fetched or decoded again.

#include <benchmark/benchmark.h>

#include <memory>
#include <optional>

#include "brimvale/platform/clipboard.hpp"
#include "brimvale/platform/png_image.hpp"
#include "brimvale/testing/xclip_user.hpp"
#include "brimvale/testing/xvfb.hpp"
#include "main/clipboard_monitor.hpp"
#include "main/clipboard_routines.hpp"

namespace {

using namespace brimvale;

constexpr std::uint32_t kBenchWidth = 3840;
constexpr std::uint32_t kBenchHeight = 2160;

Bytes bench_pixels() {
  Bytes rgba(std::size_t{kBenchWidth} * kBenchHeight * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 11));
  return rgba;
}

struct BenchWorld {
  testing::Xvfb server{640, 480};
  testing::XclipUser user{server.name()};
  platform::Clipboard clipboard{server.name()};
  Bytes pixels = bench_pixels();
  std::shared_ptr<capture_agent::AgentCells> cells = std::make_shared<capture_agent::AgentCells>();
  std::optional<capture_agent::EventReceiver> rx;
  std::optional<capture_agent::ClipboardMonitor> monitor;

  BenchWorld() {
    user.copy("image/png", platform::encode_rgba_png(kBenchWidth, kBenchHeight, pixels));
    auto [tx, receiver] = runtime::mpsc_channel<proto::AgentEvent>(capture_agent::kAgentEventQueueCapacity);
    rx.emplace(std::move(receiver));
    monitor.emplace(clipboard, std::move(tx), cells);
    monitor->seed();
  }
};

BenchWorld& bench_world() {
  static BenchWorld world;
  return world;
}

void BM_MonitorPassUnchangedImage(benchmark::State& state) {
  auto& world = bench_world();
  for (auto _ : state) {
    if (!world.monitor->pass()) state.SkipWithError("the event queue closed");
  }
  if (world.cells->last_clip_image.get() != capture_agent::hash_clipboard_bytes(world.pixels)) {
    state.SkipWithError("the monitor did not see the held image");
  }
}
BENCHMARK(BM_MonitorPassUnchangedImage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HashClipboardPixels(benchmark::State& state) {
  auto& world = bench_world();
  for (auto _ : state) benchmark::DoNotOptimize(capture_agent::hash_clipboard_bytes(world.pixels));
}
BENCHMARK(BM_HashClipboardPixels)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
