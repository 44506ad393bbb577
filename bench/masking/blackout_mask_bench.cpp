// The masking step the capture loop runs on every frame, at 1920x1080 with private windows
// covering 40% of it, beside a memcpy of the whole frame in the same run (the anchor), and
// with an empty list (a scan that found nothing). The summary at the end gives the ratio to
// the anchor; run with --benchmark_repetitions=5 on a shared machine (it takes the medians).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "brimvale/capture/blackout.hpp"
#include "brimvale/host_session/blackout_mask.hpp"
#include "brimvale/platform/clock.hpp"

namespace {

using brimvale::capture::BlackoutCache;
using brimvale::capture::BlackoutRect;
using brimvale::host_session::ActiveMonitorRect;

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr std::uint64_t kStride = kWidth * 4;
constexpr std::size_t kFrameBytes = kStride * kHeight;

// Two windows, 40% of the frame together: 960x540 and 960x324.
const std::vector<BlackoutRect> kCovering = {{0, 0, 960, 540}, {960, 540, 1920, 864}};

std::vector<std::uint8_t> frame_bytes() {
  std::vector<std::uint8_t> frame(kFrameBytes);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 31);
  return frame;
}

void BM_MemcpyFrame(benchmark::State& state) {
  const auto source = frame_bytes();
  std::vector<std::uint8_t> target(kFrameBytes);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), kFrameBytes);
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}

void mask_run(benchmark::State& state, const std::vector<BlackoutRect>& rects) {
  auto frame = frame_bytes();
  // A clock that stands still: the stored list stays fresh however long the run.
  const brimvale::platform::ManualClock clock;
  BlackoutCache cache;
  brimvale::capture::store_blackout_rects(cache, rects, clock);
  ActiveMonitorRect monitor;
  monitor.set(brimvale::host_session::MonitorRect{0, 0, static_cast<std::int32_t>(kWidth), static_cast<std::int32_t>(kHeight)});
  for (auto _ : state) {
    brimvale::host_session::mask_blackout_rects(frame, kStride, kWidth, kHeight, cache, monitor, clock);
    benchmark::DoNotOptimize(frame.data());
    benchmark::ClobberMemory();
  }
}

void BM_Mask40Percent(benchmark::State& state) { mask_run(state, kCovering); }
void BM_MaskEmptyList(benchmark::State& state) { mask_run(state, {}); }

BENCHMARK(BM_MemcpyFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Mask40Percent)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MaskEmptyList)->Unit(benchmark::kNanosecond);

// Keeps each run's real time per iteration (ns), by benchmark name.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration) times_[r.run_name.function_name].push_back(r.GetAdjustedRealTime() *
                                                                                    scale(r.time_unit));
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double median(const std::string& name) const {
    auto v = times_.at(name);
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }

 private:
  static double scale(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kSecond: return 1e9;
      case benchmark::kMillisecond: return 1e6;
      case benchmark::kMicrosecond: return 1e3;
      default: return 1.0;
    }
  }
  std::map<std::string, std::vector<double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The covered share, computed from the rectangles as the masking step clips them.
  std::vector<std::uint8_t> covered(std::size_t{kWidth} * kHeight, 0);
  for (const auto& r : kCovering) {
    for (int y = r.top; y < r.bottom; ++y) std::fill_n(covered.begin() + y * kWidth + r.left, r.right - r.left, 1);
  }
  const double share = static_cast<double>(std::count(covered.begin(), covered.end(), 1)) / covered.size();
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  const double memcpy_ns = collector.median("BM_MemcpyFrame");
  const double mask_ns = collector.median("BM_Mask40Percent");
  const double empty_ns = collector.median("BM_MaskEmptyList");
  fmt::print("\nsummary (medians): frame {}x{}, {:.1f}% covered\n", kWidth, kHeight, share * 100);
  fmt::print("  memcpy of the frame (anchor)  {:9.1f} us\n", memcpy_ns / 1e3);
  fmt::print("  mask, 40% covered             {:9.1f} us  = {:.3f} x memcpy (aim <= 0.35)\n", mask_ns / 1e3,
             mask_ns / memcpy_ns);
  fmt::print("  mask, empty list              {:9.3f} us  (aim <= 1 us)\n", empty_ns / 1e3);
  benchmark::Shutdown();
  return 0;
}
