#pragma once
// Private windows painted black in the captured frames: the scanner thread's body, which
// keeps the blackout cache current, and the masking step the capture loop runs on every frame
// before it is scaled and encoded. Log target "brimvale_host_session::capture_loop".

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "brimvale/capture/blackout.hpp"
#include "brimvale/host_session/capture_loop.hpp"

namespace brimvale::platform {
class Clock;
}

namespace brimvale::host_session {

// Pause between two window scans.
inline constexpr std::chrono::milliseconds kBlackoutScanPeriod{50};
// How long the first frame waits for the scanner's first scan (a few milliseconds of X
// requests, run beside the back-end's start) before it is masked whole.
inline constexpr std::chrono::milliseconds kFirstScanWait{1000};
// The mask pixel: opaque black, bytes 00 00 00 FF in B, G, R, A order.
inline constexpr std::uint32_t kBlackoutMaskPixel = 0xFF000000;

// Paints each rectangle (virtual-desktop pixels) opaque black in a BGRA frame whose top-left
// corner lies at (origin_x, origin_y) of the desktop: clipped to the frame, rows that would
// run past the end of `data` skipped. Pure but for the pixels; any thread.
void paint_blackout_rects(std::span<std::uint8_t> data, std::uint64_t stride, std::uint32_t width,
                          std::uint32_t height, std::span<const capture::BlackoutRect> rects, std::int32_t origin_x,
                          std::int32_t origin_y);

// The masking step of one frame: the cache's rectangles (see BlackoutCache::cached; the
// maximum age is kBlackoutMaxAge) placed by the captured monitor's origin ((0, 0) when none is
// published). The cache's lock is released before the monitor's is taken. An empty list
// leaves the frame as it is. Before the cache holds a first scan the whole picture (width x
// height, as far as `data` goes; row padding untouched) is painted black: masking fails
// closed. Encode thread.
void mask_blackout_rects(std::span<std::uint8_t> data, std::uint64_t stride, std::uint32_t width,
                         std::uint32_t height, capture::BlackoutCache& cache, const ActiveMonitorRect& monitor,
                         const platform::Clock& clock);

// What the scanner thread needs from its host.
struct BlackoutScannerHooks {
  // One scan of the windows; throws when the windows cannot be read (the cache then keeps its
  // last rectangles and ages, which the masking step reports).
  std::function<std::vector<capture::BlackoutRect>()> scan;
  // Blocks the scanner for the pause between scans.
  std::function<void(std::chrono::milliseconds)> sleep_for;
};

// The body of the thread "gf-blackout-scanner": until `shutdown` is set, scan, store the
// result (an empty one too), sleep kBlackoutScanPeriod; then logs INFO "blackout scanner
// exiting (shutdown)". A failed scan stores nothing (the cache keeps the last rectangles, or
// none, so that frames stay masked whole; it is noted with BlackoutCache::scan_failed, which
// ends a wait for the first scan) and is logged "blackout scan failed" with `error`:
// the run's first failure at WARN, the later ones at DEBUG. `failed_before`: the host's own
// scan before the thread started failed and was reported at WARN already.
void run_blackout_scanner(const std::atomic<bool>& shutdown, capture::BlackoutCache& cache,
                          const BlackoutScannerHooks& hooks, const platform::Clock& clock,
                          bool failed_before = false);

}  // namespace brimvale::host_session
