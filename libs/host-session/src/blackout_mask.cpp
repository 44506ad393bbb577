#include "brimvale/host_session/blackout_mask.hpp"

#include <algorithm>
#include <cstring>

#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/clock.hpp"

namespace brimvale::host_session {

namespace {

constexpr std::string_view kScannerLogTarget = "brimvale_host_session::capture_loop";

void fill_mask_row(std::uint8_t* row, std::size_t pixels) {
  // Byte copies of one word: the compiler turns this into wide stores, and a row needs no
  // alignment.
  for (std::size_t i = 0; i < pixels; ++i) std::memcpy(row + i * 4, &kBlackoutMaskPixel, 4);
}

}  // namespace

void paint_blackout_rects(std::span<std::uint8_t> data, std::uint64_t stride, std::uint32_t width,
                          std::uint32_t height, std::span<const capture::BlackoutRect> rects, std::int32_t origin_x,
                          std::int32_t origin_y) {
  const std::uint64_t length = data.size();
  for (const auto& r : rects) {
    // 64-bit: a far-away rectangle minus an origin must not wrap around.
    const std::int64_t x0 = std::max<std::int64_t>(std::int64_t{r.left} - origin_x, 0);
    const std::int64_t y0 = std::max<std::int64_t>(std::int64_t{r.top} - origin_y, 0);
    const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{r.right} - origin_x, width);
    const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{r.bottom} - origin_y, height);
    if (x1 - x0 <= 0 || y0 >= y1) continue;
    const std::uint64_t row_bytes = static_cast<std::uint64_t>(x1 - x0) * 4;
    for (std::int64_t y = y0; y < y1; ++y) {
      const std::uint64_t start = static_cast<std::uint64_t>(y) * stride + static_cast<std::uint64_t>(x0) * 4;
      if (start + row_bytes > length) continue;
      fill_mask_row(data.data() + start, static_cast<std::size_t>(x1 - x0));
    }
  }
}

void mask_blackout_rects(std::span<std::uint8_t> data, std::uint64_t stride, std::uint32_t width,
                         std::uint32_t height, capture::BlackoutCache& cache, const ActiveMonitorRect& monitor,
                         const platform::Clock& clock) {
  if (!cache.stored()) {
    // No scan has said where the private windows are yet: any of them may be anywhere.
    const std::uint64_t row_bytes = std::uint64_t{width} * 4;
    for (std::uint64_t y = 0; y < height && y * stride + row_bytes <= data.size(); ++y) {
      fill_mask_row(data.data() + y * stride, width);
    }
    return;
  }
  const std::vector<capture::BlackoutRect> rects = capture::cached_blackout_rects(cache, capture::kBlackoutMaxAge, clock);
  if (rects.empty()) return;
  const std::optional<MonitorRect> origin = monitor.get();
  paint_blackout_rects(data, stride, width, height, rects, origin ? origin->left : 0, origin ? origin->top : 0);
}

void run_blackout_scanner(const std::atomic<bool>& shutdown, capture::BlackoutCache& cache,
                          const BlackoutScannerHooks& hooks, const platform::Clock& clock, bool failed_before) {
  // One warning per run: a scanner that cannot read the windows would otherwise log every 50 ms.
  bool failure_reported = failed_before;
  while (!shutdown.load()) {
    try {
      capture::store_blackout_rects(cache, hooks.scan(), clock);
    } catch (const std::exception& e) {
      cache.scan_failed();
      if (!failure_reported) {
        BV_LOG_WARN(kScannerLogTarget, "blackout scan failed", log::error_field("error", e));
        failure_reported = true;
      } else {
        BV_LOG_DEBUG(kScannerLogTarget, "blackout scan failed", log::error_field("error", e));
      }
    }
    hooks.sleep_for(kBlackoutScanPeriod);
  }
  BV_LOG_INFO(kScannerLogTarget, "blackout scanner exiting (shutdown)");
}

}  // namespace brimvale::host_session
