// The masking step on frames with a padded stride and the scanner body, on a manual clock.

#include "brimvale/host_session/blackout_mask.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/clock.hpp"

namespace brimvale::host_session {
namespace {

using namespace std::chrono_literals;
using capture::BlackoutRect;

constexpr std::uint32_t kWidth = 200;
constexpr std::uint32_t kHeight = 100;
constexpr std::uint64_t kStride = kWidth * 4 + 24;  // padded rows

// Every byte different, so a stray write anywhere shows.
std::vector<std::uint8_t> patterned(std::size_t bytes) {
  std::vector<std::uint8_t> out(bytes);
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return out;
}

// Frame-coordinate areas that must come out black ({left, top, right, bottom}).
struct Area {
  std::int64_t left, top, right, bottom;
};

void expect_masked_exactly(const std::vector<std::uint8_t>& before, const std::vector<std::uint8_t>& after,
                           const std::vector<Area>& black, std::size_t buffer_bytes) {
  ASSERT_EQ(before.size(), after.size());
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < after.size(); ++i) {
    const std::uint64_t y = i / kStride;
    const std::uint64_t in_row = i % kStride;
    const std::uint64_t x = in_row / 4;
    bool masked = false;
    if (in_row < kWidth * 4 && y < kHeight) {
      // A row that does not fit whole in the buffer is skipped.
      for (const auto& a : black) {
        const bool row_fits = y * kStride + static_cast<std::uint64_t>(a.right) * 4 <= buffer_bytes;
        if (static_cast<std::int64_t>(x) >= a.left && static_cast<std::int64_t>(x) < a.right &&
            static_cast<std::int64_t>(y) >= a.top && static_cast<std::int64_t>(y) < a.bottom && row_fits) {
          masked = true;
        }
      }
    }
    const std::uint8_t want = masked ? (in_row % 4 == 3 ? 0xFF : 0x00) : before[i];
    if (after[i] != want && ++wrong <= 5) {
      ADD_FAILURE() << "byte " << i << " (x " << x << ", y " << y << "): " << int(after[i]) << " != " << int(want);
    }
  }
  EXPECT_EQ(wrong, 0u);
}

TEST(BlackoutMask, RectanglesArePlacedByTheMonitorOriginAndClippedToTheFrame) {
  struct Case {
    const char* what;
    std::optional<MonitorRect> monitor;
    std::vector<BlackoutRect> rects;
    std::vector<Area> black;
    std::size_t buffer_bytes = kStride * kHeight;
  };
  const std::vector<Case> cases = {
      {"straddling the left and bottom edges", MonitorRect{0, 0, 200, 100}, {{-50, 80, 30, 130}}, {{0, 80, 30, 100}}},
      {"straddling the right edge", MonitorRect{0, 0, 200, 100}, {{150, 0, 400, 10}}, {{150, 0, 200, 10}}},
      {"wholly on another monitor", MonitorRect{0, 0, 200, 100}, {{2000, 0, 2100, 50}, {-300, 0, -1, 100}}, {}},
      {"right-hand monitor: desktop 1920..2020 is columns 0..99", MonitorRect{1920, 0, 200, 100},
       {{1920, 10, 2020, 20}}, {{0, 10, 100, 20}}},
      {"monitor left of the primary", MonitorRect{-1280, -50, 200, 100}, {{-1270, -50, -1260, -40}},
       {{10, 0, 20, 10}}},
      {"no published monitor: origin (0, 0)", std::nullopt, {{10, 10, 20, 20}}, {{10, 10, 20, 20}}},
      {"several, overlapping", MonitorRect{0, 0, 200, 100}, {{0, 0, 50, 50}, {25, 25, 75, 75}},
       {{0, 0, 50, 50}, {25, 25, 75, 75}}},
      {"empty after clipping", MonitorRect{0, 0, 200, 100}, {{200, 0, 300, 10}, {0, 100, 10, 200}}, {}},
      // The buffer ends in the middle of row 60: rows 60 and later stay as they were.
      {"rows past a short buffer are untouched", MonitorRect{0, 0, 200, 100}, {{0, 50, 200, 70}}, {{0, 50, 200, 70}},
       kStride * 60 + 100},
      {"far-away coordinates do not wrap", MonitorRect{INT32_MAX - 10, 0, 200, 100},
       {{INT32_MIN, 0, INT32_MIN + 5, 10}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::ManualClock clock;
    capture::BlackoutCache cache;
    capture::store_blackout_rects(cache, c.rects, clock);
    ActiveMonitorRect monitor;
    monitor.set(c.monitor);
    const auto before = patterned(c.buffer_bytes);
    auto frame = before;
    mask_blackout_rects(frame, kStride, kWidth, kHeight, cache, monitor, clock);
    expect_masked_exactly(before, frame, c.black, c.buffer_bytes);
  }
}

// Masking fails closed: until a scan has told where the private windows are, any of them may
// be anywhere, so the whole picture is black (its row padding stays as it was).
TEST(BlackoutMask, BeforeTheFirstScanTheWholeFrameIsMaskedAndAStalledScannerStillMasks) {
  log::CaptureLogs logs;
  platform::ManualClock clock;
  capture::BlackoutCache cache;
  ActiveMonitorRect monitor;
  monitor.set(MonitorRect{1920, 0, 200, 100});
  const auto before = patterned(kStride * kHeight);

  auto frame = before;
  mask_blackout_rects(frame, kStride, kWidth, kHeight, cache, monitor, clock);
  expect_masked_exactly(before, frame, {{0, 0, kWidth, kHeight}}, before.size());
  // A buffer shorter than the picture is masked as far as it goes.
  auto short_frame = patterned(kStride * 10 + 8);
  const auto short_before = short_frame;
  mask_blackout_rects(short_frame, kStride, kWidth, kHeight, cache, monitor, clock);
  expect_masked_exactly(short_before, short_frame, {{0, 0, kWidth, kHeight}}, short_before.size());

  frame = before;
  monitor.set(std::nullopt);

  capture::store_blackout_rects(cache, {{0, 0, 10, 10}}, clock);
  clock.advance(1500ms);
  mask_blackout_rects(frame, kStride, kWidth, kHeight, cache, monitor, clock);
  expect_masked_exactly(before, frame, {{0, 0, 10, 10}}, before.size());
  EXPECT_NE(logs.text().find("WARN brimvale_capture::win_blackout: blackout scanner stalled"), std::string::npos)
      << logs.text();

  // A scan that finds the window gone unmasks the next frame.
  capture::store_blackout_rects(cache, {}, clock);
  frame = before;
  mask_blackout_rects(frame, kStride, kWidth, kHeight, cache, monitor, clock);
  EXPECT_EQ(frame, before);
}

TEST(BlackoutScanner, StoresEveryScanUntilShutdownAndAFailedScanStoresNothing) {
  log::CaptureLogs logs;
  platform::ManualClock clock;
  capture::BlackoutCache cache;
  std::atomic<bool> shutdown{false};
  const std::vector<std::vector<BlackoutRect>> scans = {{{0, 0, 5, 5}}, {}, {{1, 1, 2, 2}}};
  std::size_t scan_count = 0;
  std::vector<std::vector<BlackoutRect>> seen_after_sleep;
  BlackoutScannerHooks hooks;
  hooks.scan = [&]() -> std::vector<BlackoutRect> {
    const std::size_t n = scan_count++;
    if (n == 3) throw Error("X connection to :9 lost");
    return scans.at(n);
  };
  hooks.sleep_for = [&](std::chrono::milliseconds pause) {
    EXPECT_EQ(pause, kBlackoutScanPeriod);
    clock.advance(pause);
    seen_after_sleep.push_back(capture::cached_blackout_rects(cache, 10s, clock));
    if (seen_after_sleep.size() == 4) shutdown = true;
  };
  run_blackout_scanner(shutdown, cache, hooks, clock);

  EXPECT_EQ(scan_count, 4u);
  // The failed fourth scan left the third one's rectangles in place.
  EXPECT_EQ(seen_after_sleep, (std::vector<std::vector<BlackoutRect>>{scans[0], scans[1], scans[2], scans[2]}));
  EXPECT_NE(logs.text().find("WARN brimvale_host_session::capture_loop: blackout scan failed error=X connection to :9 lost"),
            std::string::npos)
      << logs.text();
  EXPECT_NE(logs.text().find("INFO brimvale_host_session::capture_loop: blackout scanner exiting (shutdown)"),
            std::string::npos);
}

// A scanner that cannot read the windows says so once at WARN, whether it never succeeded or
// failed later; the failures after that one are DEBUG, and the last rectangles found stay.
// Until a first scan succeeds the cache holds nothing, so frames are masked whole.
TEST(BlackoutScanner, TheFirstFailureOfARunIsAWarning) {
  struct Case {
    const char* what;
    std::vector<bool> scan_fails;
    bool failed_before;
    std::vector<std::string> levels;
  };
  const Case cases[] = {
      {"failing from the start", {true, true, false, true}, false, {"WARN", "DEBUG", "DEBUG"}},
      {"failing after a success", {false, true, true}, false, {"WARN", "DEBUG"}},
      {"the host's own first scan failed and was reported", {true, false}, true, {"DEBUG"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log::CaptureLogs logs(log::Filter::parse("brimvale_host_session=debug,off"));
    platform::ManualClock clock;
    capture::BlackoutCache cache;
    std::atomic<bool> shutdown{false};
    std::size_t scan_count = 0;
    std::vector<bool> stored_after_sleep;
    BlackoutScannerHooks hooks;
    hooks.scan = [&]() -> std::vector<BlackoutRect> {
      if (c.scan_fails.at(scan_count++)) throw Error("X connection to :9 lost");
      return {{0, 0, 5, 5}};
    };
    hooks.sleep_for = [&](std::chrono::milliseconds pause) {
      clock.advance(pause);
      stored_after_sleep.push_back(!capture::cached_blackout_rects(cache, 10s, clock).empty());
      if (scan_count == c.scan_fails.size()) shutdown = true;
    };
    run_blackout_scanner(shutdown, cache, hooks, clock, c.failed_before);

    std::vector<std::string> levels;
    for (const auto& line : logs.lines()) {
      if (line.find("blackout scan failed error=X connection to :9 lost") == std::string::npos) continue;
      const bool warn = line.find(" WARN ") != std::string::npos;
      const bool debug = line.find(" DEBUG ") != std::string::npos;
      levels.push_back(warn ? "WARN" : debug ? "DEBUG" : line);
    }
    EXPECT_EQ(levels, c.levels);
    // Once found, the rectangles stay through later failures.
    bool found = false;
    for (std::size_t i = 0; i < stored_after_sleep.size(); ++i) {
      found = found || !c.scan_fails[i];
      EXPECT_EQ(stored_after_sleep[i], found) << "after scan " << i;
    }
  }
}

TEST(BlackoutScanner, ASetShutdownFlagEndsItBeforeAnyScan) {
  platform::ManualClock clock;
  capture::BlackoutCache cache;
  std::atomic<bool> shutdown{true};
  BlackoutScannerHooks hooks{[]() -> std::vector<BlackoutRect> {
                               ADD_FAILURE() << "scanned after shutdown";
                               return {};
                             },
                             [](std::chrono::milliseconds) {}};
  run_blackout_scanner(shutdown, cache, hooks, clock);
}

}  // namespace
}  // namespace brimvale::host_session
